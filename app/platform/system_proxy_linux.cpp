// Linux: GNOME's proxy settings through gsettings, and KDE's kioslaverc through kwriteconfig
// when that file exists. Every command is a program with an argument list, never a shell line.
#include "system_proxy.h"

#include "key_file_escapes.h"

#include "backend/logging.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QProcess>
#include <QStandardPaths>

namespace {

constexpr int kCommandLimitMs = 5000;

struct Result
{
    bool ok = false;
    QString out;
};

Result run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.setProgram(program);
    p.setArguments(args);
    p.setStandardInputFile(QProcess::nullDevice());
    p.start();
    if (!p.waitForStarted(kCommandLimitMs) || !p.waitForFinished(kCommandLimitMs)) {
        p.kill();
        p.waitForFinished(1000);
        qCDebug(lcTunnel) << "system proxy:" << program << args.value(0) << "did not finish";
        return {};
    }
    const bool ok = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!ok)
        qCDebug(lcTunnel).noquote() << "system proxy:" << program << args.join(u' ') << "failed:"
                                    << QString::fromUtf8(p.readAllStandardError()).trimmed();
    return {ok, QString::fromUtf8(p.readAllStandardOutput()).trimmed()};
}

// Local addresses stay direct: loopback, the private ranges, link-local and .local names.
const QStringList kLocalHosts = {
    QStringLiteral("localhost"),     QStringLiteral("127.0.0.0/8"),    QStringLiteral("::1"),
    QStringLiteral("10.0.0.0/8"),    QStringLiteral("172.16.0.0/12"), QStringLiteral("192.168.0.0/16"),
    QStringLiteral("169.254.0.0/16"), QStringLiteral("fe80::/10"),     QStringLiteral("*.local"),
};

// A text as a GVariant string literal, so gsettings reads it as text whatever it holds.
QString gvariantString(const QString &text)
{
    QString s = text;
    s.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return QLatin1Char('\'') + s + QLatin1Char('\'');
}

// ---- GNOME ----------------------------------------------------------------------------------

const QString kProxySchema = QStringLiteral("org.gnome.system.proxy");

// The keys this client changes, as "schema key".
const QList<std::pair<QString, QString>> kGnomeKeys = {
    {kProxySchema, QStringLiteral("mode")},
    {kProxySchema, QStringLiteral("ignore-hosts")},
    {kProxySchema + QStringLiteral(".http"), QStringLiteral("host")},
    {kProxySchema + QStringLiteral(".http"), QStringLiteral("port")},
    {kProxySchema + QStringLiteral(".https"), QStringLiteral("host")},
    {kProxySchema + QStringLiteral(".https"), QStringLiteral("port")},
    {kProxySchema + QStringLiteral(".socks"), QStringLiteral("host")},
    {kProxySchema + QStringLiteral(".socks"), QStringLiteral("port")},
};

QString gsettings()
{
    return QStandardPaths::findExecutable(QStringLiteral("gsettings"));
}

bool gnomeAvailable()
{
    const QString tool = gsettings();
    return !tool.isEmpty() && run(tool, {QStringLiteral("list-keys"), kProxySchema}).ok;
}

// Each key's value in GVariant text form (what "gsettings get" prints and "set" reads back).
std::optional<QJsonObject> captureGnome()
{
    if (!gnomeAvailable())
        return std::nullopt;
    const QString tool = gsettings();
    QJsonObject values;
    for (const auto &[schema, key] : kGnomeKeys) {
        const Result r = run(tool, {QStringLiteral("get"), schema, key});
        if (!r.ok)
            return std::nullopt;
        values.insert(schema + u' ' + key, r.out);
    }
    return values;
}

bool applyGnome(const QString &host, quint16 port)
{
    const QString tool = gsettings();
    QStringList quoted;
    for (const QString &h : kLocalHosts)
        quoted << gvariantString(h);
    bool ok = true;
    for (const char *sub : {".http", ".https", ".socks"}) {
        const QString schema = kProxySchema + QLatin1String(sub);
        ok &= run(tool, {QStringLiteral("set"), schema, QStringLiteral("host"), gvariantString(host)}).ok;
        ok &= run(tool, {QStringLiteral("set"), schema, QStringLiteral("port"), QString::number(port)}).ok;
    }
    ok &= run(tool, {QStringLiteral("set"), kProxySchema, QStringLiteral("ignore-hosts"),
                     QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']')}).ok;
    // The mode last: applications see a complete manual setting once they see "manual".
    ok &= run(tool, {QStringLiteral("set"), kProxySchema, QStringLiteral("mode"), QStringLiteral("'manual'")}).ok;
    return ok;
}

