#include "shared_preferences_util.h"

#include "logging.h"
#include "secret_box.h"
#include "store_key_provider.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStandardPaths>

#include <qcoro/qcorosignal.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

const QString kFileName = QStringLiteral("preferences.json");
const QString kProtectedMember = QStringLiteral("protected");

[[noreturn]] void wrongKind(const QString &key, const char *wanted)
{
    throw PreferenceTypeError(
        QStringLiteral("preference %1 is not %2").arg(key, QLatin1String(wanted)).toStdString());
}

} // namespace

namespace {

// Every way out of the process that runs exit handlers (the end of main, exit(), the quit that
// SIGINT and SIGTERM turn into) writes what is still pending.
void flushAtExit()
{
    SharedPreferencesUtil::getInstance().flush();
}

} // namespace

SharedPreferencesUtil &SharedPreferencesUtil::getInstance()
{
    static SharedPreferencesUtil *instance = new SharedPreferencesUtil();
    return *instance;
}

SharedPreferencesUtil::SharedPreferencesUtil() : m_writer(std::make_unique<Writer>())
{
    m_dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    m_path = QDir(m_dir).filePath(kFileName);
    std::atexit(flushAtExit);
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, [this] { flush(); });
}

SharedPreferencesUtil::~SharedPreferencesUtil() = default;

bool SharedPreferencesUtil::isProtectedKey(const QString &key)
{
    return key == QLatin1String("QEL_TOKEN") || key == QLatin1String("QEL_AUTH_DATA");
}

void SharedPreferencesUtil::resetForTests()
{
    flush();
    m_state = State::Closed;
    m_values = {};
    m_key.clear();
    m_dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    m_path = QDir(m_dir).filePath(kFileName);
}

QCoro::Task<> SharedPreferencesUtil::ensureOpen()
{
    if (m_state == State::Closed) {
        m_state = State::Opening;
        QCoro::connect(openStore(), this, [] {});
    }
    // Waiters resume in the order they started waiting, so operations keep their order.
    if (m_state == State::Opening)
        co_await qCoro(this, &SharedPreferencesUtil::opened);
}

QCoro::Task<> SharedPreferencesUtil::openStore()
{
    m_key = co_await StoreKeyProvider::loadOrCreate(m_dir);
    if (m_key.isEmpty())
        qCWarning(lcStore) << "no key for the credential values; they will not be kept";
    loadFile();
    m_state = State::Open;
    emit opened();
}

void SharedPreferencesUtil::loadFile()
{
    QFile f(m_path);
    if (!f.exists())
        return;
    if (!f.open(QIODevice::ReadOnly)) {
        qCWarning(lcStore) << "cannot read" << m_path << f.errorString();
        return;
    }
    const QByteArray bytes = f.readAll();
    f.close();
    QJsonParseError pe{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &pe);
    if (pe.error != QJsonParseError::NoError || !doc.isObject()) {
        // Keep the damaged file for inspection instead of overwriting it with an empty store.
        const QString aside = m_path + QStringLiteral(".corrupt-") +
                              QDateTime::currentDateTimeUtc().toString(
                                  QStringLiteral("yyyyMMdd-hhmmss-zzz"));
        const bool moved = QFile::rename(m_path, aside);
        qCWarning(lcStore).noquote()
            << "preference store" << m_path << "is not valid JSON"
            << (pe.error != QJsonParseError::NoError ? pe.errorString() : QStringLiteral("(not an object)"))
            << (moved ? QStringLiteral("; moved aside to ") + aside
                      : QStringLiteral("; could not move it aside"));
        return;
    }
    const QJsonObject stored = doc.object();
    const SecretBox box(m_key);
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        if (isProtectedKey(it.key()) && it->isObject()) {
            const auto plain = box.open(
                QByteArray::fromBase64(it->toObject().value(kProtectedMember).toString().toLatin1()));
            if (!plain) {
                qCWarning(lcStore) << "a protected value could not be opened; treated as absent:"
                                   << it.key();
                continue;
            }
            m_values.insert(it.key(), QString::fromUtf8(*plain));
        } else {
            m_values.insert(it.key(), it.value());
        }
    }
}

