// The admin interface that tests use: faults, recorded requests, codes, state.
#include "dev_server.h"

#include <QDir>
#include <QJsonDocument>
#include <stdexcept>

namespace {

// Registers the /__admin routes, through which a test arranges how the server behaves and looks at
// what the client sent. The handlers work directly on the server's members: the fault list, the
// request log, the nodes and the stored state; changes to accounts and settings end with
// persist(). A body is read as a JSON object: an empty one counts as an object without members,
// and other text that is not an object throws invalid_argument, which the handlers do not catch.
// Answers carry "ok", apart from the state dump, which is the stored document itself.
QJsonObject jsonBody(const HttpRequest &r)
{
    if (r.body.trimmed().isEmpty())
        return {};
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(r.body, &err);
    if (!doc.isObject())
        throw std::invalid_argument("body must be a JSON object");
    return doc.object();
}

// "ok" is set last, so a member of that name in the argument cannot change it.
HttpReply adminOk(const QJsonObject &o = {})
{
    QJsonObject out = o;
    out["ok"] = true;
    return HttpReply::json(out);
}

// The default 400 is for bad input; callers pass 404 for something not found and 409 for an order
// that cannot be paid.
HttpReply adminError(const QString &msg, int status = 400)
{
    return HttpReply::json(QJsonObject{{"ok", false}, {"error", msg}}, status);
}

} // namespace

