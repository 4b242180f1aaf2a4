#pragma once

#include "account/code_form.h"
#include "backend/http_util.h"

#include <QString>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

// The registration screen: e-mail, code (business type 1), password and the optional number of an
// old account; the privacy notice before the first attempt of each visit; on success the new user
// is signed in at once and the screen closes. When that sign-in fails the user, now registered,
// is taken to the login screen.
class RegisterPageModel : public CodeFormModel
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool privacyShown READ privacyShown NOTIFY privacyShownChanged)
    Q_PROPERTY(bool agreeState READ agreeState NOTIFY privacyShownChanged)
public:
    explicit RegisterPageModel(QObject *parent = nullptr);

    bool privacyShown() const { return m_privacyShown; }
    bool agreeState() const { return m_agreeState; }

    // "注册".
    Q_INVOKABLE void submit(const QString &email, const QString &code, const QString &password,
                            const QString &oldAccount);
    QCoro::Task<> submitFlow(QString email, QString code, QString password, QString oldAccount);
    Q_INVOKABLE void agreeAndContinue();
    QCoro::Task<> agreeFlow();
    Q_INVOKABLE void dismissPrivacy();
    // "立即登录": closes this screen and opens the login screen.
    Q_INVOKABLE void goLogin();

signals:
    void privacyShownChanged();

private:
    QCoro::Task<> registerAndSignIn();
    // Outside the coroutine: g++ 12 cannot place an initializer list in a coroutine frame.
    HttpParams registerParams() const;
    void setPrivacyShown(bool shown);

    QString m_username;
    QString m_password;
    QString m_vcode;
    QString m_vdqAccount;
    bool m_agreeState = false;
    bool m_privacyShown = false;
    bool m_busy = false;
};
