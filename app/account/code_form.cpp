/*
 * Asks the server to mail a verification code and turns the answer into a toast and a button
 * state, and holds the field checks and refusal toast that the derived screens use. sendCodeFlow()
 * takes the button through the countdown before it waits, so each later path on a living model
 * must end in start() or sendFailed().
 */
#include "code_form.h"

#include "account/login_model.h"
#include "account/user_service.h"
#include "backend/logging.h"
#include "shell/app_tool.h"
#include "shell/loading_view.h"

#include <QPointer>

namespace {

const QString kBadEmail = QStringLiteral("请输入正确邮箱");
const QString kCodeSent = QStringLiteral("验证码发送成功");
const QString kSendFailed = QStringLiteral("[网络错误]验证码发送失败");
const QString kUsername = QStringLiteral("username");
const QString kType = QStringLiteral("type");
const QString kCode = QStringLiteral("code");

// Built outside the coroutine: g++ 12 cannot place an initializer list in a coroutine frame.
HttpParams codeParams(const QString &email, int type)
{
    return {{kUsername, email}, {kType, QString::number(type)}};
}

} // namespace

CodeFormModel::CodeFormModel(int codeType, QObject *parent) : QObject(parent), m_codeType(codeType)
{
}

void CodeFormModel::sendCode(const QString &email)
{
    QCoro::connect(sendCodeFlow(email), this, [] {});
}

// The address comes by value: a reference could dangle once the coroutine is suspended.
QCoro::Task<> CodeFormModel::sendCodeFlow(QString email)
{
    // The model may be destroyed during the request while the coroutine goes on, so members are
    // used after the wait only once this pointer has been checked.
    QPointer<CodeFormModel> self(this);
    if (!LoginModel::isEmailValid(email)) {
        AppTool::showTopToast(kBadEmail, true);
        co_return;
    }
    // Only while no request and no countdown runs: a press in the countdown's first or last
    // second sends nothing either.
    if (!m_countdown.beginSend())
        co_return;
    LoadingView::singleton()->show();
    QVariant answer;
    bool failed = false;
    try {
        answer = co_await UserService().sendCode(codeParams(email, m_codeType));
        qCDebug(lcAccount).noquote() << "sendCode:" << HttpUtil::logText(answer);
    } catch (const std::exception &e) {
        qCDebug(lcAccount).noquote() << "sendCode failed:" << e.what();
        failed = true;
    }
    if (!self) {
        // The loading view is shared by the whole program and has to go even when this model is
        // gone.
        LoadingView::singleton()->dismiss();
        co_return;
    }
    const QVariant code = answer.toMap().value(kCode);
    const int codeType = code.typeId();
    const bool codeIsNumber = codeType == QMetaType::Int || codeType == QMetaType::LongLong
                              || codeType == QMetaType::Double;
    // Sent only when the answer says both: "code" 200 and "success" true.
    const bool sent = !failed && HttpUtil::isSuccess(answer) && codeIsNumber && code.toDouble() == 200;
    if (sent) {
        AppTool::showTopToast(kCodeSent, false);
        m_countdown.start();
    } else {
        m_countdown.sendFailed();
        // An exception or an answer that is no map has no "msg" to show. A map with "success" true
        // but "code" 500 goes to toastRefusal().
        if (failed || answer.typeId() != QMetaType::QVariantMap)
            AppTool::showTopToast(kSendFailed, true);
        else
            toastRefusal(answer, kSendFailed);
    }
    LoadingView::singleton()->dismiss();
}

bool CodeFormModel::checkFields(const QString &email, const QString &code, const QString &password)
{
    // The first check that fails ends the method, so one press gives at most one toast.
    if (!LoginModel::isEmailValid(email)) {
        AppTool::showTopToast(QStringLiteral("请输入正确邮箱"), true);
        return false;
    }
    if (code.isEmpty()) {
        AppTool::showTopToast(QStringLiteral("请输入验证码"), true);
        return false;
    }
    if (!LoginModel::isPasswordValid(password)) {
        AppTool::showTopToast(QStringLiteral("请输入6个以上字符的有效密码"), true);
        return false;
    }
    return true;
}

void CodeFormModel::toastRefusal(const QVariant &answer, const QString &fallback)
{
    const QVariant msg = answer.toMap().value(QStringLiteral("msg"));
    if (msg.typeId() == QMetaType::QString && !msg.toString().isEmpty())
        AppTool::showTopToast(msg.toString(), true);
    else
        AppTool::showTopToast(fallback, true);
}
