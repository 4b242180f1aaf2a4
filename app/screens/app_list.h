#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

// One installed application as the per-app list shows it.
struct InstalledApp
{
    QString name;        // display name
    QString packageName; // Linux: the desktop entry's id; Windows: the uninstall key's name
    QString iconPath;    // a local image file, empty when none was found
};

// The applications a user installed: on Linux the desktop entries of the XDG application
// folders (hidden and NoDisplay entries and non-applications left out), on Windows the
// programs of the uninstall registry that are not system components.
namespace InstalledApps {
QList<InstalledApp> list();
// Reads the desktop entries of `folders`, earlier folders winning for the same id.
QList<InstalledApp> fromDesktopEntries(const QStringList &folders);
} // namespace InstalledApps

// The per-app list ("/appListPage"): every installed application with a switch image, and the
// list of excluded package names stored under QEL_NOT_ALLOW_APP_LIST.
class AppListPageModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    // One map per application: "name", "packageName", "iconUrl", "excluded".
    Q_PROPERTY(QVariantList apps READ apps NOTIFY appsChanged)
    Q_PROPERTY(bool loaded READ loaded NOTIFY appsChanged)
public:
    static constexpr int kListLimitMs = 10000;

    explicit AppListPageModel(QObject *parent = nullptr);

    QVariantList apps() const;
    bool loaded() const { return m_loaded; }
    QStringList excluded() const { return m_excluded; }

    // "a;b;;c" -> a, b, c: no empty names.
    static QStringList splitList(const QString &stored);

    Q_INVOKABLE void start();
    QCoro::Task<> load();
    // A click on row `index`: its package leaves the excluded list, or joins it at the end.
    Q_INVOKABLE void toggle(int index);
    QCoro::Task<> toggleFlow(int index);

    // Tests replace the platform's list.
    void setSource(std::function<QList<InstalledApp>()> source) { m_source = std::move(source); }

signals:
    void appsChanged();

private:
    QList<InstalledApp> m_apps;
    QStringList m_excluded;
    bool m_loaded = false;
    std::function<QList<InstalledApp>()> m_source;
};
