#pragma once

#include "fenwor_ffi/config.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

class CoreWorker;
class ProxyService;
struct ServerEntity;

// Connect result codes of togglePowerButton, shown by the screens as messages.
namespace ConnectResult {
constexpr int Ok = 0;
constexpr int Busy = 1;
constexpr int NoNode = 2;
constexpr int ConnectFailed = 4;
constexpr int CoreFailed = 9;
constexpr int NetTestFailed = 10;
constexpr int NodeRefused = 31;
constexpr int NodeRefused10504 = 32;
constexpr int NodeRefused10502 = 33;
constexpr int LoginInvalid = 34;
// The user-facing message of a code; empty for codes that show none.
QString message(int code);
} // namespace ConnectResult

// Owns the user's tunnel: connects with the selected node through core instance 666, or
// disconnects and gives the relay back its place. One toggle runs at a time.
class AppModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool status READ status NOTIFY changed)
    Q_PROPERTY(bool shownStatus READ shownStatus NOTIFY changed)
    Q_PROPERTY(bool isCollecting READ isCollecting NOTIFY changed)
    Q_PROPERTY(QString ipcn READ ipcn NOTIFY changed)
public:
    explicit AppModel(ProxyService *relay, QObject *parent = nullptr);

    bool status() const { return m_status; }
    bool shownStatus() const { return m_shownStatus; }
    bool isCollecting() const { return m_isCollecting; }
    QString ipcn() const { return m_ipcn; }
    const Config &config() const { return m_config; }

    // Connects when the tunnel is down, disconnects when it is up; returns a ConnectResult code.
    QCoro::Task<int> togglePowerButton();
    // 0 when a page comes back through the tunnel's SOCKS5 port, else 10.
    QCoro::Task<int> testNodeForDesk();
    // Outside a toggle, makes the shown status the real one (no notification).
    Q_INVOKABLE void getStatus();
    Q_INVOKABLE void setConfigProxies();
    // Stops the tunnel's core instance without the disconnect sequence (exit sequence).
    void stopTunnelCore();
    // Builds the configuration a connect would start (asking the backend for the node) without
    // starting anything; returns a ConnectResult code. For qel-cli's config-text.
    QCoro::Task<int> buildConfigOnly();
    // The thread of the running tunnel instance, if any.
    CoreWorker *coreWorker() const;

signals:
    void changed();

private:
    QCoro::Task<int> connectSteps();
    // The connect steps up to the built configuration; a refusal code, or nothing when ready.
    QCoro::Task<std::optional<int>> prepareConnect(bool storeStartTime);
    QCoro::Task<std::optional<int>> fetchNode(const QString &nodeNo, ServerEntity *node);
    QCoro::Task<> buildConfig(const ServerEntity &node, bool storeStartTime);
    void endToggle();

    ProxyService *m_relay;
    bool m_status = false;
    bool m_shownStatus = false;
    bool m_isCollecting = false;
    QString m_ipcn;
    Config m_config;
    QPointer<CoreWorker> m_worker;
};
