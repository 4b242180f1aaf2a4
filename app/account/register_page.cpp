/*
 * Registers an account and signs it in within one flow. submitFlow() keeps the fields, checks them
 * and stops at the privacy sheet until the user has agreed; agreeFlow() picks up from there. Both
 * lead to registerAndSignIn(), which records how far it got in an Outcome and turns that into a
 * toast, a move to the login screen or a closed screen once the loading view is gone.
 */
#include "register_page.h"

#include "account/login_model.h"
#include "account/user_model.h"
#include "account/user_service.h"
#include "backend/logging.h"
#include "shell/app_tool.h"
#include "shell/loading_view.h"
#include "shell/navigator_util.h"
#include "shell/shared_models.h"

#include <QPointer>

RegisterPageModel::RegisterPageModel(QObject *parent) : CodeFormModel(1, parent) {}

void RegisterPageModel::submit(const QString &email, const QString &code, const QString &password,
                               const QString &oldAccount)
{
    QCoro::connect(submitFlow(email, code, password, oldAccount), this, [] {});
}

QCoro::Task<> RegisterPageModel::submitFlow(QString email, QString code, QString password,
                                            QString oldAccount)
{
    if (m_busy)
        co_return;
    // All four are kept before the checks, because agreeFlow() has no arguments and
    // registerParams() reads the members.
    m_username = email;
    m_vcode = code;
    m_password = password;
    m_vdqAccount = oldAccount;
    if (!checkFields(m_username, m_vcode, m_password))
        co_return;
    if (!m_agreeState) {
        setPrivacyShown(true);
        co_return;
    }
    co_await registerAndSignIn();
}

void RegisterPageModel::agreeAndContinue()
{
    QCoro::connect(agreeFlow(), this, [] {});
}

QCoro::Task<> RegisterPageModel::agreeFlow()
{
    // Hiding the sheet below makes a second press return here, so one consent starts one
    // registration.
    if (!m_privacyShown || m_busy)
        co_return;
    m_agreeState = true;
    setPrivacyShown(false);
    co_await registerAndSignIn();
}

void RegisterPageModel::dismissPrivacy()
{
    setPrivacyShown(false);
}

void RegisterPageModel::setPrivacyShown(bool shown)
{
    if (m_privacyShown == shown)
        return;
    m_privacyShown = shown;
    emit privacyShownChanged();
}

HttpParams RegisterPageModel::registerParams() const
{
    // The old account number is optional; left blank, it is still sent, as an empty text.
    return {{QStringLiteral("email"), m_username},
            {QStringLiteral("password"), m_password},
            {QStringLiteral("verifyCode"), m_vcode},
            {QStringLiteral("vdqDigitalId"), m_vdqAccount}};
}

void RegisterPageModel::goLogin()
{
    emit closeRequested();
    NavigatorUtil::instance()->goLogin();
}

QCoro::Task<> RegisterPageModel::registerAndSignIn()
{
    QPointer<RegisterPageModel> self(this);
    // Set before the first wait; submitFlow() and agreeFlow() both return while it holds.
    m_busy = true;
    LoadingView::singleton()->show();

    enum class Outcome { RegisterFailed, RegisterRefused, SignInRefused, SignInFailed, SignedIn };
    // Starts as the failure, so an exception from the call leaves the right value without the
    // handler setting it.
    Outcome outcome = Outcome::RegisterFailed;
    // Holds the registration's answer first and the sign-in's later, so toastRefusal() below reads
    // the "msg" of the step that was refused.
    QVariant answer;
    try {
        qCDebug(lcAccount).noquote() << "------------------------注册调用";
        answer = co_await UserService().registerAccount(registerParams());
        qCDebug(lcAccount).noquote() << "------------------------注册结束";
        // SignedIn is provisional here: it says only that the registration went through, and the
        // sign-in below lowers it if it is refused or raises.
        outcome = answer.typeId() != QMetaType::QVariantMap ? Outcome::RegisterFailed
                  : HttpUtil::isSuccess(answer)             ? Outcome::SignedIn
                                                            : Outcome::RegisterRefused;
    } catch (const std::exception &e) {
        qCDebug(lcAccount).noquote() << "register failed:" << e.what();
    }
    // If the screen closed during the registration, the account exists but no sign-in is tried.
    if (self && outcome == Outcome::SignedIn) {
        // Registered: sign in at once with the same address and password.
        try {
            answer = co_await LoginModel().signIn(SharedModels::instance().userModel, m_username,
                                                  m_password);
            if (!HttpUtil::isSuccess(answer))
                outcome = Outcome::SignInRefused;
        } catch (const std::exception &e) {
            qCDebug(lcAccount).noquote() << "sign-in after registration failed:" << e.what();
            outcome = Outcome::SignInFailed;
        }
    }
    // Comes before the check of self, so that the shared loading view goes away even if the screen
    // has.
    LoadingView::singleton()->dismiss();
    if (!self)
        co_return;
    m_busy = false;

    switch (outcome) {
    case Outcome::RegisterFailed:
        AppTool::showTopToast(QStringLiteral("[网络错误]注册失败"), true);
        break;
    case Outcome::RegisterRefused:
        toastRefusal(answer, QStringLiteral("[网络错误]注册失败"));
        break;
    case Outcome::SignInRefused:
    // Both cases lead to the login screen and differ in the toast: a refusal may carry its own
    // "msg", an exception has no answer to read.
    case Outcome::SignInFailed:
        // The account exists now: this form would only say so. The login screen takes over.
        if (outcome == Outcome::SignInRefused)
            toastRefusal(answer, QStringLiteral("[网络错误]登录失败"));
        else
            AppTool::showTopToast(QStringLiteral("[网络错误]登录失败"), true);
        goLogin();
        break;
    case Outcome::SignedIn:
        if (UserModel *user = SharedModels::instance().userModel) {
            if (!user->isLogin()) {
                // The token's refresh runs in the background; wait for the store's word.
                try {
                    co_await user->refreshData();
                } catch (const std::exception &e) {
                    qCDebug(lcAccount).noquote() << "refreshData failed:" << e.what();
                }
            }
            // Checked again whether or not the refresh raised. If the model still reports no
            // login, the screen stays open.
            if (self && user->isLogin())
                emit closeRequested();
        }
        break;
    }
}
