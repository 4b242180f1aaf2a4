#include "network_watch.h"

#include "backend/logging.h"

#include <QNetworkInformation>
#include <QNetworkInterface>

NetworkWatch::NetworkWatch(QObject *parent) : QObject(parent)
{
    m_timer.setInterval(kPollMs);
    connect(&m_timer, &QTimer::timeout, this, &NetworkWatch::poll);
}

bool NetworkWatch::outsideInterfaceUp()
{
    const auto all = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &i : all) {
        const auto flags = i.flags();
        // IsUp alone is not enough: an interface can be enabled with no link behind it, which
        // IsRunning tells.
        if (flags.testFlag(QNetworkInterface::IsLoopBack) || !flags.testFlag(QNetworkInterface::IsUp) ||
            !flags.testFlag(QNetworkInterface::IsRunning))
            continue;
        if (!i.addressEntries().isEmpty())
            return true;
    }
    return false;
}

void NetworkWatch::start()
{
    if (running())
        return;
    // The backend is process-wide and loads once; where none exists the interfaces decide.
    if (!QNetworkInformation::instance())
        QNetworkInformation::load(QNetworkInformation::Feature::Reachability);
    auto *info = QNetworkInformation::instance();
    if (info && !m_listening) {
        m_listening = true;
        connect(info, &QNetworkInformation::reachabilityChanged, this,
                [this](QNetworkInformation::Reachability r) {
                    if (!running())
                        return;
                    m_backendOffline = r == QNetworkInformation::Reachability::Disconnected;
                    setOffline(m_backendOffline || m_interfaceOffline,
                               QStringLiteral("the system's network information says ") +
                                   (m_backendOffline ? QStringLiteral("disconnected") : QStringLiteral("reachable")));
                });
    }
    m_hadInterface = outsideInterfaceUp();
    m_interfaceOffline = false;
    m_backendOffline = false;
    m_offline = false;
    m_mono.start();
    m_lastMono = 0;
    m_lastWall = m_wallClock();
    m_timer.start();
    // The word comes from inside the system's message dispatch: acted on from the event loop.
    m_resume = m_resumeSource([this] {
        QMetaObject::invokeMethod(this, [this] {
            if (running())
                emit resumed();
        }, Qt::QueuedConnection);
    });
}

void NetworkWatch::stop()
{
    m_timer.stop();
    m_resume.reset();
    m_offline = m_interfaceOffline = m_backendOffline = false;
}

void NetworkWatch::poll()
{
    const qint64 mono = m_mono.elapsed();
    const qint64 wall = m_wallClock();
    // Where the monotonic clock pauses in sleep, a 60 s sleep between polls gives 61000 - 1000 =
    // 60000, over kJumpMs. A clock set back gives a negative value and is ignored.
    const qint64 jump = (wall - m_lastWall) - (mono - m_lastMono);
    m_lastMono = mono;
    m_lastWall = wall;

    const bool up = outsideInterfaceUp();
    if (up)
        m_hadInterface = true;
    // The two are equal exactly when the state has changed: up while marked offline, or down while
    // marked online.
    if (m_hadInterface && up == m_interfaceOffline) {
        m_interfaceOffline = !up;
        setOffline(m_interfaceOffline || m_backendOffline,
                   up ? QStringLiteral("a network interface is up again")
                      : QStringLiteral("no network interface but loopback is up"));
    }
    // Comes last, so a receiver of woke already finds offline() updated by this poll.
    if (jump >= kJumpMs)
        emit woke(jump);
}

void NetworkWatch::setOffline(bool offline, const QString &why)
{
    if (offline == m_offline)
        return;
    m_offline = offline;
    emit offlineChanged(offline, why);
}
