/*
 * Opens outside addresses for QML and C++ once UrlPolicy::openable has passed them. openExternal
 * hands on the QUrl that checkedUrl returned, not the raw string, and turns both a refusal and a
 * failed opener into a toast and false. Both sides share one instance, so setOpener changes the
 * opener for both.
 */
#include "url_launcher.h"

#include "app_tool.h"
#include "backend/logging.h"
#include "backend/url_policy.h"

#include <QDesktopServices>
#include <QJSEngine>

namespace {

bool openWithSystem(const QUrl &url)
{
    return QDesktopServices::openUrl(url);
}

} // namespace

UrlLauncher::UrlLauncher(QObject *parent) : QObject(parent), m_opener(openWithSystem) {}

UrlLauncher *UrlLauncher::instance()
{
    static UrlLauncher *self = new UrlLauncher();
    return self;
}

UrlLauncher *UrlLauncher::create(QQmlEngine *, QJSEngine *)
{
    UrlLauncher *self = instance();
    // The static pointer keeps using this object, so the QML engine must not delete it.
    QJSEngine::setObjectOwnership(self, QJSEngine::CppOwnership);
    return self;
}

void UrlLauncher::setOpener(Opener opener)
{
    // Calling an empty std::function throws, so m_opener never holds one.
    m_opener = opener ? std::move(opener) : Opener(openWithSystem);
}

QUrl UrlLauncher::checkedUrl(const QString &url)
{
    return UrlPolicy::openable(url);
}

bool UrlLauncher::openExternal(const QString &url)
{
    const QUrl checked = checkedUrl(url);
    if (!checked.isValid()) {
        // The refused text may come from outside and carry anything: it is neither opened nor logged.
        qCWarning(lcShell) << "refused to open an address that is not absolute http(s)";
        AppTool::showTopToast(QStringLiteral("链接地址无效"), true);
        return false;
    }
    if (!m_opener(checked)) {
        qCWarning(lcShell).noquote()
            << "the system could not open"
            << checked.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
        AppTool::showTopToast(QStringLiteral("无法打开浏览器"), true);
        return false;
    }
    return true;
}