// ---- write-behind ------------------------------------------------------------------------------

// The store's disk writer: one worker thread that writes the newest snapshot of the values.
// Snapshots that arrive while a write runs replace each other, so a burst of preference writes
// costs one or two file writes, and none of them on the caller's thread. Each write replaces the
// file atomically (QSaveFile), so a kill at any moment leaves the previous or the next whole store.
class SharedPreferencesUtil::Writer
{
public:
    struct Snapshot
    {
        QString dir;
        QString path;
        QByteArray key;
        QJsonObject values;
    };

    ~Writer()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    void submit(Snapshot snapshot)
    {
        {
            std::lock_guard lock(m_mutex);
            m_pending = std::move(snapshot);
            ++m_submitted;
            if (!m_thread.joinable())
                m_thread = std::thread([this] { loop(); });
        }
        m_wake.notify_all();
    }

    // Waits until everything submitted so far is on disk; false when the last write failed.
    bool flush()
    {
        std::unique_lock lock(m_mutex);
        const quint64 target = m_submitted;
        m_done.wait(lock, [&] { return m_written >= target || !m_thread.joinable(); });
        return m_lastOk;
    }

    bool lastWriteOk() const
    {
        std::lock_guard lock(m_mutex);
        return m_lastOk;
    }

    quint64 diskWrites() const
    {
        std::lock_guard lock(m_mutex);
        return m_diskWrites;
    }

    std::thread::id threadId() const
    {
        std::lock_guard lock(m_mutex);
        return m_thread.get_id();
    }

private:
    void loop()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_pending.has_value() || m_stop; });
            if (!m_pending)
                return;
            Snapshot snapshot = std::move(*m_pending);
            m_pending.reset();
            const quint64 covers = m_submitted;
            lock.unlock();
            const bool ok = write(snapshot);
            lock.lock();
            m_lastOk = ok;
            ++m_diskWrites;
            m_written = covers;
            m_done.notify_all();
        }
    }

    // The worker's complaints are logged from the main thread, in line with everything else it
    // logs; once the event loop has ended (a test's teardown, the exit) they are dropped.
    static void warn(const QString &path, const QString &why)
    {
        if (QCoreApplication *app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app, [path, why] { qCWarning(lcStore) << "cannot write" << path << why; },
                Qt::QueuedConnection);
    }

    static bool write(const Snapshot &s)
    {
        QJsonObject out;
        const SecretBox box(s.key);
        for (auto it = s.values.begin(); it != s.values.end(); ++it) {
            if (!isProtectedKey(it.key())) {
                out.insert(it.key(), it.value());
                continue;
            }
            // Never fall back to writing a credential in clear: without a key it is not kept.
            const QByteArray sealed = box.seal(it->toString().toUtf8());
            if (!sealed.isEmpty())
                out.insert(it.key(),
                           QJsonObject{{kProtectedMember, QString::fromLatin1(sealed.toBase64())}});
        }
        if (!QDir().mkpath(s.dir)) {
            warn(s.path, QStringLiteral("cannot make its folder"));
            return false;
        }
        QSaveFile f(s.path);
        if (!f.open(QIODevice::WriteOnly)) {
            warn(s.path, f.errorString());
            return false;
        }
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        f.write(QJsonDocument(out).toJson(QJsonDocument::Compact));
        if (!f.commit()) {
            warn(s.path, f.errorString());
            return false;
        }
        return true;
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::optional<Snapshot> m_pending;
    quint64 m_submitted = 0;
    quint64 m_written = 0;
    quint64 m_diskWrites = 0;
    bool m_lastOk = true;
    bool m_stop = false;
    std::thread m_thread;
};

