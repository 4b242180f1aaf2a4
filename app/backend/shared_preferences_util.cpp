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
#include <QLockFile>
#include <QSaveFile>
#include <QStandardPaths>

#include <qcoro/qcorosignal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

const QString kFileName = QStringLiteral("preferences.json");
const QString kProtectedMember = QStringLiteral("protected");
// Held by whichever program of this profile is writing the store file.
const QString kLockSuffix = QStringLiteral(".lock");
constexpr int kLockWaitMs = 10000;
constexpr int kOutcomesKept = 64;

// A store file that is there but cannot be read is never taken for an empty one: the program
// stops before anything could be written over what the user has.
[[noreturn]] void stopUnreadable(const QString &path, const QString &why)
{
    std::fprintf(stderr, "%s: cannot read the preference store %s (%s); nothing was changed\n",
                 qPrintable(QCoreApplication::applicationName().isEmpty()
                                ? QStringLiteral("qel")
                                : QCoreApplication::applicationName().toLower()),
                 qPrintable(QDir::toNativeSeparators(path)), qPrintable(why));
    std::fflush(stderr);
    std::_Exit(2);
}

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
    SharedPreferencesUtil::getInstance().flushAndStopWriter();
}

} // namespace

SharedPreferencesUtil &SharedPreferencesUtil::getInstance()
{
    static SharedPreferencesUtil *instance = new SharedPreferencesUtil();
    return *instance;
}

QString SharedPreferencesUtil::profileDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

SharedPreferencesUtil::SharedPreferencesUtil() : m_writer(std::make_unique<Writer>(this))
{
    m_dir = profileDir();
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

bool SharedPreferencesUtil::isMachineKey(const QString &key)
{
    // The desktop proxy setting the tunnel took over: losing it at sign-out would leave the
    // desktop pointed at a port nobody serves.
    return key == QLatin1String("QEL_SYSTEM_PROXY_SAVED");
}

void SharedPreferencesUtil::resetForTests()
{
    flush();
    m_state = State::Closed;
    ++m_generation;
    m_values = {};
    m_kept = {};
    m_key.clear();
    m_openKeys.clear();
    m_keyringUncertain = false;
    m_dir = profileDir();
    m_path = QDir(m_dir).filePath(kFileName);
}

QCoro::Task<> SharedPreferencesUtil::ensureOpen()
{
    if (m_state == State::Closed) {
        m_state = State::Opening;
        QCoro::connect(openStore(), this, [] {});
    }
    // Waiters resume in the order they started waiting, so operations keep their order; one
    // that finds the store opening again (a credential write fetching its key) waits again.
    while (m_state == State::Opening)
        co_await Park{&m_openWaiters};
}

void SharedPreferencesUtil::resumeAll(Parked &list)
{
    const Parked waiting = std::exchange(list, {});
    for (std::coroutine_handle<> h : waiting)
        h.resume();
}

QCoro::Task<> SharedPreferencesUtil::openStore()
{
    const quint64 generation = m_generation;
    const StoreKeys keys = co_await StoreKeyProvider::load(m_dir, this, [this, generation](QByteArray key) {
        if (generation == m_generation)
            takeLateKey(key);
    });
    m_key = keys.sealing;
    m_openKeys = keys.opening;
    m_keyringUncertain = keys.keyringUncertain;
    if (m_key.isEmpty() && !m_keyringUncertain)
        qCWarning(lcStore) << "no key for the credential values; they will not be kept";
    loadFile();
    m_state = State::Open;
    emit opened();
    resumeAll(m_openWaiters);
}

std::optional<QByteArray> SharedPreferencesUtil::openSealed(const QJsonValue &stored, bool *withSealingKey) const
{
    const QByteArray sealed =
        QByteArray::fromBase64(stored.toObject().value(kProtectedMember).toString().toLatin1());
    for (const QByteArray &key : m_openKeys) {
        if (auto plain = SecretBox(key).open(sealed)) {
            if (withSealingKey)
                *withSealingKey = key == m_key;
            return plain;
        }
    }
    return std::nullopt;
}

void SharedPreferencesUtil::loadFile()
{
    QFile f(m_path);
    if (!f.exists())
        return;
    if (!f.open(QIODevice::ReadOnly))
        stopUnreadable(m_path, f.errorString());
    const QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError)
        stopUnreadable(m_path, f.errorString());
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
    QJsonObject reseal;
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        if (isProtectedKey(it.key()) && it->isObject()) {
            bool current = true;
            const auto plain = openSealed(*it, &current);
            if (!plain) {
                // Written back untouched until this key is set: the key that opens it may come
                // later in this run or in the next one.
                qCWarning(lcStore) << "a protected value could not be opened; kept sealed as it is:"
                                   << it.key();
                m_kept.insert(it.key(), *it);
                continue;
            }
            m_values.insert(it.key(), QString::fromUtf8(*plain));
            if (!current && !m_key.isEmpty())
                reseal.insert(it.key(), sealedForm(QString::fromUtf8(*plain)));
        } else {
            m_values.insert(it.key(), it.value());
        }
    }
    // What an older key sealed moves under the current one.
    if (!reseal.isEmpty())
        persist(reseal);
}