void DevServer::registerAdmin()
{
    route("GET", "/__admin/health", [this](const HttpRequest &) {
        return adminOk({{"ports", QJsonObject{{"main", m_ports.value("main")},
                                              {"backup", m_ports.value("backup")},
                                              {"overseas", m_ports.value("overseas")}}}});
    });

    route("GET", "/__admin/requests", [this](const HttpRequest &r) {
        // A missing or unreadable "since" becomes 0. The bound is exclusive: since=5 leaves out
        // entry 5 and starts with 6.
        const qint64 since = r.query("since").toLongLong();
        const QString path = r.query("path");
        QJsonArray list;
        for (const QJsonObject &e : m_requests) {
            if (e["seq"].toInteger() <= since)
                continue;
            if (!path.isEmpty() && e["path"].toString() != path)
                continue;
            list.append(e);
        }
        return adminOk({{"requests", list}, {"next", m_nextRequestSeq}});
    });
    route("DELETE", "/__admin/requests", [this](const HttpRequest &) {
        // Empties the log without touching m_nextRequestSeq, so the numbering goes on.
        m_requests.clear();
        return adminOk();
    });

    // Reads the members with their defaults first, then checks them. The id is drawn after the
    // last check, so a refused body uses none up.
    route("POST", "/__admin/faults", [this](const HttpRequest &r) {
        const QJsonObject o = jsonBody(r);
        Fault f;
        f.path = o["path"].toString();
        f.method = o["method"].toString().toUpper();
        f.origin = o["origin"].toString();
        if (f.origin == QLatin1String("mainland"))
            f.origin = QStringLiteral("main");  // the profile calls it mainlandBaseUrl
        f.mode = o["mode"].toString();
        // The default also replaces a value of the wrong type: a status given as the text "404"
        // becomes 500.
        f.status = o["status"].toInt(500);
        f.code = o["code"].toInt(500);
        f.msg = o["msg"].toString(QStringLiteral("服务暂时不可用"));
        f.body = o["body"].toString().toUtf8();
        f.contentType = o["contentType"].toString(QStringLiteral("text/plain; charset=utf-8")).toUtf8();
        f.location = o["location"].toString().toUtf8();
        f.holdMs = o["holdMs"].toInt(20000);
        f.answerAfterHold = o["answerAfterHold"].toBool(false);
        f.noLength = o["noLength"].toBool(false);
        // -1 stands for a missing "times" and passes the check below, where 0 is the one value
        // refused.
        f.remaining = o["times"].toInt(-1);
        static const QStringList modes{"status", "hang", "malformed", "refuse", "close", "truncate", "nolength", "slow"};
        // A missing path reads as empty and fails here, so the member is required. The same holds
        // for "mode" in the next check.
        if (!f.path.startsWith(u'/') && f.path != QLatin1String("*"))
            return adminError(QStringLiteral("\"path\" must be a path or \"*\""));
        if (!modes.contains(f.mode))
            return adminError(QStringLiteral("\"mode\" must be one of ") + modes.join(u' '));
        // The origin is optional: empty passes, and a given one must be a key of m_ports. This is
        // why "mainland" was turned into "main" above.
        if (!f.origin.isEmpty() && !m_ports.contains(f.origin))
            return adminError(QStringLiteral("\"origin\" must be main (mainland), backup or overseas"));
        // The longest hold, 600000 ms, is ten minutes.
        if (f.status < 100 || f.status > 599 || f.holdMs < 0 || f.holdMs > 600000 || f.remaining == 0)
            return adminError(QStringLiteral("\"status\", \"holdMs\" or \"times\" out of range"));
        f.id = m_nextFaultId++;
        m_faults.append(f);
        return adminOk({{"id", f.id}});
    });
    route("GET", "/__admin/faults", [this](const HttpRequest &) {
        QJsonArray list;
        for (const Fault &f : m_faults) {
            // "times" shows what is left, not what was asked for. The body, content type, location
            // and the two flags are not listed.
            list.append(QJsonObject{{"id", f.id}, {"path", f.path}, {"method", f.method},
                                    {"origin", f.origin}, {"mode", f.mode}, {"status", f.status},
                                    {"code", f.code}, {"msg", f.msg}, {"holdMs", f.holdMs},
                                    {"times", f.remaining}});
        }
        return adminOk({{"faults", list}});
    });
    route("DELETE", "/__admin/faults", [this](const HttpRequest &r) {
        // Without an id the whole list goes. An id that matches no fault removes nothing and is
        // still answered with ok.
        if (r.hasQuery("id")) {
            const int id = r.query("id").toInt();
            m_faults.removeIf([id](const Fault &f) { return f.id == id; });
        } else {
            m_faults.clear();
        }
        return adminOk();
    });

    route("POST", "/__admin/my-ip", [this](const HttpRequest &r) {
        const QJsonObject o = jsonBody(r);
        // Tests the type and not the content: an empty text is accepted, a missing member is not.
        if (!o["ip"].isString())
            return adminError(QStringLiteral("\"ip\" must be a text"));
        m_state.settings.myIp = o["ip"].toString();
        persist();
        return adminOk({{"ip", m_state.settings.myIp}});
    });

    // Overwrites members of one offered node (as the list and the connect answer give them), for
    // tests of what the client does with odd node values. A reset brings the nodes back.
    route("POST", "/__admin/node", [this](const HttpRequest &r) {
        const QJsonObject o = jsonBody(r);
        if (!o["nodeNo"].isString() || !o["values"].isObject())
            return adminError(QStringLiteral("needs \"nodeNo\" (text) and \"values\" (object)"));
        for (qsizetype i = 0; i < m_nodes.size(); ++i) {
            // This is a copy, so the changed object has to be put back with replace() below.
            QJsonObject n = m_nodes.at(i).toObject();
            if (n["nodeNo"].toString() != o["nodeNo"].toString())
                continue;
            const QJsonObject values = o["values"].toObject();
            // Replaces members of the same name and adds new ones. Types are not checked, since
            // odd values are the purpose of this route.
            for (auto it = values.begin(); it != values.end(); ++it)
                n.insert(it.key(), it.value());
            m_nodes.replace(i, n);
            return adminOk({{"node", n}});
        }
        return adminError(QStringLiteral("no such node"), 404);
    });

    route("POST", "/__admin/reset", [this](const HttpRequest &) {
        m_state.reset();
        loadNodes();
        m_faults.clear();
        m_requests.clear();
        QDir uploads(QDir(m_options.stateDir).filePath(QStringLiteral("uploads")));
        // entryList returns a finished list of names, so deleting files does not disturb the loop.
        for (const QString &f : uploads.entryList(QDir::Files))
            uploads.remove(f);
        return adminOk();
    });

    route("GET", "/__admin/codes", [this](const HttpRequest &r) {
        // Lower case because sendCode stores the address that way. Without an address the codes of
        // all accounts are listed.
        const QString email = r.query("email").toLower();
        QJsonArray list;
        for (const CodeRecord &c : m_state.codes) {
            if (!email.isEmpty() && c.email != email)
                continue;
            list.append(QJsonObject{{"email", c.email}, {"type", c.type}, {"code", c.code},
                                    {"issued", StateStore::formatTime(c.issued)}, {"used", c.used}});
        }
        return adminOk({{"codes", list}});
    });

    route("POST", "/__admin/orders/", [this](const HttpRequest &r) {
        // /__admin/orders/<orderNo>/pay
        const QStringList parts = r.path.split(u'/', Qt::SkipEmptyParts);
        // "/__admin/orders/A1/pay" splits into __admin, orders, A1 and pay, so the order number is
        // part 2.
        if (parts.size() != 4 || parts[3] != QLatin1String("pay"))
            return adminError(QStringLiteral("use /__admin/orders/<orderNo>/pay"), 404);
        Order *o = m_state.findOrder(parts[2]);
        if (!o)
            return adminError(QStringLiteral("no such order"), 404);
        // An empty text means success, also for an order paid before. payOrder persists by itself,
        // so nothing is saved here.
        const QString err = payOrder(*o);
        if (!err.isEmpty())
            return adminError(err, 409);
        return adminOk({{"order", orderJson(*o)}});
    });

    route("POST", "/__admin/users/", [this](const HttpRequest &r) {
        // /__admin/users/<email>: change plan fields of an account.
        User *u = m_state.findUser(r.path.mid(QStringLiteral("/__admin/users/").size()));
        if (!u)
            return adminError(QStringLiteral("no such account"), 404);
        const QJsonObject o = jsonBody(r);
        // Members left out of the body keep their value, here and in the blocks below.
        if (o.contains("level"))
            u->level = o["level"].toInt();
        // Fractions and negative numbers work: 0.5 sets the end 43200 seconds from now, and -1
        // puts it a day into the past.
        if (o.contains("planDays"))
            u->planEnd = QDateTime::currentDateTime().addSecs(
                static_cast<qint64>(o["planDays"].toDouble() * 86400));
        // Comes after planDays and so wins when both are given. An empty text clears the end:
        // userJson then shows none and node connect refuses the plan as expired.
        if (o.contains("setMealExpiredTime")) {
            const QString t = o["setMealExpiredTime"].toString();
            const QDateTime end = QDateTime::fromString(t, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            if (!t.isEmpty() && !end.isValid())
                return adminError(QStringLiteral("\"setMealExpiredTime\" must be yyyy-MM-dd HH:mm:ss"));
            u->planEnd = end;
        }
        if (o.contains("trafficExhausted"))
            u->trafficExhausted = o["trafficExhausted"].toBool();
        persist();
        return adminOk({{"user", userJson(*u)}});
    });

    route("POST", "/__admin/settings", [this](const HttpRequest &r) {
        const QJsonObject o = jsonBody(r);
        Settings &s = m_state.settings;
        // An empty alternateDomain brings back the default that /config/alternateDomainName builds
        // itself.
        if (o.contains("alternateDomain"))
            s.alternateDomain = o["alternateDomain"].toString();
        if (o.contains("latestVersion"))
            s.latestVersion = o["latestVersion"].toString();
        if (o.contains("minVersion"))
            s.minVersion = o["minVersion"].toString();
        if (o.contains("notices"))
            s.notices = o["notices"].toArray();
        if (o.contains("banners"))
            s.banners = o["banners"].toArray();
        if (o.contains("homeCoupons"))
            s.homeCoupons = o["homeCoupons"].toBool();
        persist();
        return adminOk();
    });

    // Reads state.json from disk on each call, so it shows what was last written there and not the
    // state in memory. An unreadable file gives an empty object.
    route("GET", "/__admin/state", [this](const HttpRequest &) {
        return HttpReply::json(QJsonDocument::fromJson(
                                   [&] {
                                       QFile f(QDir(m_options.stateDir).filePath("state.json"));
                                       f.open(QIODevice::ReadOnly);
                                       return f.readAll();
                                   }())
                                   .object());
    });
}
