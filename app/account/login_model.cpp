#include "login_model.h"

#include "account/user_model.h"
#include "backend/logging.h"
#include "backend/record_reader.h"

#include <QPointer>
#include <QRegularExpression>

bool LoginModel::isEmailValid(const QString &email)
{
    // "\\z" where the pattern's "$" stands: "$" would also match before a final line break.
    // Unicode properties so that every kind of blank (an ideographic space too) counts.
    static const QRegularExpression re(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+\\z"),
                                       QRegularExpression::UseUnicodePropertiesOption);
    return !email.isEmpty() && re.match(email).hasMatch();
}

bool LoginModel::isPasswordValid(const QString &password)
{
    // Characters, not UTF-16 units: a character outside the BMP counts once.
    return password.toUcs4().size() >= 6;
}

QCoro::Task<QVariant> LoginModel::login(QString username, QString password) const
{
    return m_userService.login(
        {{QStringLiteral("username"), username}, {QStringLiteral("password"), password}});
}

QCoro::Task<QVariantMap> LoginModel::signIn(UserModel *userModel, QString username,
                                            QString password) const
{
    QPointer<UserModel> model(userModel);
    // The caller may drop this object while the flow waits; the service is stateless.
    const UserService service;
    qCDebug(lcAccount).noquote() << "------------------------登录调用开始";
    const QVariantMap envelope = HttpUtil::asMap(co_await login(username, password));
    qCDebug(lcAccount).noquote() << "------------------------登录调用结束";
    if (!HttpUtil::isSuccess(envelope))
        co_return envelope;

    const QVariant data = envelope.value(QStringLiteral("data"));
    if (data.typeId() != QMetaType::QVariantMap)
        throw RecordError("the login answer carries no \"data\" object");
    const QVariant token = data.toMap().value(QStringLiteral("access_token"));
    if (token.typeId() != QMetaType::QString || token.toString().isEmpty())
        throw RecordError("the login answer carries no \"access_token\" text");
    if (!model)
        co_return envelope;
    co_await model->setToken(token.toString());

    std::exception_ptr failure;
    try {
        qCDebug(lcAccount).noquote() << "------------------------获取用户数据";
        const UserEntity record = co_await service.getUserInfo();
        qCDebug(lcAccount).noquote() << "------------------------获取用户数据结束";
        if (!model)
            co_return envelope;
        co_await model->setUserInfo(record);
        qCDebug(lcAccount).noquote() << "------------------------数据已保存";
        co_return envelope;
    } catch (...) {
        failure = std::current_exception();
    }
    // The token is stored but the sign-in failed: take it back, so the failure toast is true.
    if (model)
        co_await model->dropSession();
    std::rethrow_exception(failure);
}