// The keyring gave its key after the start had gone on without it.
void SharedPreferencesUtil::takeLateKey(const QByteArray &key)
{
    if (m_openKeys.contains(key))
        return;
    m_openKeys.prepend(key);
    if (m_key.isEmpty())
        m_key = key;
    m_keyringUncertain = false;
    bool opened = false;
    QJsonObject reseal;
    for (const QString &name : m_kept.keys()) {
        const auto plain = SecretBox(key).open(
            QByteArray::fromBase64(m_kept.value(name).toObject().value(kProtectedMember).toString().toLatin1()));
        if (!plain)
            continue;
        m_kept.remove(name);
        m_values.insert(name, QString::fromUtf8(*plain));
        if (key != m_key)
            reseal.insert(name, sealedForm(QString::fromUtf8(*plain)));
        opened = true;
    }
    if (!reseal.isEmpty())
        persist(reseal);
    if (opened) {
        qCDebug(lcStore) << "credentials opened with the keyring's late answer";
        emit credentialsOpened();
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
    // What this program changed since the last file write; the rest of the file is left as the
    // other programs on the profile wrote it.
    struct Snapshot
    {
        QString dir;
        QString path;
        bool clearAll = false; // everything but the machine's own keys goes first
        QJsonObject set;       // credentials already in their sealed form
        QStringList removed;
    };

    explicit Writer(SharedPreferencesUtil *owner) : m_owner(owner) {}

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

    // Adds changes to what the next file write carries; returns the number that write covers.
    quint64 submit(const Snapshot &changes)
    {
        quint64 number = 0;
        {
            std::lock_guard lock(m_mutex);
            if (!m_pending)
                m_pending = Snapshot{changes.dir, changes.path, false, {}, {}};
            Snapshot &p = *m_pending;
            if (changes.clearAll) {
                // The machine's own keys outlive a clear: a change to them that this write
                // already carries (the desktop proxy capture set or forgotten) must reach the
                // file, or the next start puts back a capture that is no longer true.
                p.clearAll = true;
                QJsonObject kept;
                for (auto it = p.set.begin(); it != p.set.end(); ++it)
                    if (isMachineKey(it.key()))
                        kept.insert(it.key(), it.value());
                p.set = kept;
                p.removed.erase(std::remove_if(p.removed.begin(), p.removed.end(),
                                               [](const QString &k) { return !isMachineKey(k); }),
                                p.removed.end());
            }
            for (auto it = changes.set.begin(); it != changes.set.end(); ++it) {
                p.set.insert(it.key(), it.value());
                p.removed.removeAll(it.key());
            }
            for (const QString &key : changes.removed) {
                p.set.remove(key);
                if (!p.removed.contains(key))
                    p.removed << key;
            }
            number = ++m_submitted;
            if (!m_thread.joinable())
                m_thread = std::thread([this] { loop(); });
        }
        m_wake.notify_all();
        return number;
    }

    // Waits until everything submitted so far is on disk; false when the last write failed.
    bool flush()
    {
        std::unique_lock lock(m_mutex);
        const quint64 target = m_submitted;
        m_done.wait(lock, [&] { return m_written >= target || !m_thread.joinable(); });
        return m_lastOk;
    }

    // Ends the worker once everything submitted is written. A Windows process ends its other
    // threads where they stand before the runtime libraries' own exit code runs, and a worker
    // ended inside the C++ runtime can keep that code waiting for ever. A later submit starts
    // a new worker.
    bool stop()
    {
        const bool ok = flush();
        std::thread worker;
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
            worker = std::move(m_thread);
        }
        m_wake.notify_all();
        if (worker.joinable())
            worker.join();
        std::lock_guard lock(m_mutex);
        m_stop = false;
        return ok;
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
            if (QCoreApplication *app = QCoreApplication::instance()) {
                SharedPreferencesUtil *owner = m_owner;
                QMetaObject::invokeMethod(
                    app, [owner, covers, ok] { owner->recordWrite(covers, ok); }, Qt::QueuedConnection);
            }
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
        if (!QDir().mkpath(s.dir)) {
            warn(s.path, QStringLiteral("cannot make its folder"));
            return false;
        }
        // One program at a time reads, changes and replaces the file.
        QLockFile lock(s.path + kLockSuffix);
        if (!lock.tryLock(kLockWaitMs)) {
            warn(s.path, QStringLiteral("its lock file stayed taken"));
            return false;
        }
        QJsonObject out;
        QFile current(s.path);
        if (current.exists()) {
            if (!current.open(QIODevice::ReadOnly)) {
                warn(s.path, QStringLiteral("it cannot be read again: ") + current.errorString());
                return false;
            }
            const QByteArray bytes = current.readAll();
            if (current.error() != QFileDevice::NoError) {
                warn(s.path, QStringLiteral("it cannot be read again: ") + current.errorString());
                return false;
            }
            current.close();
            const QJsonDocument doc = QJsonDocument::fromJson(bytes);
            if (!doc.isObject() && !bytes.trimmed().isEmpty()) {
                warn(s.path, QStringLiteral("another program left it damaged; it is not replaced"));
                return false;
            }
            out = doc.object();
        }
        if (s.clearAll)
            for (const QString &key : out.keys())
                if (!isMachineKey(key))
                    out.remove(key);
        for (const QString &key : s.removed)
            out.remove(key);
        for (auto it = s.set.begin(); it != s.set.end(); ++it)
            out.insert(it.key(), it.value());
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

    SharedPreferencesUtil *m_owner;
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

quint64 SharedPreferencesUtil::persist(const QJsonObject &set, const QStringList &removed, bool clearAll)
{
    return m_writer->submit(Writer::Snapshot{m_dir, m_path, clearAll, set, removed});
}

void SharedPreferencesUtil::recordWrite(quint64 covers, bool ok)
{
    m_outcomes.append({covers, ok});
    while (m_outcomes.size() > kOutcomesKept)
        m_outcomes.removeFirst();
    resumeAll(m_writeWaiters);
}

// The result of the file write that carried change number `seq`.
QCoro::Task<bool> SharedPreferencesUtil::written(quint64 seq)
{
    for (;;) {
        for (const WriteOutcome &o : std::as_const(m_outcomes))
            if (o.covers >= seq)
                co_return o.ok;
        if (!QCoreApplication::instance())
            co_return flush();
        co_await Park{&m_writeWaiters};
    }
}

QJsonValue SharedPreferencesUtil::sealedForm(const QString &text) const
{
    const QByteArray sealed = SecretBox(m_key).seal(text.toUtf8());
    if (sealed.isEmpty())
        return QJsonValue::Undefined;
    return QJsonObject{{kProtectedMember, QString::fromLatin1(sealed.toBase64())}};
}

bool SharedPreferencesUtil::flush()
{
    return m_writer->flush();
}

bool SharedPreferencesUtil::flushAndStopWriter()
{
    return m_writer->stop();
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
    persist(QJsonObject{{key, v}});
    // The write itself happens behind; report a disk that refused the last one.
    return m_writer->lastWriteOk();
}

// A credential: sealed before it leaves memory, and done when the file holds it.
QCoro::Task<bool> SharedPreferencesUtil::putProtected(QString key, QString text)
{
    bool fetchedKey = false;
    if (m_key.isEmpty() && !text.isEmpty()) {
        // Operations started meanwhile wait as they do for the open, so the order holds.
        m_state = State::Opening;
        const quint64 generation = m_generation;
        const QByteArray sealing = co_await StoreKeyProvider::sealingKey(m_dir);
        if (generation == m_generation && !sealing.isEmpty()) {
            m_key = sealing;
            if (!m_openKeys.contains(sealing))
                m_openKeys.prepend(sealing);
        }
        m_state = State::Open;
        fetchedKey = true;
    }
    m_values.insert(key, text);
    m_kept.remove(key);
    std::optional<quint64> seq;
    if (text.isEmpty()) {
        seq = persist({}, {key});
    } else if (const QJsonValue sealed = sealedForm(text); !sealed.isUndefined()) {
        seq = persist(QJsonObject{{key, sealed}});
    } else {
        // Never written in clear: without a key it lives in memory for this run only.
        qCWarning(lcStore) << "no key to seal" << key << "; it is not kept on disk";
    }
    // This write is staged before anything that waited behind it.
    if (fetchedKey)
        resumeAll(m_openWaiters);
    if (!seq)
        co_return false;
    co_return co_await written(*seq);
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
    if (isProtectedKey(key))
        co_return co_await putProtected(key, v);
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
    QJsonObject machine;
    for (auto it = m_values.begin(); it != m_values.end(); ++it)
        if (isMachineKey(it.key()))
            machine.insert(it.key(), it.value());
    m_values = machine;
    m_kept = {};
    const quint64 seq = persist({}, {}, true);
    emit cleared();
    // Sign-out is done when no token is left on disk.
    co_return co_await written(seq);
}
