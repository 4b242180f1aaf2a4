#pragma once

#include "account/user_service.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

class UserModel;

// The login call of the login and registration screens, and the sign-in sequence they run after
// it. Holds no state of its own beyond its service.
class LoginModel
{
public:
    // The envelope of UserService::login for {"username", "password"}.
    QCoro::Task<QVariant> login(QString username, QString password) const;

    // login, then on "success": store the session token (userModel.setToken), fetch the user
    // record (UserService::getUserInfo) and hand it to userModel.setUserInfo. Returns the login
    // envelope, so a refused sign-in can show its "msg". Raises when a call fails or a member
    // is missing or of the wrong type; a failure after the token was stored takes the session
    // away again (UserModel::dropSession) before it raises, so a failed sign-in never leaves the
    // user signed in. Stops after the current step if the model goes away.
    QCoro::Task<QVariantMap> signIn(UserModel *userModel, QString username, QString password) const;

    const UserService &userService() const { return m_userService; }

    // The e-mail check of the account screens: non-empty and matching
    // ^[^\s@]+@[^\s@]+\.[^\s@]+$ as typed (no trimming).
    static bool isEmailValid(const QString &email);
    // The password rule: at least 6 characters, blanks included.
    static bool isPasswordValid(const QString &password);

private:
    UserService m_userService;
};
