#include "app_list.h"

#include "backend/logging.h"
#include "backend/shared_preferences_util.h"
#include "shell/app_tool.h"
#include "shell/loading_view.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QLocale>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorosignal.h>

#include <algorithm>

namespace {

const QString kExcludedKey = QStringLiteral("QEL_NOT_ALLOW_APP_LIST");

// The desktop entry's [Desktop Entry] group as key -> value (the first occurrence wins).
QHash<QString, QString> readEntry(const QString &path)
{
    QHash<QString, QString> values;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text) || file.size() > 256 * 1024)
        return values;
    bool inMain = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(u'[')) {
            inMain = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMain || line.startsWith(u'#'))
            continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        if (!values.contains(key))
            values.insert(key, line.mid(eq + 1).trimmed());
    }
    return values;
}

QString localized(const QHash<QString, QString> &entry, const QString &key)
{
    const QString locale = QLocale().name(); // "zh_CN"
    for (const QString &k : {key + u'[' + locale + u']', key + u'[' + locale.section(u'_', 0, 0) + u']'})
        if (entry.contains(k))
            return entry.value(k);
    return entry.value(key);
}

// An icon name of the theme looked up in the usual places; an absolute path taken as it is.
QString iconFile(const QString &icon)
{
    if (icon.isEmpty())
        return {};
    if (QDir::isAbsolutePath(icon))
        return QFileInfo(icon).isFile() ? icon : QString();
    if (icon.contains(u'/'))
        return {};
    QStringList roots;
    for (const QString &data : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation))
        roots << data + QStringLiteral("/icons/hicolor/48x48/apps") << data + QStringLiteral("/icons/hicolor/scalable/apps")
              << data + QStringLiteral("/pixmaps");
    for (const QString &root : roots)
        for (const QString &ext : {QStringLiteral(".png"), QStringLiteral(".svg"), QStringLiteral(".xpm")})
            if (QFileInfo(root + u'/' + icon + ext).isFile())
                return root + u'/' + icon + ext;
    return {};
}

} // namespace

namespace InstalledApps {

QList<InstalledApp> fromDesktopEntries(const QStringList &folders)
{
    QList<InstalledApp> out;
    QSet<QString> seen;
    for (const QString &folder : folders) {
        QDirIterator it(folder, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // The desktop-file id: the path below the folder with "/" as "-", without ".desktop".
            QString id = QDir(folder).relativeFilePath(path);
            id.chop(8);
            id.replace(u'/', u'-');
            if (seen.contains(id))
                continue;
            seen.insert(id);
            const auto entry = readEntry(path);
            if (entry.value(QStringLiteral("Type")) != QLatin1String("Application")
                || entry.value(QStringLiteral("NoDisplay")) == QLatin1String("true")
                || entry.value(QStringLiteral("Hidden")) == QLatin1String("true"))
                continue;
            const QString name = localized(entry, QStringLiteral("Name"));
            if (name.isEmpty())
                continue;
            out.append({name, id, iconFile(entry.value(QStringLiteral("Icon")))});
        }
    }
    return out;
}

QList<InstalledApp> list()
{
#ifdef Q_OS_WIN
    QList<InstalledApp> out;
    QSet<QString> seen;
    for (const QString &root : {QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"),
                                QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"),
                                QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall")}) {
        QSettings reg(root, QSettings::NativeFormat);
        for (const QString &key : reg.childGroups()) {
            reg.beginGroup(key);
            const QString name = reg.value(QStringLiteral("DisplayName")).toString();
            const bool system = reg.value(QStringLiteral("SystemComponent")).toInt() == 1;
            QString icon = reg.value(QStringLiteral("DisplayIcon")).toString().section(u',', 0, 0);
            icon.remove(u'"');
            reg.endGroup();
            if (name.isEmpty() || system || seen.contains(key))
                continue;
            seen.insert(key);
            const bool imageIcon = icon.endsWith(QLatin1String(".ico"), Qt::CaseInsensitive)
                                   || icon.endsWith(QLatin1String(".png"), Qt::CaseInsensitive);
            out.append({name, key, imageIcon && QFileInfo(icon).isFile() ? icon : QString()});
        }
    }
    return out;
#else
    QStringList folders;
    for (const QString &data : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation))
        folders << data + QStringLiteral("/applications");
    return fromDesktopEntries(folders);
#endif
}

} // namespace InstalledApps

