#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

class AppModel;

// The user centre ("/userCenter"): who is signed in and until when, renewal or purchase, sign-out,
// and the grid of eight entries whose in-app links onJumpUrl turns into screens. Everything is
// read from the shared models at each change, so a sign-out or a new record shows at once.
class UserCenterModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool isLogin READ isLogin NOTIFY changed)
    Q_PROPERTY(QString email READ email NOTIFY changed)
    // "会员到期：<end>" or "还未加入会员", and the button beside it: "续期" or "购买".
    Q_PROPERTY(QString memberLine READ memberLine NOTIFY changed)
    Q_PROPERTY(QString memberAction READ memberAction NOTIFY changed)
    // The tunnel was up when the shared models last changed.
    Q_PROPERTY(bool connected READ connected NOTIFY changed)
    // {"title", "url", "icon"} in grid order.
    Q_PROPERTY(QVariantList entries READ entries CONSTANT)
    Q_PROPERTY(bool signInDialogOpen READ signInDialogOpen NOTIFY dialogsChanged)
    Q_PROPERTY(bool signOutDialogOpen READ signOutDialogOpen NOTIFY dialogsChanged)
    Q_PROPERTY(bool signingOut READ signingOut NOTIFY signingOutChanged)
public:
    explicit UserCenterModel(QObject *parent = nullptr);

    bool isLogin() const;
    QString email() const;
    QString memberLine() const;
    QString memberAction() const;
    bool connected() const { return m_connected; }
    QVariantList entries() const { return m_entries; }
    bool signInDialogOpen() const { return m_signInDialogOpen; }
    bool signOutDialogOpen() const { return m_signOutDialogOpen; }
    bool signingOut() const { return m_signingOut; }

    // The dispatcher of the grid's links; a link it does not know does nothing.
    Q_INVOKABLE void onJumpUrl(const QString &link);
    // The signed-out module, its "登录" and the sign-in dialog's "确定".
    Q_INVOKABLE void openLogin();
    // "续期" / "购买": the plan screen through the sign-in guard.
    Q_INVOKABLE void openPlan();
    // "退出": the sign-out dialog.
    Q_INVOKABLE void askSignOut();
    // The sign-out dialog's "确定": closes the dialog and signs out.
    Q_INVOKABLE void confirmSignOut();
    // "取消" of either dialog (and a click beside it).
    Q_INVOKABLE void closeDialogs();

    // Signs out with the tunnel down: waits for a running toggle, disconnects a tunnel that is
    // (or has just come) up and waits for that, and only then empties the store. When the tunnel
    // cannot be brought down the user stays signed in and an error toast says so.
    QCoro::Task<> onLogoutTapWithContext();

    // Waits until no toggle runs and the tunnel is down, disconnecting it as often as needed
    // (a bounded number of times). True when it ends down.
    static QCoro::Task<bool> bringTunnelDown(AppModel *app);

signals:
    void changed();
    void dialogsChanged();
    void signingOutChanged();

private:
    void resolve();
    void setDialogs(bool signIn, bool signOut);
    QCoro::Task<> openFreeUse();

    QVariantList m_entries;
    bool m_connected = false;
    bool m_signInDialogOpen = false;
    bool m_signOutDialogOpen = false;
    bool m_signingOut = false;
};
