#include "resetpass_page.h"

#include "account/user_model.h"
#include "account/user_service.h"
#include "backend/logging.h"
#include "shell/app_tool.h"
#include "shell/loading_view.h"
#include "shell/shared_models.h"

#include <QPointer>

namespace {

// Outside the coroutine: g++ 12 cannot place an initializer list in a coroutine frame.
HttpParams resetParams(const QString &email, const QString &password, const QString &code)
{
    return {{QStringLiteral("email"), email},
            {QStringLiteral("password"), password},
            {QStringLiteral("verifyCode"), code}};
}

} // namespace

ResetPassPageModel::ResetPassPageModel(QObject *parent) : CodeFormModel(2, parent) {}

void ResetPassPageModel::submit(const QString &email, const QString &code, const QString &password)
{
    QCoro::connect(submitFlow(email, code, password), this, [] {});
}

QCoro::Task<> ResetPassPageModel::submitFlow(QString email, QString code, QString password)
{
    QPointer<ResetPassPageModel> self(this);
    if (m_busy || !checkFields(email, code, password))
        co_return;
    m_busy = true;
    LoadingView::singleton()->show();
    QVariant answer;
    bool failed = false;
    try {
        answer = co_await UserService().resetPass(resetParams(email, password, code));
    } catch (const std::exception &e) {
        qCDebug(lcAccount).noquote() << "resetPass failed:" << e.what();
        failed = true;
    }
    LoadingView::singleton()->dismiss();
    if (!self)
        co_return;
    m_busy = false;
    if (!failed && HttpUtil::isSuccess(answer)) {
        // The reset ended every session of the account, this machine's too: signed in here as
        // that account, it signs out (the tunnel first) instead of waiting for a refusal.
        UserModel *user = SharedModels::instance().userModel;
        if (user && user->isLogin() && user->userInfo() &&
            user->userInfo()->email.compare(email.trimmed(), Qt::CaseInsensitive) == 0)
            user->logout();
        emit closeRequested();
        co_return;
    }
    if (failed || answer.typeId() != QMetaType::QVariantMap)
        AppTool::showTopToast(QStringLiteral("[网络错误]密码重置失败"), true);
    else
        toastRefusal(answer, QStringLiteral("[网络错误]密码重置失败"));
}
