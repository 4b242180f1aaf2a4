/*
 * Lists the installed applications and keeps the set of excluded packages in step with the stored
 * preferences. start() runs load() once: the source works on another thread under a time limit,
 * then the stored exclusions are read, and one signal publishes both. toggle() changes the set in
 * memory, refreshes the view and then writes the whole set back as one text joined with
 * semicolons.
 */
#include "app_list.h"

#include "backend/logging.h"
#include "backend/shared_preferences_util.h"
#include "platform/desktop_entries.h"
#include "platform/installed_programs.h"
#include "shell/app_tool.h"
#include "shell/loading_view.h"

#include <QFutureWatcher>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorosignal.h>

#include <algorithm>

namespace {

const QString kExcludedKey = QStringLiteral("QEL_NOT_ALLOW_APP_LIST");

} // namespace

namespace InstalledApps {

namespace {
QList<InstalledApp> fromPrograms(const std::vector<InstalledProgram> &programs)
{
    QList<InstalledApp> out;
    for (const InstalledProgram &p : programs)
        out.append({QString::fromStdString(p.name), QString::fromStdString(p.id), QString::fromStdString(p.iconPath)});
    return out;
}
} // namespace

QList<InstalledApp> fromDesktopEntries(const QStringList &folders)
{
    return fromPrograms(DesktopEntries::read(folders));
}

QList<InstalledApp> list()
{
    return fromPrograms(InstalledPrograms::list());
}

} // namespace InstalledApps

AppListPageModel::AppListPageModel(QObject *parent) : QObject(parent), m_source(InstalledApps::list) {}

QStringList AppListPageModel::splitList(const QString &stored)
{
    return stored.split(u';', Qt::SkipEmptyParts);
}

// Builds the rows anew from both lists, so a toggle needs no update of single rows. The icon path
// becomes a file URL for QML, and an empty path stays empty.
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
    // Set before the first suspension, so a second start() during the listing returns at once
    // instead of running the source twice.
    m_loaded = true;
    QPointer<AppListPageModel> self(this);
    LoadingView::singleton()->show();
    // The listing reads files; it runs beside the UI thread and is given up after the limit.
    auto source = m_source;
    // The worker gets its own copy of the source and never touches the model, which may be
    // destroyed while the listing still runs.
    QFuture<QList<InstalledApp>> future = QtConcurrent::run([source] { return source(); });
    QFutureWatcher<QList<InstalledApp>> watcher;
    QTimer limit;
    limit.setSingleShot(true);
    bool timedOut = false;
    // At the limit the wait ends as if the listing had finished; its late result is dropped.
    QObject::connect(&limit, &QTimer::timeout, &watcher, [&] { timedOut = true; emit watcher.finished(); });
    watcher.setFuture(future);
    limit.start(kListLimitMs);
    // The signal is declared in the base class, so the wait takes a base pointer to match it.
    QFutureWatcherBase *ended = &watcher;
    co_await qCoro(ended, &QFutureWatcherBase::finished);
    // The timer and watcher stay alive in this frame through the later wait on the preferences, so
    // a running timer could still fire there.
    limit.stop();
    QList<InstalledApp> apps;
    bool failed = timedOut;
    // After a timeout result() must not be called: it would block the UI thread until the worker
    // finished. Otherwise it rethrows here what the source threw.
    if (!timedOut) {
        try {
            apps = future.result();
        } catch (const std::exception &e) {
            qCWarning(lcScreens) << "installed applications:" << e.what();
            failed = true;
        }
    }
    // Comes before the check on self, so the loading view goes away even when the screen has been
    // closed.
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
    // Emitted even after a failure, since loaded changed too; a failed listing then shows as an
    // empty list.
    if (self)
        emit appsChanged();
}

void AppListPageModel::toggle(int index)
{
    QCoro::connect(toggleFlow(index), this, [] {});
}

QCoro::Task<> AppListPageModel::toggleFlow(int index)
{
    // Also covers a click before the listing is in, when there are no rows.
    if (index < 0 || index >= m_apps.size())
        co_return;
    const QString package = m_apps.at(index).packageName;
    // removeAll clears duplicates as well: with "a;b;a" stored, toggling a leaves "b", and
    // toggling it again gives "b;a".
    if (m_excluded.contains(package))
        m_excluded.removeAll(package);
    else
        m_excluded.append(package);
    // The view changes before the write, and a failed write is only logged, so the switch keeps
    // its new position.
    emit appsChanged();
    try {
        co_await SharedPreferencesUtil::getInstance().setString(kExcludedKey, m_excluded.join(u';'));
    } catch (const std::exception &e) {
        qCWarning(lcScreens) << "storing the excluded applications:" << e.what();
    }
}