AppListPageModel::AppListPageModel(QObject *parent) : QObject(parent), m_source(InstalledApps::list) {}

QStringList AppListPageModel::splitList(const QString &stored)
{
    return stored.split(u';', Qt::SkipEmptyParts);
}

QVariantList AppListPageModel::apps() const
{
    QVariantList out;
    for (const InstalledApp &app : m_apps)
        out.append(QVariantMap{{QStringLiteral("name"), app.name},
                               {QStringLiteral("packageName"), app.packageName},
                               {QStringLiteral("iconUrl"), app.iconPath.isEmpty() ? QString() : QUrl::fromLocalFile(app.iconPath).toString()},
                               {QStringLiteral("excluded"), m_excluded.contains(app.packageName)}});
    return out;
}

void AppListPageModel::start()
{
    if (m_loaded)
        return;
    QCoro::connect(load(), this, [] {});
}

QCoro::Task<> AppListPageModel::load()
{
    if (m_loaded)
        co_return;
    m_loaded = true;
    QPointer<AppListPageModel> self(this);
    LoadingView::singleton()->show();
    // The listing reads files; it runs beside the UI thread and is given up after the limit.
    auto source = m_source;
    QFuture<QList<InstalledApp>> future = QtConcurrent::run([source] { return source(); });
    QFutureWatcher<QList<InstalledApp>> watcher;
    QTimer limit;
    limit.setSingleShot(true);
    bool timedOut = false;
    // At the limit the wait ends as if the listing had finished; its late result is dropped.
    QObject::connect(&limit, &QTimer::timeout, &watcher, [&] { timedOut = true; emit watcher.finished(); });
    watcher.setFuture(future);
    limit.start(kListLimitMs);
    QFutureWatcherBase *ended = &watcher;
    co_await qCoro(ended, &QFutureWatcherBase::finished);
    limit.stop();
    QList<InstalledApp> apps;
    bool failed = timedOut;
    if (!timedOut) {
        try {
            apps = future.result();
        } catch (const std::exception &e) {
            qCWarning(lcScreens) << "installed applications:" << e.what();
            failed = true;
        }
    }
    LoadingView::singleton()->dismiss();
    if (!self)
        co_return;
    if (failed)
        AppTool::showTopToast(QStringLiteral("获取应用列表失败"), true);
    qCDebug(lcScreens) << "installed applications:" << apps.size();
    m_apps = apps;
    try {
        const auto stored = co_await SharedPreferencesUtil::getInstance().getString(kExcludedKey);
        if (!self)
            co_return;
        m_excluded = splitList(stored.value_or(QString()));
    } catch (const std::exception &e) {
        qCWarning(lcScreens) << "excluded applications:" << e.what();
    }
    if (self)
        emit appsChanged();
}

void AppListPageModel::toggle(int index)
{
    QCoro::connect(toggleFlow(index), this, [] {});
}

QCoro::Task<> AppListPageModel::toggleFlow(int index)
{
    if (index < 0 || index >= m_apps.size())
        co_return;
    const QString package = m_apps.at(index).packageName;
    if (m_excluded.contains(package))
        m_excluded.removeAll(package);
    else
        m_excluded.append(package);
    emit appsChanged();
    try {
        co_await SharedPreferencesUtil::getInstance().setString(kExcludedKey, m_excluded.join(u';'));
    } catch (const std::exception &e) {
        qCWarning(lcScreens) << "storing the excluded applications:" << e.what();
    }
}
