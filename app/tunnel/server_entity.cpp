/*
 * Converts a node between the JSON members used by the backend and the store and the fields of
 * ServerEntity. Reading from JSON text or from a list ends in fromMap, which settles names and
 * defaults; toMap and toJson both write from orderedMembers and so carry the same members. Some
 * JSON names differ from the field names, such as "serverRegion" for name and "nodeIp" for host.
 * The ping is neither read nor written by these conversions, so it lasts only as long as the
 * object. toViewMap and toString are the outputs without the node password.
 */
#include "server_entity.h"

#include "node_latency.h"

#include "backend/json_record.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The single table behind toMap and toJson. A member added here must also be read in fromMap under
// the same name, or it is lost when a stored record is loaded. The password is included, so
// neither result belongs in a log or on a screen.
OrderedMembers orderedMembers(const ServerEntity &e)
{
    return {
        {QStringLiteral("id"), e.id},
        {QStringLiteral("group_id"), e.groupId},
        {QStringLiteral("parent_id"), nullable(e.parentId)},
        {QStringLiteral("tags"), e.tags},
        {QStringLiteral("serverRegion"), e.name},
        {QStringLiteral("rate"), nullable(e.rate)},
        {QStringLiteral("nodeIp"), nullable(e.host)},
        {QStringLiteral("nodePort"), nullable(e.port)},
        {QStringLiteral("nodePwd"), e.nodePwd},
        {QStringLiteral("show"), nullable(e.show)},
        {QStringLiteral("sort"), nullable(e.sort)},
        {QStringLiteral("created_at"), nullable(e.createdAt)},
        {QStringLiteral("updated_at"), nullable(e.updatedAt)},
        {QStringLiteral("type"), nullable(e.type)},
        {QStringLiteral("last_check_at"), e.lastCheckAt},
        {QStringLiteral("countryIcon"), nullable(e.iconUrl)},
        {QStringLiteral("nodeNo"), e.nodeNo},
        {QStringLiteral("congestionStateLabel"), e.congestionStateLabel},
        {QStringLiteral("sni"), e.sni},
        {QStringLiteral("foreignHost"), e.foreignHost},
        {QStringLiteral("foreignPort"), e.foreignPort},
        {QStringLiteral("foreignSni"), e.foreignSni},
    };
}

// An absent value prints as "null", which keeps it apart in the log from a present but empty one,
// which prints as nothing.
QString txt(const std::optional<QString> &v)
{
    return v.value_or(QStringLiteral("null"));
}

QString txt(const std::optional<qint64> &v)
{
    return v ? QString::number(*v) : QStringLiteral("null");
}

QString txt(const QStringList &v)
{
    return QLatin1Char('[') + v.join(QStringLiteral(", ")) + QLatin1Char(']');
}

} // namespace

ServerEntity ServerEntity::fromMap(const QVariantMap &map)
{
    const RecordReader r(map, "node");
    ServerEntity e;
    // The id and "serverRegion" are the two members read as required; a node without either is
    // refused rather than half filled.
    e.id = r.requiredInt(QStringLiteral("id"));
    e.groupId = r.textList(QStringLiteral("group_id"));
    e.parentId = r.optInt(QStringLiteral("parent_id"));
    e.tags = r.textList(QStringLiteral("tags"));
    e.name = r.requiredText(QStringLiteral("serverRegion"));
    e.rate = r.optText(QStringLiteral("rate"));
    e.host = r.optText(QStringLiteral("nodeIp"));
    e.port = r.optText(QStringLiteral("nodePort"));
    e.nodePwd = r.text(QStringLiteral("nodePwd"), QString());
    e.show = r.optInt(QStringLiteral("show"));
    e.sort = r.optInt(QStringLiteral("sort"));
    e.createdAt = r.optInt(QStringLiteral("created_at"));
    e.updatedAt = r.optInt(QStringLiteral("updated_at"));
    e.type = r.optText(QStringLiteral("type"));
    // This default, like the congestion label's below, repeats the initializer in the struct,
    // because the assignment replaces that value. Change both together, or a default-built node
    // and one read from a map will differ.
    e.lastCheckAt = r.text(QStringLiteral("last_check_at"), QStringLiteral("0"));
    e.iconUrl = r.optText(QStringLiteral("countryIcon"));
    e.nodeNo = r.text(QStringLiteral("nodeNo"), QString());
    e.congestionStateLabel = r.text(QStringLiteral("congestionStateLabel"), QStringLiteral("空闲"));
    e.sni = r.text(QStringLiteral("sni"), QString());
    // The backend names the overseas pair "foreignNodeIp"/"foreignNodePort"; a stored record
    // (written by toMap) names it "foreignHost"/"foreignPort". Both are read so a stored
    // selection keeps its overseas address.
    e.foreignHost = r.has(QStringLiteral("foreignNodeIp"))
                        ? r.text(QStringLiteral("foreignNodeIp"), QString())
                        : r.text(QStringLiteral("foreignHost"), QString());
    // The port is chosen by its own name, independently of the address: a record with
    // "foreignNodeIp" but no "foreignNodePort" takes its port from "foreignPort". When both names
    // are present, the backend's wins.
    e.foreignPort = r.has(QStringLiteral("foreignNodePort"))
                        ? r.text(QStringLiteral("foreignNodePort"), QString())
                        : r.text(QStringLiteral("foreignPort"), QString());
    e.foreignSni = r.text(QStringLiteral("foreignSni"), QString());
    return e;
}

