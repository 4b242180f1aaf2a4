#include "fenwor_library.h"

#include "backend/logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>
#include <QMutex>

namespace {

QString describeCandidates(const QStringList &names)
{
    return names.join(QStringLiteral(", "));
}

} // namespace

const FenworLibrary &FenworLibrary::get()
{
    static QMutex mutex;
    static FenworLibrary *loaded = nullptr;
    QMutexLocker lock(&mutex);
    if (loaded)
        return *loaded;

    QStringList candidates;
#ifdef QEL_TEST_HOOKS
    // Tests put a stand-in core in place; a shipped build never reads this.
    const QString overridePath = qEnvironmentVariable("QEL_FENWOR_LIBRARY");
#else
    const QString overridePath;
#endif
    if (!overridePath.isEmpty()) {
        candidates << overridePath;
    } else {
        candidates << QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("fenwor"));
#ifndef Q_OS_WIN
        // Linux: also where the dynamic loader looks (an installed library). On Windows a bare
        // name would search the current folder and PATH, where anybody may plant a fenwor.dll.
        candidates << QStringLiteral("fenwor");
#endif
    }
    auto *lib = new QLibrary();
    QString errors;
    for (const QString &name : candidates) {
        lib->setFileName(name);
        if (lib->load())
            break;
        errors += QStringLiteral(" [") + lib->errorString() + QLatin1Char(']');
    }
    if (!lib->isLoaded()) {
        delete lib;
        throw CoreLibraryError(QStringLiteral("the proxy core library could not be opened (tried %1):%2")
                                   .arg(describeCandidates(candidates), errors)
                                   .toStdString());
    }
    auto result = std::make_unique<FenworLibrary>();
    auto resolve = [&](const char *symbol) {
        QFunctionPointer fn = lib->resolve(symbol);
        if (!fn)
            throw CoreLibraryError(QStringLiteral("the proxy core library %1 has no entry point %2")
                                       .arg(lib->fileName(), QLatin1String(symbol))
                                       .toStdString());
        return fn;
    };
    try {
        result->proxyStart = reinterpret_cast<StartFn>(resolve("proxy_start"));
        result->proxyStop = reinterpret_cast<StopFn>(resolve("proxy_stop"));
        result->fenworRunWithConfigString =
            reinterpret_cast<StartFn>(resolve("fenwor_run_with_config_string"));
        result->fenworShutdown = reinterpret_cast<StopFn>(resolve("fenwor_shutdown"));
        result->fenworTraffic = reinterpret_cast<TrafficFn>(lib->resolve("fenwor_traffic"));
        result->fenworHealth = reinterpret_cast<HealthFn>(lib->resolve("fenwor_health"));
        result->fenworConnections = reinterpret_cast<ConnectionsFn>(lib->resolve("fenwor_connections"));
    } catch (...) {
        lib->unload();
        delete lib;
        throw;
    }
    qCDebug(lcCore) << "proxy core loaded from" << lib->fileName();
    // The library stays loaded for the life of the process: workers may still be inside it.
    loaded = result.release();
    return *loaded;
}
