/*
 * Finds out whether the public address lies in the mainland list and refreshes the stored routing
 * lists. getIPInfo passes through the single-flight guard to detectGuarded, which turns exceptions
 * into a verdict, and detect does the work: CIDR list, address, verdict, domain lists, relay list.
 * Each result is stored before the next download starts, so a late failure leaves the earlier ones
 * in the settings. The members mirror the downloads for the properties.
 */
#include "my_ip_model.h"

#include "backend/app_settings.h"
#include "backend/logging.h"
#include "backend/runtime_values.h"
#include "backend/shared_preferences_util.h"
#include "plain_fetch.h"
#include "proxy_service.h"
#include "routing_lists.h"

#include <QPointer>
#include <QStringList>

namespace {

// A field of a "|"-joined list; a missing field fails the run at that point.
QString field(const QStringList &fields, int index, const char *what)
{
    // The index counts from 0 and the message from 1: a file of three fields fails at index 3 as
    // "no field 4", after the first three were stored.
    if (index >= fields.size())
        throw FetchError(QStringLiteral("the %1 has no field %2").arg(QLatin1String(what)).arg(index + 1).toStdString());
    return withoutLineBreaks(fields.at(index));
}

} // namespace

MyIpModel::MyIpModel(QObject *parent) : QObject(parent) {}

// path refers to a temporary in the callers, gone once they return the task, so it may be read
// only before the first co_await.
QCoro::Task<QString> MyIpModel::download(const QString &path, bool logBody)
{
    const QUrl url(AppSettings::instance().downloadHost + path);
    const FetchResult r = co_await plainFetch(url);
    // Another status gives an empty body, which detect takes as "nothing new" and does not store.
    const QString body = r.status == 200 ? QString::fromUtf8(r.body) : QString();
    if (logBody)
        qCDebug(lcTunnel).noquote() << QStringLiteral("domains:") + body;
    co_return body;
}

QCoro::Task<QString> MyIpModel::getIPCN()
{
    return download(QStringLiteral("/appfile/ipcn_c.txt"), false);
}

QCoro::Task<QString> MyIpModel::getDomains()
{
    return download(QStringLiteral("/appfile/domains.txt"), true);
}

QCoro::Task<QString> MyIpModel::getServerNode()
{
    return download(QStringLiteral("/appfile/severnode.txt"), true);
}

// url is taken by value so that the coroutine still owns it for the comparison after the download.
QCoro::Task<QString> MyIpModel::getMyIP(QString url)
{
    const FetchResult r = co_await plainFetch(QUrl(url));
    if (r.status == 200) {
        const QString body = QString::fromUtf8(r.body);
        qCDebug(lcTunnel).noquote() << QStringLiteral("========my ip: ") + body;
        co_return body;
    }
    const QString fallback = AppSettings::instance().myIpFallbackUrl;
    // Ends the recursion: the fallback service is asked once, and an empty result then means the
    // address is unknown.
    if (url == fallback)
        co_return QString();
    co_return co_await getMyIP(fallback);
}

QCoro::Task<bool> MyIpModel::getIPInfo()
{
    return m_detection.run([this] { return detectGuarded(); });
}

QCoro::Task<bool> MyIpModel::detectGuarded()
{
    try {
        co_return co_await detect();
    } catch (const std::exception &e) {
        qCDebug(lcTunnel) << "getIPInfo error:" << e.what();
    }
    // This also replaces a verdict the same run had already reached, if a later step such as the
    // relay list throws.
    qel::setInChina(true);
    co_return true;
}

QCoro::Task<bool> MyIpModel::detect()
{
    // Turns null if the model is destroyed during a wait, so the member writes and signals below
    // are skipped.
    QPointer<MyIpModel> self(this);
    auto &store = SharedPreferencesUtil::getInstance();

    QString ipcn = co_await getIPCN();
    // A short or empty answer is taken as no list at all and must not replace the stored one.
    if (ipcn.size() > 1000) {
        qCDebug(lcTunnel).noquote() << QStringLiteral("-----------ipcn len:") << ipcn.size();
        // Stored once it is known to be whole: a list with a broken block would silently
        // misplace every address after it, run after run.
        if (!isCidrList(ipcn))
            throw FetchError("the mainland list is not a list of CIDR blocks");
        co_await store.setString(QStringLiteral("QEL_IPCN"), ipcn);
    } else {
        // The list kept from an earlier run comes first; the download is tried a second time only
        // when nothing is stored.
        const auto stored = co_await store.getString(QStringLiteral("QEL_IPCN"));
        if (stored)
            ipcn = *stored;
        else
            ipcn = co_await getIPCN();
    }
    if (self) {
        m_ipcn = ipcn;
        emit changed();
    }

    // Services answer with a line break after the address; it is no part of the address.
    const QString myIp = (co_await getMyIP(AppSettings::instance().myIpPrimaryUrl)).trimmed();
    if (self) {
        m_myIp = myIp;
        emit changed();
    }
    if (!myIp.isEmpty()) {
        // Only IPv6 text contains a colon, so this picks which kind of block to compare with.
        const int family = myIp.contains(QLatin1Char(':')) ? 6 : 4;
        const bool inside = isIpInCidr(myIp, ipcn, family);
        qCDebug(lcTunnel).noquote() << (inside ? QStringLiteral("=====I am in China")
                                               : QStringLiteral("=====I am not in China"));
        co_await store.setBool(QStringLiteral("QEL_IS_CNIP"), inside);
        qel::setInChina(inside);
    } else {
        // An unknown address counts as inside, the same choice as for a failed run.
        qCDebug(lcTunnel).noquote() << QStringLiteral("=====Any way, I am in China");
        co_await store.setBool(QStringLiteral("QEL_IS_CNIP"), true);
        qel::setInChina(true);
    }

    const QString domains = co_await getDomains();
    if (self) {
        m_domains = domains;
        emit changed();
    }
    if (!domains.isEmpty()) {
        const QStringList fields = withoutLineBreaks(domains).split(QLatin1Char('|'));
        const char *keys[] = {"QEL_OS_DOMAINS", "QEL_OS_DOMAIN_KEYS", "QEL_CN_DOMAINS",
                              "QEL_CN_DOMAIN_KEYS"};
        // The order of keys is the order of fields in the file; fields after the fourth are
        // ignored.
        for (int i = 0; i < 4; ++i)
            co_await store.setString(QLatin1String(keys[i]), field(fields, i, "domain file"));
    }

    const QString serverNode = co_await getServerNode();
    if (self) {
        m_serverNode = serverNode;
        emit changed();
    }
    if (!serverNode.isEmpty())
        co_await ProxyService::storeRelayList(serverNode);
    co_return qel::inChina();
}
