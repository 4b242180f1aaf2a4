#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVariant>
#include <coroutine>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <qcoro/qcorotask.h>

// A stored value read with the wrong kind, or a map/list key whose text is not that JSON.
class PreferenceTypeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The one persistent per-user key-value store of the client: texts, integers and booleans, with
// maps and lists kept as JSON text. Every operation takes effect in the order it was started,
// also when the caller does not wait for it. A write completes once it is in the store; the file
// is written behind, on a worker thread, coalescing bursts, each time replaced atomically, and
// flushed before the process ends. The credential keys are kept encrypted at rest; a write of one
// of them completes when its file write has, and reports that write's result.
//
// Several programs share one profile (the window, qel-cli): each file write takes the profile's
// lock file, reads the file again and changes only the keys this program wrote, so one program
// never puts back what another changed. A sealed credential this run cannot open (the keyring
// did not give its key in time) is written back as it was. A store file that exists but cannot
// be read ends the program (status 2) before anything is written over it.
class SharedPreferencesUtil : public QObject
{
    Q_OBJECT
public:
    static SharedPreferencesUtil &getInstance();

    QCoro::Task<std::optional<QString>> getString(QString key);
    QCoro::Task<bool> setString(QString key, QString value);
    QCoro::Task<std::optional<qint64>> getInt(QString key);
    QCoro::Task<bool> setInt(QString key, qint64 value);
    QCoro::Task<std::optional<bool>> getBool(QString key);
    QCoro::Task<bool> setBool(QString key, bool value);
    // Absent reads as an empty map/list; a stored text of another JSON shape raises.
    QCoro::Task<QVariantMap> getMap(QString key);
    QCoro::Task<QVariantList> getList(QString key);
    // Stores a map or a list as JSON text. Records go into a list as the JSON text of each
    // record (setRecords does that).
    QCoro::Task<bool> setMap(QString key, QVariant value);
    template <typename Record>
    QCoro::Task<bool> setRecords(QString key, const QList<Record> &records)
    {
        QVariantList list;
        for (const Record &r : records)
            list.append(r.toJson());
        return setMap(std::move(key), list);
    }
    // Forgets everything but what describes this machine rather than the user (the desktop
    // proxy setting to put back), as sign-out does.
    QCoro::Task<bool> clear();

    // Waits until every write started so far is on disk; false when the last file write
    // failed. Runs by itself when the application quits and when the process exits.
    bool flush();
    // flush(), then the writer's thread ends (at process exit; a later write starts it again).
    bool flushAndStopWriter();

    // Where the store lives; fixed when the instance is made.
    QString filePath() const { return m_path; }
    // The folder the store would live in now, without making the store (a start that only hands
    // over to a running window must not).
    static QString profileDir();
    static bool isProtectedKey(const QString &key);
    // Kept by clear().
    static bool isMachineKey(const QString &key);

    // Forgets the in-memory state so the next operation reopens the file (tests only). Flushes
    // first.
    void resetForTests();
    // How many times the file was written, and the thread that writes it (tests only).
    quint64 diskWritesForTests() const;
    std::thread::id writerThreadForTests() const;

signals:
    void opened();
    // Everything was forgotten (sign-out): models holding stored values in memory drop them.
    void cleared();
    // Credentials that could not be opened at the start (the keyring answered late) are now
    // readable: models holding them read them again.
    void credentialsOpened();

private:
    class Writer;

    SharedPreferencesUtil();
    ~SharedPreferencesUtil() override;
    QCoro::Task<> ensureOpen();
    QCoro::Task<> openStore();
    void loadFile();
    std::optional<QByteArray> openSealed(const QJsonValue &stored, bool *withSealingKey) const;
    void takeLateKey(const QByteArray &key);
    QJsonValue sealedForm(const QString &text) const;
    quint64 persist(const QJsonObject &set, const QStringList &removed = {}, bool clearAll = false);
    void recordWrite(quint64 covers, bool ok);
    QCoro::Task<bool> written(quint64 seq);
    QJsonValue value(const QString &key) const { return m_values.value(key); }
    bool put(const QString &key, const QJsonValue &v);
    QCoro::Task<bool> putProtected(QString key, QString text);

    enum class State { Closed, Opening, Open };
    State m_state = State::Closed;
    quint64 m_generation = 0; // bumped by resetForTests, so a late key from before is ignored
    QString m_dir;
    QString m_path;
    QByteArray m_key;               // seals new credential values; empty: none yet
    QList<QByteArray> m_openKeys;   // every key that may open a stored credential
    bool m_keyringUncertain = false;
    QJsonObject m_values; // credential keys held in clear in memory only
    QJsonObject m_kept;   // sealed credentials no key at hand opens, as the file holds them
    struct WriteOutcome
    {
        quint64 covers;
        bool ok;
    };
    QList<WriteOutcome> m_outcomes; // the last few file writes, newest last
    // Coroutines parked until the store is open again, or until a file write ends. Resumed
    // here, in the order they parked (not through queued signals, which could resume one twice).
    using Parked = std::vector<std::coroutine_handle<>>;
    struct Park
    {
        Parked *list;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) { list->push_back(h); }
        void await_resume() const noexcept {}
    };
    static void resumeAll(Parked &list);
    Parked m_openWaiters;
    Parked m_writeWaiters;
    std::unique_ptr<Writer> m_writer;
};