bool SharedPreferencesUtil::persist()
{
    m_writer->submit(Writer::Snapshot{m_dir, m_path, m_key, m_values});
    // The write itself happens behind; report a disk that refused the last one.
    return m_writer->lastWriteOk();
}

bool SharedPreferencesUtil::flush()
{
    return m_writer->flush();
}

quint64 SharedPreferencesUtil::diskWritesForTests() const
{
    return m_writer->diskWrites();
}

std::thread::id SharedPreferencesUtil::writerThreadForTests() const
{
    return m_writer->threadId();
}

bool SharedPreferencesUtil::put(const QString &key, const QJsonValue &v)
{
    m_values.insert(key, v);
    return persist();
}

QCoro::Task<std::optional<QString>> SharedPreferencesUtil::getString(QString key)
{
    co_await ensureOpen();
    const QJsonValue v = value(key);
    if (v.isUndefined())
        co_return std::nullopt;
    if (!v.isString())
        wrongKind(key, "a text");
    co_return v.toString();
}

QCoro::Task<bool> SharedPreferencesUtil::setString(QString key, QString v)
{
    co_await ensureOpen();
    co_return put(key, v);
}

QCoro::Task<std::optional<qint64>> SharedPreferencesUtil::getInt(QString key)
{
    co_await ensureOpen();
    const QJsonValue v = value(key);
    if (v.isUndefined())
        co_return std::nullopt;
    if (!v.isDouble() || double(v.toInteger()) != v.toDouble())
        wrongKind(key, "an integer");
    co_return v.toInteger();
}

QCoro::Task<bool> SharedPreferencesUtil::setInt(QString key, qint64 v)
{
    co_await ensureOpen();
    co_return put(key, QJsonValue(v));
}

QCoro::Task<std::optional<bool>> SharedPreferencesUtil::getBool(QString key)
{
    co_await ensureOpen();
    const QJsonValue v = value(key);
    if (v.isUndefined())
        co_return std::nullopt;
    if (!v.isBool())
        wrongKind(key, "a boolean");
    co_return v.toBool();
}

QCoro::Task<bool> SharedPreferencesUtil::setBool(QString key, bool v)
{
    co_await ensureOpen();
    co_return put(key, v);
}

QCoro::Task<QVariantMap> SharedPreferencesUtil::getMap(QString key)
{
    co_await ensureOpen();
    const QJsonValue v = value(key);
    if (v.isUndefined())
        co_return QVariantMap();
    if (!v.isString())
        wrongKind(key, "a JSON object text");
    const QJsonDocument doc = QJsonDocument::fromJson(v.toString().toUtf8());
    if (!doc.isObject())
        wrongKind(key, "a JSON object text");
    co_return doc.object().toVariantMap();
}

QCoro::Task<QVariantList> SharedPreferencesUtil::getList(QString key)
{
    co_await ensureOpen();
    const QJsonValue v = value(key);
    if (v.isUndefined())
        co_return QVariantList();
    if (!v.isString())
        wrongKind(key, "a JSON array text");
    const QJsonDocument doc = QJsonDocument::fromJson(v.toString().toUtf8());
    if (!doc.isArray())
        wrongKind(key, "a JSON array text");
    co_return doc.array().toVariantList();
}

QCoro::Task<bool> SharedPreferencesUtil::setMap(QString key, QVariant v)
{
    co_await ensureOpen();
    const QJsonValue json = QJsonValue::fromVariant(v);
    QByteArray text;
    if (json.isObject())
        text = QJsonDocument(json.toObject()).toJson(QJsonDocument::Compact);
    else if (json.isArray())
        text = QJsonDocument(json.toArray()).toJson(QJsonDocument::Compact);
    else
        co_return false;
    co_return put(key, QString::fromUtf8(text));
}

QCoro::Task<bool> SharedPreferencesUtil::clear()
{
    co_await ensureOpen();
    m_values = {};
    const bool written = persist();
    emit cleared();
    co_return written;
}
