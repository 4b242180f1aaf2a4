#pragma once

#include "tunnel/status_text.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "screens/home_upgrade.h"

// The home view: the connect button and its flow, the status label with the running connection
// time, and the background work that fills in what the client still lacks. QML only binds to it.
class HomeWidget : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(HomeWidgetModel)
    Q_PROPERTY(QString statusLabel READ statusLabel NOTIFY statusChanged)
    Q_PROPERTY(QString elapsedText READ elapsedText NOTIFY statusChanged)
    // The tunnel's current up/down rate while connected; empty otherwise.
    Q_PROPERTY(QString trafficText READ trafficText NOTIFY statusChanged)
    Q_PROPERTY(QString modeLabel READ modeLabel NOTIFY modeLabelChanged)
    Q_PROPERTY(bool agreeState READ agreeState NOTIFY agreeStateChanged)
    Q_PROPERTY(bool noticeShown READ noticeShown NOTIFY noticeShownChanged)
    // "assets/stopvpn.png" look while connected or busy.
    Q_PROPERTY(bool stopLook READ stopLook NOTIFY stopLookChanged)
    // The update check, its dialogs and the download line.
    Q_PROPERTY(HomeUpgrade *upgrade READ upgrade CONSTANT)
public:
    static constexpr int kCheckPeriodMs = 3000;
    static constexpr int kStatusPeriodMs = 1000;

    explicit HomeWidget(QObject *parent = nullptr);
    ~HomeWidget() override;

    QString statusLabel() const { return m_statusLabel; }
    QString elapsedText() const { return m_elapsedText; }
    QString trafficText() const { return m_trafficText; }
    QString modeLabel() const { return m_modeLabel; }
    bool agreeState() const { return m_agreeState; }
    bool noticeShown() const { return m_noticeShown; }
    bool stopLook() const;
    bool relayCheckRunning() const { return m_relayCheckRunning; }
    HomeUpgrade *upgrade() const { return m_upgrade; }

    // The view's start: resets the connection-test switch, reads the mode, starts both timers.
    Q_INVOKABLE void start();
    QCoro::Task<> startSteps();

    // A click on the connect button.
    Q_INVOKABLE void connectClicked();
    QCoro::Task<> connectFlow();

    // "同意并继续" on the data-use notice.
    Q_INVOKABLE void agreeAndContinue();
    QCoro::Task<> agreeFlow();
    // A click outside the notice: closes it, nothing else.
    Q_INVOKABLE void dismissNotice();
    Q_INVOKABLE void openPrivacyPolicy();

    // The timers' bodies; the timers call them, tests may too.
    void checkTick();
    void statusTick();

    // What the view does with a connect result code: a toast, or for 34 a sign-out and the
    // login screen. Only while the view is still shown (the caller's guard).
    static void reactToCode(int code);

signals:
    void statusChanged();
    void modeLabelChanged();
    void agreeStateChanged();
    void noticeShownChanged();
    void stopLookChanged();

private:
    QCoro::Task<> toggleAndReact();
    QCoro::Task<> refreshUserRecord();
    QCoro::Task<> relayCheck();
    // One look at the controller; `tick` (the timer's) also advances the busy rows' blink.
    QCoro::Task<> statusTickAsync(bool tick);
    void enforcePlanEnd();
    void setNoticeShown(bool shown);
    void setStatus(const QString &label, const QString &elapsed, const QString &traffic = QString());
    void startUpdateCheck();

    QString m_statusLabel = QStringLiteral("未连接");
    QString m_elapsedText = QStringLiteral("00:00:00");
    QString m_trafficText;
    QString m_modeLabel = StatusText::modeLabel(false);
    bool m_blink = false;
    bool m_relayCheckRunning = false;
    bool m_agreeState = false;
    bool m_noticeShown = false;
    bool m_userRefreshRunning = false;
    bool m_started = false;
    HomeUpgrade *m_upgrade;
    QTimer m_checkTimer;
    QTimer m_statusTimer;
};
