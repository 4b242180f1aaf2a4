/*
 * Takes the user from the login button to a closed screen or the device list. loginFlow() keeps
 * the fields, checks them and either shows the privacy sheet or goes on; agreeFlow() resumes from
 * the kept fields. Both end in signInAndCount(), which signs in, makes sure the user model reports
 * a login and then counts the devices. m_busy keeps a second sign-in from starting while one waits
 * for its answer.
 */
#include "login_page.h"

#include "account/login_model.h"
#include "account/user_model.h"
#include "backend/http_util.h"
#include "backend/logging.h"
#include "backend/record_reader.h"
#include "backend/shared_preferences_util.h"
#include "devices/device_service.h"
#include "shell/app_tool.h"
#include "shell/loading_view.h"
#include "shell/navigator_util.h"
#include "shell/shared_models.h"

#include <QPointer>

LoginPageModel::LoginPageModel(QObject *parent) : QObject(parent) {}

void LoginPageModel::login(const QString &email, const QString &password)
{
    QCoro::connect(loginFlow(email, password), this, [] {});
}

QCoro::Task<> LoginPageModel::loginFlow(QString email, QString password)
{
    if (m_busy)
        co_return;
    // As typed: blanks count.
    m_username = email;
    // Kept before the checks, because agreeFlow() gets no arguments and signs in with these
    // members.
    m_password = password;
    if (!LoginModel::isEmailValid(m_username)) {
        AppTool::showTopToast(QStringLiteral("请输入正确邮箱"), true);
        co_return;
    }
    if (!LoginModel::isPasswordValid(m_password)) {
        AppTool::showTopToast(QStringLiteral("请输入6个以上字符的有效密码"), true);
        co_return;
    }
    // The first attempt ends here with the sheet open; agreeFlow() sets the flag, so later presses
    // on this model go straight on.
    if (!m_agreeState) {
        setPrivacyShown(true);
        co_return;
    }
    co_await signInAndCount();
}

void LoginPageModel::agreeAndContinue()
{
    QCoro::connect(agreeFlow(), this, [] {});
}

QCoro::Task<> LoginPageModel::agreeFlow()
{
    // The first press hides the sheet, so a quick second press finds it hidden and does nothing.
    if (!m_privacyShown || m_busy)
        co_return;
    m_agreeState = true;
    setPrivacyShown(false);
    co_await signInAndCount();
}

void LoginPageModel::dismissPrivacy()
{
    setPrivacyShown(false);
}

void LoginPageModel::setPrivacyShown(bool shown)
{
    if (m_privacyShown == shown)
        return;
    m_privacyShown = shown;
    emit privacyShownChanged();
}

QCoro::Task<> LoginPageModel::signInAndCount()
{
    QPointer<LoginPageModel> self(this);
    // Set before the first wait, so that another press already finds it.
    m_busy = true;
    emit busyChanged();
    LoadingView::singleton()->show();
    const QString result = co_await signIn();
    // Dismissed before the check of self, since the shared loading view must not outlive the
    // sign-in when the screen has closed.
    LoadingView::singleton()->dismiss();
    if (!self)
        co_return;
    m_busy = false;
    emit busyChanged();

    UserModel *user = SharedModels::instance().userModel;
    // Any other result is a failure text, and signIn() has already shown its toast if the screen
    // was alive.
    if (result != QLatin1String(kOk) || !user)
        co_return;
    if (!user->isLogin()) {
        // The token's refresh runs in the background; wait for the store's word.
        try {
            co_await user->refreshData();
        } catch (const std::exception &e) {
            qCDebug(lcAccount).noquote() << "refreshData failed:" << e.what();
        }
        // isLogin() decides, whether or not the refresh raised.
        if (!self || !user->isLogin())
            co_return;
    }
    // Set before the devices are counted, so that activated() can close the screen even if the
    // count fails or the device list opens.
    m_signedInHere = true;

    qsizetype count = 0;
    try {
        count = (co_await DeviceService().deviceList()).size();
    } catch (const std::exception &e) {
        // Signed in all the same; the screen stays open and says nothing.
        qCDebug(lcAccount).noquote() << "device list after sign-in failed:" << e.what();
        co_return;
    }
    if (!self)
        co_return;
    co_await SharedPreferencesUtil::getInstance().setInt(QStringLiteral("QEL_NUM_DEVICES"), count);
    qCDebug(lcAccount).noquote() << "----------------------devices:" << count;
    if (!self)
        co_return;
    // With 4 devices the screen closes; with 5 the device list opens over it, and activated()
    // closes it on return.
    if (count < kDeviceLimit)
        emit closeRequested();
    else
        NavigatorUtil::instance()->goMyDevice();
}

QCoro::Task<QString> LoginPageModel::signIn()
{
    QPointer<LoginPageModel> self(this);
    try {
        // signIn() takes both texts by value, so they stay valid if this screen is destroyed
        // during the wait.
        const QVariantMap answer = co_await LoginModel().signIn(
            SharedModels::instance().userModel, m_username, m_password);
        if (HttpUtil::isSuccess(answer))
            co_return QString::fromLatin1(kOk);
        const QVariant msg = answer.value(QStringLiteral("msg"));
        if (msg.typeId() != QMetaType::QString || msg.toString().isEmpty())
            throw RecordError("the refusal carries no \"msg\" text");
        // The toast needs a living screen, but the text is returned either way.
        if (self)
            AppTool::showTopToast(msg.toString(), true);
        co_return msg.toString();
    } catch (const std::exception &e) {
        qCDebug(lcAccount).noquote() << "sign-in failed:" << e.what();
    }
    if (self)
        AppTool::showTopToast(QStringLiteral("[网络错误]登录失败"), true);
    co_return QStringLiteral("登陆失败，请重试");
}

void LoginPageModel::back()
{
    UserModel *user = SharedModels::instance().userModel;
    // A sign-in that is still running finishes on its own; what it leaves is judged then.
    if (user && !m_busy && user->isLogin()
        && (!user->userInfo() || user->userInfo()->email.isEmpty()))
        user->logout();
    emit closeRequested();
}

void LoginPageModel::goRegister()
{
    emit closeRequested();
    NavigatorUtil::instance()->goRegister();
}

void LoginPageModel::goResetPass()
{
    NavigatorUtil::instance()->goResetPass();
}

void LoginPageModel::activated()
{
    const UserModel *user = SharedModels::instance().userModel;
    if (m_signedInHere && user && user->isLogin())
        emit closeRequested();
}
