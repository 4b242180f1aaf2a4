/*
 * Runs the life of the one window, from dressing it to the ordered shutdown. The first screen
 * waits on two events, a rendered frame and the stored privacy answer, and is announced when the
 * later one arrives. Closing is steered by a flag: on, a close request hides the window to the
 * tray; off, it starts the exit sequence. Once exiting begins, opening, closing and tray set-up
 * turn into no-ops, so late timers and clicks cannot undo the teardown. The start screen's hooks
 * rely on being called in order: models first, then relay and session.
 */
#include "my_app.h"

#include "application.h"
#include "backend/app_settings.h"
#include "backend/logging.h"
#include "backend/shared_preferences_util.h"
#include "routers.h"
#include "shell_services.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QJSEngine>
#include <QMenu>
#include <QQmlEngine>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <chrono>

using namespace std::chrono_literals;

namespace {
// Both names are the stored form: with the second one changed, an earlier agreement is no longer
// found and the privacy screen comes back.
const QString kBestUrlKey = QStringLiteral("QEL_BEST_URL");
const QString kPrivateStateKey = QStringLiteral("QEL_PRIVATE_STATE");
} // namespace

MyApp *MyApp::instance()
{
    static MyApp *self = new MyApp();
    return self;
}

MyApp *MyApp::create(QQmlEngine *, QJSEngine *)
{
    MyApp *self = instance();
    // QML and C++ share this object, so an engine that goes away must not delete it.
    QJSEngine::setObjectOwnership(self, QJSEngine::CppOwnership);
    return self;
}

MyApp::MyApp(QObject *parent) : QObject(parent)
{
    m_router = new Router(this);
    Routers::configureRoutes(*m_router);
    Application::setRouter(m_router);
}

MyApp::~MyApp() = default;

void MyApp::setPreventClose(bool on)
{
    if (m_preventClose == on)
        return;
    m_preventClose = on;
    emit preventCloseChanged();
}

void MyApp::attachWindow(QQuickWindow *window)
{
    // A second window is ignored while the first one lives; the QPointer clears itself when that
    // window is deleted.
    if (!window || m_window)
        return;
    m_window = window;

    const Qt::WindowStates states = window->windowStates();
    if (states & (Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized))
        window->setWindowStates(Qt::WindowNoState);
    const QSize size(kWindowWidth, kWindowHeight);
    // Equal minimum and maximum sizes keep the user from resizing it.
    window->setMinimumSize(size);
    window->setMaximumSize(size);
    window->resize(size);
    // A normal title bar with minimise and close, without maximise.
    window->setFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                     | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    window->setColor(Qt::transparent);

    // Null when the pointer lies on no known screen; the primary screen can be null too, hence the
    // second check.
    QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        window->setScreen(screen);
        const QRect area = screen->availableGeometry();
        // An available area of 1920x1040 at (0, 0) gives x = (1920 - 420) / 2 = 750 and y = (1040
        // - 700) / 2 = 170. Adding the area's origin keeps this right on a second screen.
        window->setPosition(area.x() + (area.width() - kWindowWidth) / 2,
                            area.y() + (area.height() - kWindowHeight) / 2);
    }
    if (m_startHidden) {
        // As after the close button: hidden in the tray, the flag off until "打开".
        qCInfo(lcShell) << "started at login: the window stays in the tray";
        // A hidden window gives no frame to wait for, so the tray is set up on the next turn of
        // the event loop.
        QTimer::singleShot(0, this, &MyApp::setUpTray);
        return;
    }
    window->show();
    window->requestActivate();

    setPreventClose(true);
    // The tray icon (its picture, its menu, the question to the desktop's tray service) comes
    // after the first frame; a window that shows no frame soon gets it all the same.
    connect(window, &QQuickWindow::frameSwapped, this, &MyApp::setUpTray,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
    QTimer::singleShot(kTrayLatestMs, this, &MyApp::setUpTray);
}

void MyApp::setUpTray()
{
    // The frame and the timer both lead here, so the second call finds the tray made. The exit
    // check stops a late timer from bringing the icon back.
    if (m_tray || m_exiting)
        return;
    m_tray = std::make_unique<QSystemTrayIcon>();
    m_tray->setIcon(QIcon(QStringLiteral(":/qt/qml/Qel/assets/app_icon.ico")));
    m_tray->setToolTip(QStringLiteral("Qel"));
    m_trayMenu = std::make_unique<QMenu>();
    m_trayMenu->setTitle(QStringLiteral("Qel"));
    QAction *open = m_trayMenu->addAction(QStringLiteral("打开"));
    open->setObjectName(QStringLiteral("open"));
    QAction *exit = m_trayMenu->addAction(QStringLiteral("退出"));
    exit->setObjectName(QStringLiteral("exit"));
    connect(open, &QAction::triggered, this, &MyApp::openWindow);
    connect(exit, &QAction::triggered, this, &MyApp::exitApp);
    // The tray icon does not own its menu; m_trayMenu keeps it alive.
    m_tray->setContextMenu(m_trayMenu.get());
    connect(m_tray.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger)
                    openWindow();
            });
    if (QSystemTrayIcon::isSystemTrayAvailable())
        m_tray->show();
}

QCoro::Task<bool> MyApp::_checkPrivacyPolicy()
{
    SharedPreferencesUtil &prefs = SharedPreferencesUtil::getInstance();
    QString best = (co_await prefs.getString(kBestUrlKey)).value_or(QString());
    Application::services().setBaseUrl(best);
    if (best.isEmpty()) {
        best = AppSettings::instance().mainlandBaseUrl;
        // In use before it is written, so a failing write still leaves this run with an address.
        Application::services().setBaseUrl(best);
        co_await prefs.setString(kBestUrlKey, best);
    }
    co_return (co_await prefs.getBool(kPrivateStateKey)).value_or(false);
}