const QString kModeKey = kProxySchema + QStringLiteral(" mode");

bool restoreGnome(const QJsonObject &values)
{
    const QString tool = gsettings();
    if (tool.isEmpty())
        return false;
    bool ok = true;
    // The mode first, so no application follows a half-restored manual setting. Keys that are
    // not in `values` were put back already (or never saved) and stay as they are.
    for (const auto &[schema, key] : kGnomeKeys) {
        const QJsonValue saved = values.value(schema + u' ' + key);
        if (!saved.isString())
            continue;
        // A key the user never set goes back to unset; one that held a value gets it again.
        run(tool, {QStringLiteral("reset"), schema, key});
        const Result now = run(tool, {QStringLiteral("get"), schema, key});
        if (now.ok && now.out == saved.toString())
            continue;
        ok &= run(tool, {QStringLiteral("set"), schema, key, saved.toString()}).ok;
    }
    return ok;
}

// With a saved mode other than manual, the proxy's hosts and ports mean nothing once the mode is
// back: that one key ends the use of the port.
bool gnomeUseCanGoFirst(const QJsonObject &values)
{
    const QJsonValue mode = values.value(kModeKey);
    return mode.isString() && mode.toString() != QLatin1String("'manual'");
}

// Puts back the mode alone; returns the keys left.
std::optional<QJsonObject> restoreGnomeUse(const QJsonObject &values)
{
    if (!restoreGnome(QJsonObject{{kModeKey, values.value(kModeKey)}}))
        return std::nullopt;
    QJsonObject rest = values;
    rest.remove(kModeKey);
    return rest;
}

// ---- KDE ------------------------------------------------------------------------------------

const QString kKdeGroup = QStringLiteral("Proxy Settings");
const QStringList kKdeKeys = {QStringLiteral("ProxyType"), QStringLiteral("httpProxy"),
                              QStringLiteral("httpsProxy"), QStringLiteral("socksProxy"),
                              QStringLiteral("NoProxyFor")};

QString kioslaverc()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/kioslaverc");
}

QString kwriteconfig()
{
    for (const char *name : {"kwriteconfig6", "kwriteconfig5"}) {
        const QString path = QStandardPaths::findExecutable(QLatin1String(name));
        if (!path.isEmpty())
            return path;
    }
    return {};
}

// The keys of the proxy group as the file holds them; a key that is not there is null.
std::optional<QJsonObject> captureKde()
{
    const QString file = kioslaverc();
    if (!QFile::exists(file) || kwriteconfig().isEmpty())
        return std::nullopt;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    QJsonObject values;
    for (const QString &key : kKdeKeys)
        values.insert(key, QJsonValue::Null);
    bool inGroup = false;
    for (const QByteArray &rawLine : f.readAll().split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.startsWith(u'[')) {
            inGroup = line == QLatin1Char('[') + kKdeGroup + QLatin1Char(']');
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        if (!inGroup || eq <= 0)
            continue;
        QString key = line.left(eq).trimmed();
        // Flags such as key[$e] belong to the same key.
        if (const qsizetype bracket = key.indexOf(u'['); bracket > 0)
            key = key.left(bracket);
        if (kKdeKeys.contains(key))
            values.insert(key, unescapeKeyFileValue(line.mid(eq + 1)));
    }
    return QJsonObject{{QStringLiteral("file"), file}, {QStringLiteral("values"), values}};
}

bool writeKde(const QString &file, const QString &key, const std::optional<QString> &value)
{
    QStringList args = {QStringLiteral("--file"), file, QStringLiteral("--group"), kKdeGroup,
                        QStringLiteral("--key"), key};
    if (value)
        args << *value;
    else
        args << QStringLiteral("--delete");
    return run(kwriteconfig(), args).ok;
}

