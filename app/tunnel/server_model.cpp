/*
 * Chooses the backend address and loads the configuration from it, falling back to other addresses
 * in an order set by the stored region flag. getConfig runs loadConfigForRegion through
 * m_configFlight, and that picks the mainland or the overseas sequence. Both set the base URL
 * first and then call loadConfig, so the order of these two steps decides which server is asked.
 * Failed attempts come back as values, not exceptions, which lets a sequence move on to its next
 * address. The model may be destroyed during an await, so the sequences hold a QPointer and test
 * it before touching members again.
 */
#include "server_model.h"

#include "backend/app_settings.h"
#include "backend/logging.h"
#include "backend/runtime_values.h"
#include "backend/shared_preferences_util.h"

#include <QPointer>

namespace {

const QString kBestUrl = QStringLiteral("QEL_BEST_URL");
const QString kIsCnip = QStringLiteral("QEL_IS_CNIP");

// Needs a non-null pointer, since rethrowing a null one is undefined; both callers test the error
// first.
QString describe(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace

ServerModel::ServerModel(QObject *parent) : QObject(parent)
{
    // A signed-out store holds no node list and no choice; neither may the screens' copy, or the
    // home row would name a node a connect then says was never chosen.
    connect(&SharedPreferencesUtil::getInstance(), &SharedPreferencesUtil::cleared, this, [this] {
        m_serverEntityList.reset();
        m_selectServerEntity.reset();
        m_selectServerIndex = 0;
        // Emitted after the resets, so a listener that reads the model back finds it already
        // empty.
        emit nodesChanged();
    });
}

QCoro::Task<> ServerModel::applyStoredBaseUrl()
{
    SharedPreferencesUtil &store = SharedPreferencesUtil::getInstance();
    const std::optional<QString> stored = co_await store.getString(kBestUrl);
    // An empty stored address counts as none. The mainland default is then written to the store,
    // so the next call finds it there. No member is used after the await, so no QPointer is
    // needed.
    if (!stored || stored->isEmpty()) {
        const QString mainland = AppSettings::instance().mainlandBaseUrl;
        qel::setBaseUrl(mainland);
        co_await store.setString(kBestUrl, mainland);
    } else {
        qel::setBaseUrl(*stored);
    }
}

void ServerModel::setConfigEntity(const ConfigEntity &config)
{
    m_configEntity = config;
    qCDebug(lcBackend).noquote() << "config:" << config.toJson();
    emit configEntityChanged();
}

QCoro::Task<ServerModel::LoadOutcome> ServerModel::loadConfig()
{
    QPointer<ServerModel> self(this);
    // The exception is kept and returned in LoadOutcome, so the caller can try another address and
    // rethrow the last error if it wants to.
    std::exception_ptr error;
    ConfigEntity config;
    try {
        config = co_await m_serverService.config();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        qCDebug(lcBackend).noquote() << "error:" << describe(error);
        co_return LoadOutcome{error};
    }
    // If the model is gone, the answer is dropped but the outcome still counts as loaded; callers
    // must test their own pointer as well.
    if (self)
        setConfigEntity(config);
    co_return LoadOutcome{};
}

QCoro::Task<std::optional<QString>> ServerModel::askAlternate()
{
    std::exception_ptr error;
    QString alternate;
    try {
        alternate = co_await m_serverService.alternateUrlGet();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        qCDebug(lcBackend).noquote() << "error:" << describe(error);
        co_return std::nullopt;
    }
    // An empty text here means the server answered without naming an address, while nullopt means
    // the call failed. getConfigMainland asks the overseas server only after a failure.
    co_return alternate;
}

QCoro::Task<> ServerModel::getConfig()
{
    return m_configFlight.run([this] { return loadConfigForRegion(); });
}

QCoro::Task<> ServerModel::loadConfigForRegion()
{
    QPointer<ServerModel> self(this);
    const std::optional<bool> cnip = co_await SharedPreferencesUtil::getInstance().getBool(kIsCnip);
    if (!self)
        co_return;
    // Absent counts as mainland.
    if (cnip.value_or(true))
        co_await getConfigMainland();
    else
        co_await getConfigOverseas();
}

// Mainland: the stored address first; when it fails, ask backup, then overseas, for an
// alternate address, keep a good one in QEL_BEST_URL and load from it (or from backup); the
// overseas address is the last resort.
QCoro::Task<> ServerModel::getConfigMainland()
{
    qCDebug(lcBackend).noquote() << "I am in China";
    QPointer<ServerModel> self(this);
    const AppSettings &settings = AppSettings::instance();
    SharedPreferencesUtil &store = SharedPreferencesUtil::getInstance();

    const std::optional<QString> stored = co_await store.getString(kBestUrl);
    if (!self)
        co_return;
    if (!stored || stored->isEmpty()) {
        qel::setBaseUrl(settings.mainlandBaseUrl);
        co_await store.setString(kBestUrl, settings.mainlandBaseUrl);
    } else {
        qel::setBaseUrl(*stored);
    }
    // Covers both branches above, one of which awaits a store write.
    if (!self)
        co_return;

    // The order of the tests matters: the load is awaited first, and self is checked before
    // hasConfig(), which needs a living model.
    if ((co_await loadConfig()).loaded() || !self || hasConfig())
        co_return; // loaded, gone, or an overlapping run got there first

    // askAlternate goes to the current base URL, so the backup address has to be set before the
    // question is put.
    qel::setBaseUrl(settings.backupBaseUrl);
    std::optional<QString> alternate = co_await askAlternate();
    if (!self)
        co_return;
    if (!alternate) {
        qel::setBaseUrl(settings.overseasBaseUrl);
        alternate = co_await askAlternate();
        if (!self)
            co_return;
    }
    if (!alternate) {
        qCDebug(lcBackend).noquote() << "error:" << "no alternate address from backup or overseas";
        qCDebug(lcBackend).noquote() << "完了，网络错误，获取不到地址！";
        // Total failure is turned into an empty text, so it takes the same path as an empty
        // answer: the base URL goes back to backup for the next load.
        alternate = QString();
    }
    if (!alternate->isEmpty()) {
        qel::setBaseUrl(*alternate);
        co_await store.setString(kBestUrl, *alternate);
        if (!self)
            co_return;
    } else {
        qel::setBaseUrl(settings.backupBaseUrl);
    }

    if ((co_await loadConfig()).loaded() || !self)
        co_return;
    qel::setBaseUrl(settings.overseasBaseUrl);
    // Only this last error reaches the caller; the earlier ones are just logged by loadConfig and
    // askAlternate.
    if (const LoadOutcome last = co_await loadConfig(); !last.loaded())
        std::rethrow_exception(last.error);
}

// Elsewhere: overseas first, then backup; QEL_BEST_URL is left alone.
QCoro::Task<> ServerModel::getConfigOverseas()
{
    QPointer<ServerModel> self(this);
    const AppSettings &settings = AppSettings::instance();
    // The stored address is not consulted on this path, so each run starts from the overseas
    // address whatever an earlier run ended on.
    qel::setBaseUrl(settings.overseasBaseUrl);
    if ((co_await loadConfig()).loaded() || !self || hasConfig())
        co_return;
    qel::setBaseUrl(settings.backupBaseUrl);
    // The outcome is not examined: if backup fails too, the run ends without an exception, unlike
    // the mainland sequence, and the error appears only in the log.
    co_await loadConfig();
}
