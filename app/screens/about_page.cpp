/*
 * Supplies QML with the about screen's actions, the hot-sites address and the inviter binding.
 * Whatever needs the remote configuration asks config() at the moment of use: the contact and
 * group rows give up without it, while the address falls back to a page of the site. Binding an
 * inviter runs as a coroutine that may outlive its model, so it tests a QPointer before showing a
 * toast.
 */
#include "about_page.h"

#include "backend/http_util.h"
#include "backend/logging.h"
#include "commerce/plan_service.h"
#include "shell/app_tool.h"
#include "shell/loading_view.h"
#include "shell/navigator_util.h"
#include "shell/privacy_page.h"
#include "shell/shared_models.h"
#include "shell/url_launcher.h"
#include "tunnel/server_model.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

namespace {

// Hands the caller its own copy, or nothing while no server model is shared, so callers need a
// single test for both cases.
std::optional<ConfigEntity> config()
{
    const ServerModel *servers = SharedModels::instance().serverModel;
    return servers ? servers->configEntity() : std::nullopt;
}

} // namespace

AboutPageModel::AboutPageModel(QObject *parent) : QObject(parent)
{
    // The installed version arrives after the screen is shown, as the platform answers.
    QTimer::singleShot(0, this, [this] {
        // The zero delay puts this on a later pass of the event loop, so handlers connected after
        // construction still hear the signal. An empty version, or "1.0.0" itself, emits nothing.
        const QString installed = QCoreApplication::applicationVersion();
        if (!installed.isEmpty() && installed != m_version) {
            m_version = installed;
            emit versionChanged();
        }
    });
}

void AboutPageModel::contactService()
{
    const auto c = config();
    if (!c || c->customerServiceUrl.isEmpty())
        return;
    NavigatorUtil::instance()->goWebView(QStringLiteral("联系客服"), c->customerServiceUrl);
}

void AboutPageModel::joinGroup()
{
    const auto c = config();
    if (!c || c->telegramUrl.isEmpty())
        return;
    UrlLauncher::instance()->openExternal(c->telegramUrl);
}

void AboutPageModel::privacy()
{
    NavigatorUtil::instance()->goWebView(QStringLiteral("隐私协议"),
                                         PrivacyPageModel::sitePage(QStringLiteral("/protocol-private")).toString());
}

void AboutPageModel::terms()
{
    NavigatorUtil::instance()->goWebView(QStringLiteral("服务条款"),
                                         PrivacyPageModel::sitePage(QStringLiteral("/protocol-service")).toString());
}

HomeWebModel::HomeWebModel(QObject *parent) : QObject(parent)
{
    // address() is computed on every read, so bindings refresh through this forwarded signal. The
    // server model has to be shared before this object is built.
    if (ServerModel *servers = SharedModels::instance().serverModel)
        connect(servers, &ServerModel::configEntityChanged, this, &HomeWebModel::addressChanged);
}

QString HomeWebModel::address() const
{
    const auto c = config();
    if (c && !c->popularUrl.isEmpty())
        return c->popularUrl;
    return PrivacyPageModel::sitePage(QStringLiteral("/hot")).toString();
}

FreeUsePageModel::FreeUsePageModel(QObject *parent) : QObject(parent) {}

void FreeUsePageModel::setInviterText(const QString &text)
{
    if (text == m_inviterText)
        return;
    m_inviterText = text;
    emit inviterTextChanged();
}

void FreeUsePageModel::bindInviter()
{
    // Nothing is captured: parameters live in the coroutine's own frame, while captures would die
    // with the lambda when bindInviter returns, long before the answer arrives.
    auto flow = [](QPointer<FreeUsePageModel> self, QString inviter) -> QCoro::Task<> {
        LoadingView::singleton()->show();
        try {
            HttpParams params;
            params.set(QStringLiteral("inviter"), inviter);
            const QVariantMap answer = co_await PlanService().setInviter(params);
            if (self) {
                if (HttpUtil::isSuccess(answer))
                    AppTool::showTopToast(QStringLiteral("绑定成功"), false);
                else
                    AppTool::showTopToast(answer.value(QStringLiteral("msg")).toString(), true);
            }
        } catch (const std::exception &e) {
            qCWarning(lcScreens) << "inviter:" << e.what();
            if (self)
                AppTool::showTopToast(QStringLiteral("[网络错误]绑定失败"), true);
        }
        // Reached after success, refusal and a caught exception alike, and not tied to the model,
        // because the loading view is shared.
        LoadingView::singleton()->dismiss();
    };
    QCoro::connect(flow(QPointer<FreeUsePageModel>(this), m_inviterText), this, [] {});
}
