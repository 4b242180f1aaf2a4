#include "user_model.h"

#include "backend/logging.h"
#include "backend/shared_preferences_util.h"

#include <QPointer>
#include <exception>

namespace {

const QString kToken = QStringLiteral("QEL_TOKEN");
const QString kAuthData = QStringLiteral("QEL_AUTH_DATA");
const QString kUserInfo = QStringLiteral("QEL_USER_INFO");
const QString kPrivateState = QStringLiteral("QEL_PRIVATE_STATE");

// Whether a secret is there, for a log line that must not show it.
const char *presence(const std::optional<QString> &value)
{
    if (!value)
        return "(absent)";
    return value->isEmpty() ? "(empty)" : "(set)";
}

} // namespace

UserModel::UserModel(QObject *parent) : QObject(parent) {}

QCoro::Task<> UserModel::refreshData()
{
    QPointer<UserModel> self(this);
    SharedPreferencesUtil &store = SharedPreferencesUtil::getInstance();
    qCDebug(lcAccount).noquote() << "refreshData";
    const std::optional<QString> token = co_await store.getString(kToken);
    qCDebug(lcAccount).noquote() << "token:" << presence(token);
    const std::optional<QString> authData = co_await store.getString(kAuthData);
    qCDebug(lcAccount).noquote() << "authData:" << presence(authData);

    const bool signedIn = !token.value_or(QString()).isEmpty();
    std::optional<UserEntity> record;
    if (signedIn) {
        // An absent key reads as an empty map: the record's absent values.
        record = UserEntity::fromMap(co_await store.getMap(kUserInfo));
    }
    if (!self)
        co_return;
    m_isLogin = signedIn;
    m_userInfo = record;
    const bool recordsAgreement = m_recordsPrivacyAgreement; // a listener may end the model
    emit changed();

    if (recordsAgreement && !co_await store.setBool(kPrivateState, true))
        qCDebug(lcAccount).noquote() << "refreshData: QEL_PRIVATE_STATE could not be written";
}

QCoro::Task<> UserModel::setToken(QString token)
{
    QPointer<UserModel> self(this);
    // The store keeps the value for this run even when the file cannot be written.
    if (!co_await SharedPreferencesUtil::getInstance().setString(kToken, token))
        qCDebug(lcAccount).noquote() << "setToken: the session token could not be saved to disk";
    // The refresh must come after the write, since it takes the token from the store and not from
    // this call.
    if (self)
        startRefresh();
}

QCoro::Task<> UserModel::setUserInfo(std::optional<UserEntity> info)
{
    // Copied here because the same value is moved into the background write below.
    m_userInfo = info;
    emit changed();
    storeUserInfoThenRefresh(std::move(info));
    co_return;
}

void UserModel::logout()
{
    QCoro::connect(signOut(), this, [](bool) {});
}

QCoro::Task<> UserModel::dropSession()
{
    QPointer<UserModel> self(this);
    SharedPreferencesUtil &store = SharedPreferencesUtil::getInstance();
    try {
        // The token goes first: once it is empty the refresh reports signed out, even if writing
        // the record then throws.
        if (!co_await store.setString(kToken, QString()))
            qCDebug(lcAccount).noquote() << "dropSession: the session token could not be cleared on disk";
        if (!co_await store.setMap(kUserInfo, QVariantMap()))
            qCDebug(lcAccount).noquote() << "dropSession: QEL_USER_INFO could not be written";
    } catch (const std::exception &e) {
        qCDebug(lcAccount).noquote() << "dropSession failed:" << e.what();
    }
    if (self)
        co_await refreshInBackground();
}

void UserModel::startRefresh()
{
    // A QCoro task starts at once and runs on when its Task object is dropped, which is what makes
    // this a background start. Nobody would receive an exception, so refreshInBackground catches
    // it.
    refreshInBackground();
}

QCoro::Task<> UserModel::refreshInBackground()
{
    try {
        co_await refreshData();
    } catch (const std::exception &e) {
        qCDebug(lcAccount).noquote() << "refreshData failed:" << e.what();
    }
}

QCoro::Task<> UserModel::storeUserInfoThenRefresh(std::optional<UserEntity> info)
{
    QPointer<UserModel> self(this);
    try {
        const QVariantMap map = info ? info->toMap() : QVariantMap();
        if (!co_await SharedPreferencesUtil::getInstance().setMap(kUserInfo, map))
            qCDebug(lcAccount).noquote() << "setUserInfo: QEL_USER_INFO could not be written";
    } catch (const std::exception &e) {
        qCDebug(lcAccount).noquote() << "setUserInfo failed:" << e.what();
    }
    if (self)
        co_await refreshInBackground();
}

QCoro::Task<bool> UserModel::signOut()
{
    QPointer<UserModel> self(this);
    bool done = false;
    try {
        if (m_signOutGuard) {
            // A false answer returns with no refresh, as nothing changed. A guard that throws
            // skips clear() as well, but still reaches the refresh and reports false.
            const bool down = co_await m_signOutGuard();
            if (!down) {
                // Emptying the store under a running tunnel would leave it up for nobody.
                qCDebug(lcAccount).noquote() << "logout: the tunnel did not go down; still signed in";
                co_return false;
            }
        }
        done = co_await SharedPreferencesUtil::getInstance().clear();
        if (!done)
            qCDebug(lcAccount).noquote() << "logout: the preference store could not be emptied";
    } catch (const std::exception &e) {
        qCDebug(lcAccount).noquote() << "logout failed:" << e.what();
    }
    if (self)
        co_await refreshInBackground();
    co_return done;
}