QCoro::Task<bool> MyApp::choiceOrFalse()
{
    try {
        co_return co_await _checkPrivacyPolicy();
    } catch (const std::exception &e) {
        qCDebug(lcShell).noquote() << "first-screen choice failed:" << e.what();
    }
    co_return false;
}

void MyApp::chooseFirstScreen()
{
    // The window's first frame (its spinner) goes out before the first screen is built, which
    // takes longer than everything before it; a window that shows no frame soon gets its screen
    // all the same.
    m_firstChoice.reset();
    // Without a window there is no frame to wait for, and the answer alone decides.
    m_firstFrameSeen = !m_window;
    if (m_window) {
        connect(m_window, &QQuickWindow::frameSwapped, this, [this] { firstFrameSeen(); },
                Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
        QTimer::singleShot(kFirstScreenLatestMs, this, [this] { firstFrameSeen(); });
    }
    QCoro::connect(choiceOrFalse(), this, [this](bool agreed) {
        m_firstChoice = agreed;
        emitFirstScreenWhenReady();
    });
}

void MyApp::firstFrameSeen()
{
    if (m_firstFrameSeen)
        return;
    m_firstFrameSeen = true;
    emitFirstScreenWhenReady();
}

// Called once per event. With the answer at 40 ms and the frame at 120 ms, the first call returns
// at the check and the second emits.
void MyApp::emitFirstScreenWhenReady()
{
    if (!m_firstFrameSeen || !m_firstChoice)
        return;
    const bool agreed = *m_firstChoice;
    // Emptied so that a further call cannot announce the same choice twice.
    m_firstChoice.reset();
    // Nothing runs before the agreement: a start at login shows the privacy screen.
    if (!agreed && m_startHidden && m_window && !m_window->isVisible()) {
        qCInfo(lcShell) << "started at login without the privacy agreement: the window is shown";
        openWindow();
    }
    emit firstScreenChosen(agreed);
}

void MyApp::handleCloseRequest()
{
    qCDebug(lcShell) << "CLOSE...";
    if (m_exiting)
        return;
    if (m_preventClose) {
        // Stays off while hidden: another close request before openWindow() ends the program.
        setPreventClose(false);
        if (m_window)
            m_window->hide();
        return;
    }
    exitApp();
}

void MyApp::openWindow()
{
    if (m_exiting)
        return;
    setPreventClose(true);
    if (m_window) {
        m_window->show();
        m_window->raise();
        m_window->requestActivate();
    }
}

void MyApp::refuseAndExit()
{
    // Must come before close(), or the request would only hide the window.
    setPreventClose(false);
    if (m_window)
        m_window->close(); // the window hands the request to handleCloseRequest()
    else
        handleCloseRequest();
}

void MyApp::exitApp()
{
    QCoro::connect(exitSequence(), this, [] {});
}

QCoro::Task<> MyApp::exitSequence()
{
    if (m_exiting)
        co_return;
    // Set before the first co_await, so a second call made while the cores are stopping returns at
    // once.
    m_exiting = true;
    emit exitingChanged();
    ShellServices &services = Application::services();
    // A core that fails to stop must not keep the program from ending.
    try {
        co_await services.stopTunnelCore();
    } catch (const std::exception &e) {
        qCDebug(lcShell).noquote() << "stopping the tunnel core failed:" << e.what();
    }
    // Has its own try, so a tunnel that fails to stop does not leave the relay running.
    try {
        co_await services.stopRelayCore();
    } catch (const std::exception &e) {
        qCDebug(lcShell).noquote() << "stopping the relay core failed:" << e.what();
    }
    qCDebug(lcShell) << "程序运行结束..";
    // An upper bound shared by both cores in AppServices: if the tunnel takes 400 ms, the relay
    // gets the remaining 600.
    co_await services.waitForCoresEnded(1000);
    if (m_tray)
        m_tray->hide();
    // The icon goes before the menu it points to.
    m_tray.reset();
    m_trayMenu.reset();
    if (m_window) {
        m_window->hide();
        m_window->destroy();
    }
    // Set before the signal, so its receivers already see hasExited() as true.
    m_exited = true;
    emit exited();
    if (m_quitOnExit)
        QCoreApplication::exit(0);
}

void MyApp::startScreenCreated(QObject *owner)
{
    if (m_modelsCreated)
        return;
    m_modelsCreated = true;
    // With no owner there is no engine either, and AppServices then skips the QML context
    // properties.
    Application::services().createSharedModels(owner ? qmlEngine(owner) : nullptr,
                                                owner ? owner : this);
}

void MyApp::startScreenShown()
{
    if (m_relayStarted)
        return;
    // Spent even if the models do not exist yet, when startRelay() does nothing;
    // startScreenCreated() has to come first.
    m_relayStarted = true;
    Application::services().startRelay();
}

void MyApp::startScreenResolved()
{
    if (m_sessionRefreshed)
        return;
    m_sessionRefreshed = true;
    // Keep this lambda free of captures: it is destroyed when the method returns, while its
    // coroutine may still be suspended.
    auto refresh = []() -> QCoro::Task<> {
        try {
            co_await Application::services().refreshSession();
        } catch (const std::exception &e) {
            qCDebug(lcShell).noquote() << "session refresh failed:" << e.what();
        }
    };
    QCoro::connect(refresh(), this, [] {});
}
