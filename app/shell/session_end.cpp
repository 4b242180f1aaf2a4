#include "session_end.h"

#ifdef Q_OS_WIN

#include "backend/logging.h"
#include "my_app.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <windows.h>

namespace {

class SessionEndFilter final : public QAbstractNativeEventFilter
{
public:
    explicit SessionEndFilter(std::chrono::milliseconds limit) : m_limit(limit) {}

    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        if (type != "windows_generic_MSG")
            return false;
        const MSG *msg = static_cast<const MSG *>(message);
        // Every top-level window gets the message; the sequence runs once. A session end that
        // was called off (wParam 0) changes nothing.
        if (msg->message == WM_ENDSESSION && msg->wParam && !m_handled) {
            m_handled = true;
            finish(msg->lParam);
        }
        // Qt's own handling (aboutToQuit) follows.
        return false;
    }

private:
    void finish(LPARAM why)
    {
        MyApp *app = MyApp::instance();
        qCInfo(lcShell).noquote() << (why & ENDSESSION_LOGOFF ? "the user is logging off" : "the system is shutting down")
                                  << "- running the exit sequence";
        if (app->hasExited())
            return;
        // The answer to this message is what the system waits for: events are processed here
        // until the sequence has ended or the time is up.
        QEventLoop loop;
        QObject::connect(app, &MyApp::exited, &loop, &QEventLoop::quit);
        QTimer::singleShot(m_limit, &loop, &QEventLoop::quit);
        app->setQuitOnExit(false);
        app->exitApp();
        if (!app->hasExited())
            loop.exec();
        qCInfo(lcShell).noquote() << (app->hasExited() ? "the exit sequence ended before the session did"
                                                       : "the exit sequence did not end in time");
    }

    std::chrono::milliseconds m_limit;
    bool m_handled = false;
};

} // namespace

namespace SessionEnd {

void install(std::chrono::milliseconds limit)
{
    static SessionEndFilter filter(limit);
    QCoreApplication::instance()->installNativeEventFilter(&filter);
}

} // namespace SessionEnd

#else

namespace SessionEnd {

void install(std::chrono::milliseconds) {}

} // namespace SessionEnd

#endif
