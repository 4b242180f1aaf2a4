#pragma once

#include "devices/my_device_entity.h"

#include <QObject>
#include <QStringList>
#include <optional>

#include <qcoro/qcorotask.h>

class AppModel;
class CodeFormModel;
class MyIpModel;
class ProxyService;
class ServerModel;
class UserModel;

// qel-cli: the client's models driven from a terminal, on the same profile as the app.
class CliApp : public QObject
{
    Q_OBJECT
public:
    explicit CliApp(QObject *parent = nullptr);
    // Stops both core instances and waits for their threads: the exit sequence.
    ~CliApp() override;

    struct Options
    {
        bool verbose = false;       // the proxy core's own lines too
        bool acceptPrivacy = false; // the user agrees to the terms and the privacy policy
    };
    void setOptions(Options options);

    // Runs one command; resolves to the process exit status.
    QCoro::Task<int> run(QStringList args);

    // SIGINT or SIGTERM. A connected "connect" disconnects and ends; any other wait (the
    // keyring, the network, a connect under way) ends the command at once with 128 + signal,
    // the cores stopped by the destructor. A second signal, or a disconnect that stalls, ends
    // it as well.
    void interrupt(int signal);

signals:
    void interrupted();

private:
    QCoro::Task<int> login(QString email);
    QCoro::Task<int> registerAccount(QString email);
    QCoro::Task<int> resetPassword(QString email);
    // Asks for the e-mail code through the form's own flow; true when it was sent.
    QCoro::Task<bool> sendCode(CodeFormModel &form, QString email);
    QCoro::Task<int> status();
    QCoro::Task<int> nodes();
    QCoro::Task<int> select(QString index);
    QCoro::Task<int> mode(QString mode);
    QCoro::Task<int> region();
    QCoro::Task<int> connect();
    QCoro::Task<int> configText();
    // rules | rules add VALUE direct|proxy [--keyword] | rules remove INDEX
    QCoro::Task<int> rules(QStringList args);
    QCoro::Task<int> connections();
    QCoro::Task<int> devices();
    QCoro::Task<int> unbind(QString index);
    // update-check [--download DIR] and feedback TYPE_INDEX TEXT [IMAGE...] (cli_updates.cpp).
    QCoro::Task<int> updateCheck(QStringList args);
    QCoro::Task<int> feedback(QStringList args);
    // The account's devices, with QEL_NUM_DEVICES kept; none (after a message) on failure.
    QCoro::Task<std::optional<QList<MyDeviceEntity>>> deviceList();
    QCoro::Task<int> plans();
    QCoro::Task<int> coupons();
    QCoro::Task<int> buy(QStringList args);
    QCoro::Task<int> orderStatus(QString orderNo);
    QCoro::Task<int> orders();
    QCoro::Task<int> cancel(QString orderNo);
    // Signed in, then the start-up steps; false (after a message) when signed out.
    QCoro::Task<bool> ensureSignedIn();
    QCoro::Task<bool> ensureNodes();
    QCoro::Task<> startUp();
    // The relay, when this machine counts as inside mainland China (the only case the API
    // client uses it): a live one of another Qel process on this profile, else our own.
    QCoro::Task<> relayIfUsed();
    // A command that talks to the service runs only after the user agreed to the terms and the
    // privacy policy: stored earlier (the window's privacy screen, an earlier run), given with
    // --accept-privacy, or asked for once on a terminal. False (after a message) when not.
    QCoro::Task<bool> ensurePrivacyAgreed(bool stored);
    void printStatus(bool force);

    UserModel *m_user;
    ServerModel *m_servers;
    MyIpModel *m_myIp;
    ProxyService *m_relay;
    AppModel *m_app;
    QString m_lastStatus;
    Options m_options;
    bool m_interrupted = false;
    bool m_disconnectsOnInterrupt = false;
};
