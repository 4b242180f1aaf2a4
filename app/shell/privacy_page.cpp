#include "privacy_page.h"

#include "backend/app_settings.h"
#include "backend/logging.h"
#include "my_app.h"

#include <QDesktopServices>

bool PrivacyPageModel::takeAction()
{
    if (m_acted)
        return false;
    m_acted = true;
    emit actedChanged();
    return true;
}

bool PrivacyPageModel::agree()
{
    return takeAction();
}

bool PrivacyPageModel::refuse()
{
    if (!takeAction())
        return false;
    MyApp::instance()->refuseAndExit();
    return true;
}

QUrl PrivacyPageModel::sitePage(const QString &path)
{
    QString site = AppSettings::instance().webSite;
    while (site.endsWith(QLatin1Char('/')))
        site.chop(1);
    return QUrl(site + path);
}

void PrivacyPageModel::openTerms()
{
    const QUrl url = sitePage(QStringLiteral("/protocol-service"));
    if (!QDesktopServices::openUrl(url))
        qCDebug(lcShell).noquote() << "could not open" << url.toString();
}

void PrivacyPageModel::openPrivacy()
{
    const QUrl url = sitePage(QStringLiteral("/protocol-private"));
    if (!QDesktopServices::openUrl(url))
        qCDebug(lcShell).noquote() << "could not open" << url.toString();
}
