/*
 * Backs the privacy screen: agreeing and refusing share one latch, so only the first press counts,
 * and refusing also starts the exit. The two document links bypass the latch and open externally.
 */
#include "privacy_page.h"

#include "backend/app_settings.h"
#include "backend/logging.h"
#include "my_app.h"
#include "url_launcher.h"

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
    // After agree() this returns false and the program keeps running.
    if (!takeAction())
        return false;
    MyApp::instance()->refuseAndExit();
    return true;
}

QUrl PrivacyPageModel::sitePage(const QString &path)
{
    QString site = AppSettings::instance().webSite;
    // The path brings its own leading slash, so "site//" plus "/protocol-service" gives
    // "site/protocol-service".
    while (site.endsWith(QLatin1Char('/')))
        site.chop(1);
    return QUrl(site + path);
}

void PrivacyPageModel::openTerms()
{
    UrlLauncher::instance()->openExternal(sitePage(QStringLiteral("/protocol-service")).toString());
}

void PrivacyPageModel::openPrivacy()
{
    UrlLauncher::instance()->openExternal(sitePage(QStringLiteral("/protocol-private")).toString());
}
