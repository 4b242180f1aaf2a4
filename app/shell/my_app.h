#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QtQml/qqmlregistration.h>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QJSEngine;
class QMenu;
class QQmlEngine;
class QSystemTrayIcon;
class Router;

// The root of the UI: owns the route table, the window's fixed set-up, the tray icon, the
// prevent-close flag, the first-screen choice, the start screen's one-time steps and the exit
// sequence, the only way the program ends.
class MyApp : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool preventClose READ preventClose NOTIFY preventCloseChanged)
    Q_PROPERTY(bool exiting READ isExiting NOTIFY exitingChanged)
public:
    static constexpr int kWindowWidth = 420;
    // The latest the tray icon appears after the window is attached, frame or not.
    static constexpr int kTrayLatestMs = 1000;
    // The first screen waits for the window's first frame at most this long.
    static constexpr int kFirstScreenLatestMs = 300;
    static constexpr int kWindowHeight = 700;

    static MyApp *instance();
    static MyApp *create(QQmlEngine *, QJSEngine *);
    ~MyApp() override;

    // Main window: normalises its state, fixes its size and buttons, centres it on the screen
    // that holds the pointer, shows and focuses it, then sets up the tray icon.
    Q_INVOKABLE void attachWindow(QQuickWindow *window);
    QQuickWindow *window() const { return m_window; }
    QSystemTrayIcon *trayIcon() const { return m_tray.get(); }

    // Starts the first-screen choice; firstScreenChosen() carries the answer (a failure counts
    // as "not agreed").
    Q_INVOKABLE void chooseFirstScreen();
    // Makes the stored QEL_BEST_URL (or, when none is stored, the built-in mainland address,
    // which it then stores) the base address and yields QEL_PRIVATE_STATE. Raises when the
    // store cannot be read.
    QCoro::Task<bool> _checkPrivacyPolicy();

    // The window's close request: while the prevent-close flag is on, turns it off and hides the
    // window; otherwise runs the exit sequence.
    Q_INVOKABLE void handleCloseRequest();
    // Tray "打开" and left click: prevent-close flag on, window shown.
    Q_INVOKABLE void openWindow();
    // Tray "退出" and termination signals.
    Q_INVOKABLE void exitApp();
    // Privacy screen refusal: flag off, then a close request, which finds the flag off.
    Q_INVOKABLE void refuseAndExit();
    // Stops both cores, waits a second, removes the tray icon, then the window, then ends the
    // event loop with 0 (unless setQuitOnExit(false)). Runs once.
    QCoro::Task<> exitSequence();
    void setQuitOnExit(bool quit) { m_quitOnExit = quit; }
    // qel --autostart: the window is set up but not shown (it waits in the tray, as after its
    // close button), unless the privacy screen comes first, which needs the user.
    void setStartHidden(bool hidden) { m_startHidden = hidden; }
    bool startHidden() const { return m_startHidden; }

    // Start screen hooks, each acting once per run: created (shared models), first shown
    // (relay), dependencies resolved (session refresh).
    Q_INVOKABLE void startScreenCreated(QObject *owner);
    Q_INVOKABLE void startScreenShown();
    Q_INVOKABLE void startScreenResolved();

    bool preventClose() const { return m_preventClose; }
    bool isExiting() const { return m_exiting; }
    // The exit sequence has run to its end (exited() was sent).
    bool hasExited() const { return m_exited; }
    Router *router() const { return m_router; }

signals:
    void firstScreenChosen(bool agreed);
    void preventCloseChanged();
    void exitingChanged();
    // The exit sequence has removed the tray icon and the window.
    void exited();

private:
    explicit MyApp(QObject *parent = nullptr);
    void setPreventClose(bool on);
    void setUpTray();
    void firstFrameSeen();
    void emitFirstScreenWhenReady();
    QCoro::Task<bool> choiceOrFalse();

    Router *m_router = nullptr;
    QPointer<QQuickWindow> m_window;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    std::unique_ptr<QMenu> m_trayMenu;
    bool m_preventClose = false;
    bool m_exited = false;
    bool m_exiting = false;
    bool m_quitOnExit = true;
    bool m_startHidden = false;
    bool m_modelsCreated = false;
    bool m_relayStarted = false;
    bool m_sessionRefreshed = false;
    bool m_firstFrameSeen = false;
    std::optional<bool> m_firstChoice;
};
