#pragma once

#include "account/user_entity.h"

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

// The shared sign-in state: signed in exactly when a non-empty session token is stored, and the
// signed-in user's record. Every change ends in a refresh from the preference store, which
// notifies listeners through changed(). Several refreshes may overlap; each reads the store at
// its own time and the last one to notify wins.
class UserModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isLogin READ isLogin NOTIFY changed)
    Q_PROPERTY(bool hasUserInfo READ hasUserInfo NOTIFY changed)
    // The record's map (the keys of UserEntity::toMap); empty when there is no record.
    Q_PROPERTY(QVariantMap userInfo READ userInfoMap NOTIFY changed)
public:
    explicit UserModel(QObject *parent = nullptr);

    bool isLogin() const { return m_isLogin; }
    const std::optional<UserEntity> &userInfo() const { return m_userInfo; }
    bool hasUserInfo() const { return m_userInfo.has_value(); }
    QVariantMap userInfoMap() const { return m_userInfo ? m_userInfo->toMap() : QVariantMap(); }

    // Rebuilds the state from QEL_TOKEN and QEL_USER_INFO, notifies, then writes
    // QEL_PRIVATE_STATE = true (unless this process has no agreement to record, below). A stored record that is not a JSON object, or one with a member
    // of the wrong type, fails the refresh before anything changes or is notified.
    QCoro::Task<> refreshData();
    // Stores the token, then starts a refresh without waiting for it.
    QCoro::Task<> setToken(QString token);
    // Takes the record at once; then, without the caller waiting, stores its map under
    // QEL_USER_INFO and refreshes after that write.
    QCoro::Task<> setUserInfo(std::optional<UserEntity> info);
    // Signs out without the caller waiting (signOut below).
    Q_INVOKABLE void logout();
    // Every sign-out: first the guard (the tunnel goes down), then the preference store is
    // emptied but for what describes the machine (the desktop proxy setting to put back), then
    // a refresh. Nothing is sent to the backend. False when the guard refused (the tunnel did
    // not go down; nothing was forgotten) or the store could not be emptied on disk.
    QCoro::Task<bool> signOut();
    // What must happen before any sign-out: the owner of the tunnel takes it down. True when it
    // is down.
    void setSignOutGuard(std::function<QCoro::Task<bool>()> guard) { m_signOutGuard = std::move(guard); }
    // Takes back a session that was being made: stores an empty token and no user record, and
    // waits for the refresh. Unlike logout it leaves the rest of the store alone.
    QCoro::Task<> dropSession();

    // Whether a refresh records the privacy agreement. The window refreshes only after the user
    // agreed (its privacy screen comes first), so it does by default; qel-cli turns it off until
    // the user has agreed there or the store already holds an agreement.
    void setRecordsPrivacyAgreement(bool records) { m_recordsPrivacyAgreement = records; }
    bool recordsPrivacyAgreement() const { return m_recordsPrivacyAgreement; }

    // The sign-in guards test only the signed-in state; the navigation acts on the answer.
    bool checkHasLogin() const { return m_isLogin; }
    bool forUserCerter() const { return m_isLogin; }
    bool forPlan() const { return m_isLogin; }

signals:
    void changed();

private:
    // Background starts: each ends on its own, logs a failure instead of raising it, and stops
    // touching the model once it is gone.
    void startRefresh();
    QCoro::Task<> refreshInBackground();
    QCoro::Task<> storeUserInfoThenRefresh(std::optional<UserEntity> info);

    bool m_isLogin = false;
    bool m_recordsPrivacyAgreement = true;
    std::function<QCoro::Task<bool>()> m_signOutGuard;
    std::optional<UserEntity> m_userInfo;
};