void notifyKde()
{
    // Running KDE applications reread the proxy setting on this signal; without a session bus
    // there is nobody to tell.
    const QString dbusSend = QStandardPaths::findExecutable(QStringLiteral("dbus-send"));
    if (dbusSend.isEmpty() || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return;
    run(dbusSend, {QStringLiteral("--session"), QStringLiteral("--type=signal"), QStringLiteral("/KIO/Scheduler"),
                   QStringLiteral("org.kde.KIO.Scheduler.reparseSlaveConfiguration"), QStringLiteral("string:")});
}

bool applyKde(const QString &file, const QString &host, quint16 port)
{
    const QString where = host + u' ' + QString::number(port);
    QStringList noProxy = kLocalHosts;
    noProxy.removeAll(QStringLiteral("*.local"));
    noProxy << QStringLiteral(".local");
    bool ok = writeKde(file, QStringLiteral("httpProxy"), QStringLiteral("http://") + where);
    ok &= writeKde(file, QStringLiteral("httpsProxy"), QStringLiteral("http://") + where);
    ok &= writeKde(file, QStringLiteral("socksProxy"), QStringLiteral("socks://") + where);
    ok &= writeKde(file, QStringLiteral("NoProxyFor"), noProxy.join(u','));
    ok &= writeKde(file, QStringLiteral("ProxyType"), QStringLiteral("1")); // manual
    notifyKde();
    return ok;
}

bool restoreKde(const QJsonObject &saved)
{
    const QString file = saved.value(QStringLiteral("file")).toString();
    if (file.isEmpty() || kwriteconfig().isEmpty())
        return false;
    const QJsonObject values = saved.value(QStringLiteral("values")).toObject();
    bool ok = true;
    // ProxyType first, so nothing follows a half-restored manual setting. A key held as null was
    // not in the file and is removed; one missing from `values` was put back already.
    for (const QString &key : kKdeKeys) {
        if (!values.contains(key))
            continue;
        const QJsonValue v = values.value(key);
        ok &= writeKde(file, key, v.isString() ? std::optional<QString>(v.toString()) : std::nullopt);
    }
    notifyKde();
    return ok;
}

// As for GNOME: a saved type other than manual (1) ends the use of the port on its own.
bool kdeUseCanGoFirst(const QJsonObject &saved)
{
    const QJsonValue type = saved.value(QStringLiteral("values")).toObject().value(QStringLiteral("ProxyType"));
    return !(type.isString() && type.toString().trimmed() == QLatin1String("1"));
}

// Puts back the proxy type alone; returns what is left.
std::optional<QJsonObject> restoreKdeUse(const QJsonObject &saved)
{
    const QJsonObject values = saved.value(QStringLiteral("values")).toObject();
    QJsonObject first = saved;
    first.insert(QStringLiteral("values"), QJsonObject{{QStringLiteral("ProxyType"), values.value(QStringLiteral("ProxyType"))}});
    if (!restoreKde(first))
        return std::nullopt;
    QJsonObject restValues = values;
    restValues.remove(QStringLiteral("ProxyType"));
    QJsonObject rest = saved;
    rest.insert(QStringLiteral("values"), restValues);
    return rest;
}

// Whether GNOME still points at host:port; nothing when its setting cannot be read.
std::optional<bool> gnomePointsAt(const QString &host, quint16 port)
{
    const QString tool = gsettings();
    if (tool.isEmpty())
        return std::nullopt;
    // One command for all keys: this runs every second while the tunnel is up.
    const Result r = run(tool, {QStringLiteral("list-recursively"), kProxySchema});
    if (!r.ok)
        return std::nullopt;
    QHash<QString, QString> values;
    for (const QString &line : r.out.split(u'\n')) {
        const QStringList parts = line.split(u' ');
        if (parts.size() >= 3)
            values.insert(parts[0] + u' ' + parts[1], parts.mid(2).join(u' '));
    }
    if (!values.contains(kModeKey))
        return std::nullopt;
    return values.value(kModeKey) == QLatin1String("'manual'")
           && values.value(kProxySchema + QStringLiteral(".http host")) == gvariantString(host)
           && values.value(kProxySchema + QStringLiteral(".http port")) == QString::number(port);
}

std::optional<bool> kdePointsAt(const QString &host, quint16 port)
{
    const auto now = captureKde();
    if (!now)
        return std::nullopt;
    const QJsonObject values = now->value(QStringLiteral("values")).toObject();
    return values.value(QStringLiteral("ProxyType")).toString().trimmed() == QLatin1String("1")
           && values.value(QStringLiteral("httpProxy")).toString()
                  == QStringLiteral("http://") + host + u' ' + QString::number(port);
}

class LinuxSystemProxy final : public SystemProxy
{
public:
    QJsonObject stillPointingAt(const QJsonObject &saved, const QString &host, quint16 port) override
    {
        QJsonObject ours = saved;
        if (saved.contains(QStringLiteral("gnome")) && gnomePointsAt(host, port) == false)
            ours.remove(QStringLiteral("gnome"));
        if (saved.contains(QStringLiteral("kde")) && kdePointsAt(host, port) == false)
            ours.remove(QStringLiteral("kde"));
        return ours;
    }

    QJsonObject capture() override
    {
        QJsonObject saved;
        if (const auto gnome = captureGnome())
            saved.insert(QStringLiteral("gnome"), *gnome);
        else if (gnomeAvailable())
            qCDebug(lcTunnel) << "system proxy: GNOME's setting could not be read; GNOME is left alone";
        if (const auto kde = captureKde())
            saved.insert(QStringLiteral("kde"), *kde);
        return saved;
    }

    bool apply(const QString &host, quint16 port, const QJsonObject &captured) override
    {
        bool ok = true;
        if (captured.contains(QStringLiteral("gnome")))
            ok &= !gsettings().isEmpty() && applyGnome(host, port);
        const QString kdeFile =
            captured.value(QStringLiteral("kde")).toObject().value(QStringLiteral("file")).toString();
        if (!kdeFile.isEmpty())
            ok &= !kwriteconfig().isEmpty() && applyKde(kdeFile, host, port);
        return ok;
    }

    bool restore(const QJsonObject &saved) override
    {
        bool ok = true;
        if (saved.contains(QStringLiteral("gnome")))
            ok &= restoreGnome(saved.value(QStringLiteral("gnome")).toObject());
        if (saved.contains(QStringLiteral("kde")))
            ok &= restoreKde(saved.value(QStringLiteral("kde")).toObject());
        return ok;
    }

    std::optional<QJsonObject> restoreUse(const QJsonObject &saved) override
    {
        // Each desktop's first key only when every saved desktop has one: otherwise one of
        // them would still point at the port when it closes.
        const bool gnome = saved.contains(QStringLiteral("gnome")), kde = saved.contains(QStringLiteral("kde"));
        if (!gnome && !kde)
            return std::nullopt;
        if (gnome && !gnomeUseCanGoFirst(saved.value(QStringLiteral("gnome")).toObject()))
            return std::nullopt;
        if (kde && !kdeUseCanGoFirst(saved.value(QStringLiteral("kde")).toObject()))
            return std::nullopt;
        QJsonObject rest = saved;
        if (gnome) {
            const auto left = restoreGnomeUse(saved.value(QStringLiteral("gnome")).toObject());
            if (!left)
                return std::nullopt;
            rest.insert(QStringLiteral("gnome"), *left);
        }
        if (kde) {
            const auto left = restoreKdeUse(saved.value(QStringLiteral("kde")).toObject());
            if (!left)
                return std::nullopt;
            rest.insert(QStringLiteral("kde"), *left);
        }
        return rest;
    }

    QString manualHint(const QString &host, quint16 port) const override
    {
        const QString where = host + u':' + QString::number(port);
        return QStringLiteral("system proxy: no GNOME or KDE proxy setting found; point applications at "
                              "http://%1 or socks5://%1 (for example http_proxy=http://%1 "
                              "https_proxy=http://%1 all_proxy=socks5h://%1)")
            .arg(where);
    }
};

} // namespace

std::unique_ptr<SystemProxy> SystemProxy::create()
{
    return std::make_unique<LinuxSystemProxy>();
}