ServerEntity ServerEntity::fromJson(const QString &json)
{
    QJsonParseError pe{};
    const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8(), &pe);
    // A JSON array parses without an error, so the object test is needed too. Otherwise object()
    // would give an empty map, and the failure would be reported as a missing member.
    if (pe.error != QJsonParseError::NoError || !doc.isObject())
        throw RecordError("node: not a JSON object");
    return fromMap(doc.object().toVariantMap());
}

QVariantMap ServerEntity::toMap() const
{
    // A QVariantMap sorts by key, so the order of the table is lost here; toJson hands over the
    // ordered members themselves.
    return mapOf(orderedMembers(*this));
}

QVariantMap ServerEntity::toViewMap() const
{
    // For display only: a node read back from this map would have an empty password, the default
    // fromMap gives a missing "nodePwd".
    QVariantMap map = toMap();
    map.remove(QStringLiteral("nodePwd"));
    map.insert(QStringLiteral("name"), name);
    // An absent icon becomes an empty string here, so a row binds to text in either case.
    // "countryIcon" stays in the map beside it.
    map.insert(QStringLiteral("iconUrl"), iconUrl.value_or(QString()));
    map.insert(QStringLiteral("pingText"), NodeLatency::label(ping));
    return map;
}

QString ServerEntity::toJson() const
{
    return jsonText(orderedMembers(*this));
}

QString ServerEntity::toString() const
{
    // The ping is printed raw, so a node that did not answer shows -1 here, while toViewMap passes
    // the value through NodeLatency::label. A field added to this line must not bring in the
    // password.
    return QStringLiteral("ServerEntity{id: ") + QString::number(id) +
           QStringLiteral(", groupId: ") + txt(groupId) + QStringLiteral(", parentId: ") +
           txt(parentId) + QStringLiteral(", tags: ") + txt(tags) + QStringLiteral(", name: ") +
           name + QStringLiteral(", rate: ") + txt(rate) + QStringLiteral(", host: ") + txt(host) +
           QStringLiteral(", port: ") + txt(port) + QStringLiteral(", show: ") + txt(show) +
           QStringLiteral(", sort: ") + txt(sort) + QStringLiteral(", ping: ") +
           (ping.isValid() ? ping.toString() : QStringLiteral("null")) +
           QStringLiteral(", createdAt: ") + txt(createdAt) + QStringLiteral(", updatedAt: ") +
           txt(updatedAt) + QStringLiteral(", type: ") + txt(type) +
           QStringLiteral(", lastCheckAt: ") + lastCheckAt + QStringLiteral(", iconUrl: ") +
           txt(iconUrl) + QStringLiteral(", nodeNo: ") + nodeNo +
           QStringLiteral(", congestionStateLabel: ") + congestionStateLabel +
           QStringLiteral(", sni: ") + sni + QStringLiteral(", foreignHost: ") + foreignHost +
           QStringLiteral(",foreignPort: ") + foreignPort + QStringLiteral(",foreignSni: ") +
           foreignSni + QLatin1Char('}');
}

ServerEntity ServerEntity::failure(qint64 failureId, const QString &message)
{
    ServerEntity e;
    e.id = failureId;
    e.name = message;
    // The struct's defaults, "0" and "空闲", are cleared so that a failure does not read as an idle
    // node. Callers have to look at the id, since the message sits where a node's name would.
    e.lastCheckAt = QString();
    e.congestionStateLabel = QString();
    return e;
}

QList<ServerEntity> serverEntityFromList(const QVariantList &list)
{
    QList<ServerEntity> out;
    out.reserve(list.size());
    for (const QVariant &v : list) {
        // One element of another type, such as a string or null, fails the whole list: the nodes
        // already read are discarded with the exception. A RecordError from fromMap does the same.
        if (v.typeId() != QMetaType::QVariantMap)
            throw RecordError("node list: an element is not an object");
        out.append(ServerEntity::fromMap(v.toMap()));
    }
    return out;
}
