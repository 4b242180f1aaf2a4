#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

// The login screen: e-mail and password, the privacy notice before the first attempt of each
// visit, the sign-in, and the device count after it (5 or more devices open the device list so
// that the user can unbind one).
class LoginPageModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool privacyShown READ privacyShown NOTIFY privacyShownChanged)
    Q_PROPERTY(bool agreeState READ agreeState NOTIFY privacyShownChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
public:
    // The sign-in's answer when it went through.
    static constexpr const char *kOk = "OK";
    // Devices from which the device list opens after a sign-in.
    static constexpr int kDeviceLimit = 5;

    explicit LoginPageModel(QObject *parent = nullptr);

    bool privacyShown() const { return m_privacyShown; }
    bool agreeState() const { return m_agreeState; }
    bool busy() const { return m_busy; }

    // "登录".
    Q_INVOKABLE void login(const QString &email, const QString &password);
    QCoro::Task<> loginFlow(QString email, QString password);
    // "同意并继续" on the privacy sheet: signs in with the fields taken at the press.
    Q_INVOKABLE void agreeAndContinue();
    QCoro::Task<> agreeFlow();
    // The sheet closed any other way.
    Q_INVOKABLE void dismissPrivacy();

    // The back arrow: closes the screen. Only a half-made session (a token without a user
    // record) is signed out; a signed-out user's store and a finished sign-in stay as they are.
    Q_INVOKABLE void back();
    // "立即注册" closes this screen and opens the registration; "忘记密码" opens the reset screen
    // on top of this one.
    Q_INVOKABLE void goRegister();
    Q_INVOKABLE void goResetPass();
    // The screen is on top again (back from the device list): once signed in here, it closes.
    Q_INVOKABLE void activated();

    // Gives "OK" or the text of the failure; shows the failure's toast while the screen lives.
    QCoro::Task<QString> signIn();

signals:
    void privacyShownChanged();
    void busyChanged();
    void closeRequested();

private:
    QCoro::Task<> signInAndCount();
    void setPrivacyShown(bool shown);

    QString m_username;
    QString m_password;
    bool m_agreeState = false;
    bool m_privacyShown = false;
    bool m_busy = false;
    bool m_signedInHere = false;
};
