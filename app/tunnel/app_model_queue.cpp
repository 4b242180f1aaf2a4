// The controller's one queue and the steps it runs (see app_model.h).
#include "app_model.h"

#include "backend/logging.h"
#include "backend/runtime_values.h"

#include <qcoro/qcorosignal.h>

namespace {

void log(const QString &line)
{
    qCDebug(lcTunnel).noquote() << line;
}

void info(const QString &line)
{
    qCInfo(lcTunnel).noquote() << line;
}

QString boolText(bool b)
{
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

QString stepName(int step)
{
    // Indexed by the numeric value of Step without a range check: a step added or moved in that
    // enum needs its name at the same position here.
    static const char *names[] = {"none", "connect", "disconnect", "reconfigure", "reconnection", "exit"};
    return QString::fromLatin1(names[step]);
}

} // namespace

// Waits for a ticket's code. Trivial on purpose: the caller keeps the ticket alive in its own
// frame (GCC 12 can destroy a co_await temporary with a non-trivial destructor twice).
struct AppModel::TicketWait
{
    Ticket *ticket;
    // A ticket settled before its caller gets here does not suspend it at all. That happens when
    // the queue runs the whole step inside kick().
    bool await_ready() const noexcept { return ticket->code.has_value(); }
    // There is room for one waiter, so each caller needs a ticket of its own.
    void await_suspend(std::coroutine_handle<> h) { ticket->waiter = h; }
    int await_resume() const { return ticket->code.value_or(ConnectResult::Ok); }
};

AppModel::Sleep AppModel::sleep(int ms)
{
    return Sleep{this, ms};
}

void AppModel::wake()
{
    if (!m_sleeper)
        return;
    // The timer is cancelled so that it cannot wake the same sleep a second time.
    if (m_sleepTimer) {
        m_ports->cancelTimer(m_sleepTimer);
        m_sleepTimer = 0;
    }
    const std::coroutine_handle<> h = m_sleeper;
    // Cleared before the resume: the resumed coroutine may go to sleep again at once, and clearing
    // afterwards would lose its new handle.
    m_sleeper = {};
    h.resume();
}

bool AppModel::giveWay() const
{
    // Running steps ask this after their awaits and end early when it is true. A Connect queued
    // during a connect does not interrupt it: the first one completes, then the second finds the
    // tunnel Connected and returns Ok without work. A queued Heal never interrupts.
    if (m_exitAsked)
        return true;
    switch (m_next) {
    case Step::Disconnect:
    case Step::Reconfigure:
        return true;
    case Step::Connect:
        // The same wish as a connect in progress; a reconnection gives way to a fresh connect.
        return m_state == State::Reconnecting;
    default:
        return false;
    }
}

void AppModel::settle(std::vector<std::shared_ptr<Ticket>> &tickets, int code)
{
    std::vector<std::shared_ptr<Ticket>> done;
    // The swap leaves the caller's list empty, so its tickets cannot be settled twice.
    done.swap(tickets);
    for (const auto &t : done) {
        // Set even when nobody waits yet; await_ready() then finds the code. The timer's callback
        // holds the shared pointer, so the ticket lives until its waiter is resumed.
        t->code = code;
        // Resumed from the event loop, never inside the step that settles it.
        if (t->waiter)
            m_ports->startTimer(0, [t] {
                if (const std::coroutine_handle<> h = t->waiter) {
                    t->waiter = {};
                    h.resume();
                }
            });
    }
}

QCoro::Task<int> AppModel::enqueue(Step step, const QString &why)
{
    if (m_exitAsked) {
        info(QStringLiteral("queue: %1 refused: the program is ending").arg(stepName(int(step))));
        co_return ConnectResult::Busy;
    }
    if (step == Step::Heal && m_next != Step::None)
        co_return ConnectResult::Busy; // a user's request waits: it decides
    // There is one waiting place. The same step joins the one already there, and a single run
    // answers all its callers. A different step replaces it, and the replaced callers get Ok
    // although their step never ran. If a Connect waits and a Disconnect arrives, only the
    // Disconnect runs, so Ok alone does not prove that the tunnel is up.
    if (m_next != Step::None && m_next != step) {
        info(QStringLiteral("queue: next step %1 replaced by %2").arg(stepName(int(m_next)), stepName(int(step))));
        settle(m_nextTickets, ConnectResult::Ok);
    }
    // What the user wants the tunnel to be; automatic steps only serve a wish for it up.
    if (step == Step::Connect || step == Step::Reconfigure)
        m_wantUp = true;
    else if (step == Step::Disconnect)
        m_wantUp = false;
    auto ticket = std::make_shared<Ticket>();
    m_next = step;
    m_nextWhy = why;
    m_nextTickets.push_back(ticket);
    if (m_running) {
        info(QStringLiteral("queue: next step %1 (%2)").arg(stepName(int(step)), why));
        // A reconnection waiting for its next attempt looks at the next step now.
        if (giveWay())
            m_ports->startTimer(0, [self = QPointer<AppModel>(this)] {
                if (self)
                    self->wake();
            });
    }
    // Must come before the wait, since an idle queue would otherwise never reach this ticket.
    kick();
    co_return co_await TicketWait{ticket.get()};
}

void AppModel::kick()
{
    // A QCoro task runs at once up to its first suspension, so runQueue() has set m_running before
    // this call returns and a second kick cannot start a second loop.
    if (!m_running && m_next != Step::None)
        QCoro::connect(runQueue(), this, [] {});
}

QCoro::Task<> AppModel::runQueue()
{
    QPointer<AppModel> self(this);
    m_running = true;
    while (m_next != Step::None) {
        // The request is moved out of the waiting place before it runs. Requests made during the
        // run then fill an empty place and are not answered with this step's code.
        const Step step = m_next;
        const QString why = m_nextWhy;
        m_next = Step::None;
        m_runningTickets = std::move(m_nextTickets);
        m_nextTickets.clear();
        info(QStringLiteral("queue: step %1 (%2)").arg(stepName(int(step)), why));
        const int code = co_await runStep(step, why);
        // The model was destroyed during the step: no member may be touched from here on.
        if (!self)
            co_return;
        m_lastCode = code;
        settle(m_runningTickets, code);
    }
    // Cleared before the signal, so that waitIdle() sees an idle queue and a request made by a
    // listener can start a new loop.
    m_running = false;
    emit queueIdle();
}

QCoro::Task<int> AppModel::runStep(Step step, QString why)
{
    if (m_exitDone)
        co_return ConnectResult::Busy; // a step that came back after the exit's deadline
    // A step is judged by the state found when it runs, not when it was asked for. One that finds
    // nothing left to do falls through to Ok, such as a Disconnect with the tunnel already down.
    switch (step) {
    case Step::None:
        break;
    case Step::Connect:
        if (m_state == State::Disconnected)
            co_return co_await connectSteps(false);
        if (m_state == State::Reconnecting) {
            // The reconnection gave way: a fresh connect replaces it.
            const int down = co_await disconnectSteps(QStringLiteral("connect asked for while reconnecting"));
            // A newer request or the exit can arrive while the old tunnel goes down; connecting
            // now would only have to be undone.
            if (down != ConnectResult::Ok || m_exitDone || giveWay())
                co_return down;
            co_return co_await connectSteps(false);
        }
        break;
    case Step::Disconnect:
        if (status())
            co_return co_await disconnectSteps(why);
        break;
    case Step::Reconfigure:
        // Down and up form one step, so no other step can run between them. With no tunnel up,
        // this is a plain connect.
        if (status()) {
            const int down = co_await disconnectSteps(why);
            if (down != ConnectResult::Ok || m_exitDone || giveWay())
                co_return down;
        }
        if (m_state == State::Disconnected)
            co_return co_await connectSteps(false);
        break;
    case Step::Heal:
        // The tunnel may have been taken down since the failure was reported; then there is
        // nothing to heal.
        if (m_state == State::Connected)
            co_return co_await healSteps();
        break;
    case Step::Exit:
        co_await exitSteps();
        break;
    }
    co_return ConnectResult::Ok;
}

// ---- entry points ----

QCoro::Task<int> AppModel::togglePowerButton()
{
    log(QStringLiteral("----------togglePowerButton isCollecting:") + boolText(isCollecting()));
    if (isCollecting())
        co_return ConnectResult::Busy;
    // What the button shows decides: a tunnel being healed shows up, so the click takes it down.
    co_return co_await request(status() ? Request::Disconnect : Request::Connect);
}

QCoro::Task<int> AppModel::request(Request what)
{
    QPointer<AppModel> self(this);
    switch (what) {
    case Request::Connect: {
        const int code = co_await enqueue(Step::Connect, QStringLiteral("connect asked for"));
        // The connectivity test is not part of the step: nothing waits behind it.
        if (self && code == ConnectResult::Ok && m_state == State::Connected && !m_exitAsked)
            co_return co_await m_ports->netTest();
        co_return code;
    }
    case Request::Disconnect:
        co_return co_await enqueue(Step::Disconnect, QStringLiteral("disconnect asked for"));
    case Request::SignOut:
        co_return co_await enqueue(Step::Disconnect, QStringLiteral("signing out"));
    case Request::PlanEnd:
        co_return co_await enqueue(Step::Disconnect, QStringLiteral("the plan has ended"));
    case Request::InstallerHandOver:
        co_return co_await enqueue(Step::Disconnect, QStringLiteral("the installer takes over"));
    case Request::Reconfigure:
        co_return co_await reconfigure(QStringLiteral("the tunnel's settings changed"));
    case Request::Heal:
        co_return co_await enqueue(Step::Heal, QStringLiteral("the tunnel is failing"));
    case Request::Exit:
        co_await exit();
        co_return ConnectResult::Ok;
    }
    co_return ConnectResult::Ok;
}

QCoro::Task<int> AppModel::reconfigure(const QString &why)
{
    co_return co_await enqueue(Step::Reconfigure, why);
}

QCoro::Task<int> AppModel::reconnect()
{
    log(QStringLiteral("----------reconnect isCollecting:") + boolText(isCollecting()));
    co_return co_await reconfigure(QStringLiteral("node or mode changed"));
}

QCoro::Task<> AppModel::waitIdle()
{
    QPointer<AppModel> self(this);
    // A loop, because the queue may have been started again between the signal and this
    // coroutine's resumption.
    while (self && m_running)
        co_await qCoro(this, &AppModel::queueIdle);
}

QCoro::Task<bool> AppModel::bringDown()
{
    QPointer<AppModel> self(this);
    log(QStringLiteral("close vpn"));
    co_await request(Request::SignOut);
    // Judged by the state, not by the returned code, since a replaced disconnect returns Ok too. A
    // model that is gone counts as down.
    co_return !self || m_state == State::Disconnected;
}

void AppModel::reportTunnelFailing(const QString &why)
{
    // Accepted only while Connected, so further reports during a reconnection are ignored, as are
    // those that arrive once the user wants the tunnel down.
    if (m_state != State::Connected || !m_autoReconnect || m_exitAsked || !m_wantUp)
        return;
    m_healReason = why;
    QCoro::connect(enqueue(Step::Heal, why), this, [](int) {});
}

void AppModel::reportNetworkBack(const QString &why)
{
    info(why);
    // Cuts short the pause between two attempts. If the reconnection is not asleep at that moment,
    // wake() does nothing.
    if (m_state == State::Reconnecting)
        m_ports->startTimer(0, [self = QPointer<AppModel>(this)] {
            if (self)
                self->wake();
        });
}

QCoro::Task<> AppModel::exit()
{
    if (m_exitDone)
        co_return;
    // Exit tickets have their own list, so the deadline can answer them even while another step is
    // stuck in the queue. Later calls only add a ticket; the first one sets the exit in motion.
    auto ticket = std::make_shared<Ticket>();
    m_exitTickets.push_back(ticket);
    if (!m_exitAsked) {
        // Set first: from here on enqueue() refuses new requests and giveWay() tells the running
        // step to end.
        m_exitAsked = true;
        m_wantUp = false;
        info(QStringLiteral("queue: exit asked for"));
        if (m_next != Step::None)
            settle(m_nextTickets, ConnectResult::Ok);
        m_next = Step::Exit;
        m_nextWhy = QStringLiteral("the program ends");
        // Armed before kick(), because an idle queue may run exitSteps() to its end inside that
        // call, and exitSteps() cancels only a timer that already exists.
        m_exitTimer = m_ports->startTimer(kExitDeadlineMs, [self = QPointer<AppModel>(this)] {
            if (self)
                self->exitDeadline();
        });
        if (m_running)
            m_ports->startTimer(0, [self = QPointer<AppModel>(this)] {
                if (self)
                    self->wake();
            });
        kick();
    }
    co_await TicketWait{ticket.get()};
}

void AppModel::exitDeadline()
{
    m_exitTimer = 0;
    if (m_exitDone)
        return;
    qCWarning(lcTunnel).noquote() << QStringLiteral("exit: a step did not end within %1 s (state %2); it is abandoned")
                                         .arg(kExitDeadlineMs / 1000)
                                         .arg(stateName(m_state));
    putBackNow(QStringLiteral("exit deadline"));
    // The abandoned step is still suspended and the Exit step may still wait behind it. When the
    // first returns, runStep() sees this flag and skips the second.
    m_exitDone = true;
    settle(m_exitTickets, ConnectResult::Ok);
    emit exitDone();
}

void AppModel::putBackNow(const QString &why)
{
    // A reconnection that sleeps must not be resumed by its timer after everything has been put
    // back.
    if (m_sleepTimer) {
        m_ports->cancelTimer(m_sleepTimer);
        m_sleepTimer = 0;
    }
    // Nothing here is awaited, so it works even while a step hangs. The desktop is released first,
    // so that applications are not left pointing at a port that closes.
    m_ports->releaseDesktopNow();
    m_ports->stopCoreNow();
    m_ports->stopRelayNow();
    m_relayUp = false;
    qel::setApiProxyPort(qel::kRelayProxyPort);
    // When the state is already Disconnected there is no transition to make, so the lock is let go
    // directly.
    if (m_state != State::Disconnected)
        setState(State::Disconnected, why);
    else
        m_ports->dropLock();
}

// ---- steps ----

QCoro::Task<int> AppModel::connectSteps(bool healing)
{
    // Each await is followed by up to three questions: is the model gone, has the exit taken over,
    // does a newer request want something else. Only the last is undone here, with flags that tell
    // undoConnect() how far the connect got. A healing run skips the lock, the Connecting state
    // and the desktop setting, because the tunnel being healed has kept them.
    QPointer<AppModel> self(this);
    if (!healing) {
        // Two programs on one profile would fight over the tunnel's port, the relay's and the
        // desktop's proxy setting: the one that holds the profile's tunnel lock runs the tunnel.
        if (!m_ports->takeLock()) {
            log(QStringLiteral("another program on this profile runs the tunnel; connect refused"));
            co_return ConnectResult::TunnelElsewhere;
        }
        setState(State::Connecting, QStringLiteral("connect asked for"));
        const bool autoReconnect = co_await m_ports->autoReconnect();
        if (!self || abandoned())
            co_return ConnectResult::Busy;
        m_autoReconnect = autoReconnect;
        log(QStringLiteral("automatic reconnection: ") + boolText(m_autoReconnect));
        if (giveWay()) {
            co_await undoConnect(false, false, healing);
            co_return ConnectResult::Ok;
        }
    }

    std::optional<int> refused;
    try {
        refused = co_await m_ports->prepare(!healing);
    } catch (const std::exception &e) {
        log(QStringLiteral("----------ping error") + QString::fromUtf8(e.what()));
        refused = ConnectResult::CoreFailed;
    }
    if (!self || abandoned())
        co_return ConnectResult::Busy;
    // A refusal is returned with its own code, while giving way to a newer request returns Ok.
    if (refused || giveWay()) {
        co_await undoConnect(false, false, healing);
        co_return refused.value_or(ConnectResult::Ok);
    }
    if (healing) {
        // The tunnel's core is restarted only for a node that answers.
        const bool answers = co_await m_ports->nodeAnswers();
        if (!self || abandoned())
            co_return ConnectResult::Busy;
        // The old core has not been touched by this attempt, so there is nothing to undo here or
        // on giving way below.
        if (!answers)
            co_return ConnectResult::NodeUnreachable;
        if (giveWay())
            co_return ConnectResult::Ok;
        co_await stopCoreStep();
        if (!self || abandoned())
            co_return ConnectResult::Busy;
    }

    // The relay goes aside before the core starts. A false answer means that the step itself must
    // end, not that the relay failed to stop.
    if (!co_await relayAside())
        co_return ConnectResult::Busy;
    log(QStringLiteral("----------togglePowerButton proxy config:") + redactedConfigText());
    if (giveWay()) {
        co_await undoConnect(true, false, healing);
        co_return ConnectResult::Ok;
    }

    bool listening = false;
    try {
        // An exception leaves listening false and is treated below like a core that ended at its
        // start.
        listening = co_await m_ports->startCore();
    } catch (const std::exception &e) {
        log(QString::fromUtf8(e.what()));
    }
    if (!self)
        co_return ConnectResult::Busy;
    if (abandoned()) {
        // The exit has put everything back meanwhile: nothing of this start may stay.
        m_ports->stopCoreNow();
        co_return ConnectResult::Busy;
    }
    if (!listening) {
        log(QStringLiteral("----------togglePowerButton core ended at start"));
        // The core counts as started even though it does not listen, so that whatever remains of
        // it is stopped before the relay returns.
        co_await undoConnect(true, true, healing);
        co_return ConnectResult::CoreFailed;
    }
    log(QStringLiteral("----------togglePowerButton back"));
    if (giveWay()) {
        co_await undoConnect(true, true, healing);
        co_return ConnectResult::Ok;
    }

    log(QStringLiteral("----------togglePowerButton end"));
    setState(State::Connected, healing ? QStringLiteral("reconnected: the core runs with node ") + m_nodeNo
                                       : QStringLiteral("the core runs with node ") + m_nodeNo);
    if (!healing) {
        // Comes last, so that applications are sent to the port only after the core has been found
        // running.
        co_await m_ports->engageDesktop();
        if (!self)
            co_return ConnectResult::Busy;
        if (abandoned()) {
            // An engage that finished after the exit's put-back: put it back again.
            m_ports->releaseDesktopNow();
            co_return ConnectResult::Busy;
        }
        log(QStringLiteral("status: ") + boolText(status()));
        log(QStringLiteral("over0000.."));
        log(QStringLiteral("over.."));
    }
    co_return ConnectResult::Ok;
}

QCoro::Task<bool> AppModel::relayBack(const QString &failurePrefix, bool atInfo)
{
    QPointer<AppModel> self(this);
    try {
        co_await m_ports->startRelay();
        // Reached only when startRelay() did not throw. After a failed start m_relayUp keeps its
        // value, yet the function still returns true: false is reserved for a model that is gone
        // or a step that was abandoned, and callers must then stop at once.
        if (self)
            m_relayUp = true;
    } catch (const std::exception &e) {
        const QString line = failurePrefix + QString::fromUtf8(e.what());
        if (atInfo)
            info(line);
        else
            log(line);
    }
    if (!self)
        co_return false;
    if (abandoned()) {
        m_ports->stopRelayNow(); // started after the exit's put-back
        co_return false;
    }
    co_return true;
}

QCoro::Task<> AppModel::stopCoreStep(bool atInfo)
{
    // For callers that want the core gone whatever happens: a failed stop is followed by the
    // immediate one. disconnectSteps() calls the port itself instead, because it must learn of the
    // failure to keep the tunnel.
    try {
        co_await m_ports->stopCore();
    } catch (const std::exception &e) {
        const QString line = QStringLiteral("stop tunnel error:") + QString::fromUtf8(e.what());
        if (atInfo)
            info(line);
        else
            log(line);
        m_ports->stopCoreNow(); // nothing of it may outlive this step
    }
}

QCoro::Task<bool> AppModel::relayAside()
{
    QPointer<AppModel> self(this);
    try {
        // A failed stop is only logged and the step goes on.
        co_await m_ports->stopRelay();
    } catch (const std::exception &e) {
        log(QStringLiteral("----------togglePowerButton relay stop error:") + QString::fromUtf8(e.what()));
    }
    if (!self || abandoned())
        co_return false;
    m_relayUp = false;
    // API requests change to the tunnel's port together with the relay going aside; the ways back
    // set the relay's port again.
    qel::setApiProxyPort(qel::kTunnelProxyPort);
    co_return true;
}

QCoro::Task<> AppModel::undoConnect(bool relayStopped, bool coreStarted, bool healing)
{
    QPointer<AppModel> self(this);
    // Works backwards: the core goes first, then the relay returns. The relay is also started when
    // an earlier step left it aside. A heal refused by prepare(), for example, comes with both
    // flags false, but m_relayUp is still false from the connect, so API requests get the relay
    // while the loop waits.
    if (coreStarted) {
        co_await stopCoreStep();
        if (!self || abandoned())
            co_return;
    }
    // The exit stops the relay anyway: it is not started again on the way out.
    // (When it does not start, the home view's relay check starts it again later.)
    if ((relayStopped || !m_relayUp) && !m_exitAsked
        && !co_await relayBack(QStringLiteral("----------togglePowerButton relay start error:"), false))
        co_return;
    qel::setApiProxyPort(qel::kRelayProxyPort);
    // A failed reconnection attempt stays Reconnecting: its loop decides what comes next.
    if (!healing)
        setState(State::Disconnected, QStringLiteral("the connect did not complete"));
}

QCoro::Task<int> AppModel::disconnectSteps(const QString &why)
{
    QPointer<AppModel> self(this);
    setState(State::Disconnecting, why);
    log(QStringLiteral("----------togglePowerButton disconnect"));
    // Applications stop using the port before it closes.
    co_await m_ports->releaseDesktop();
    if (!self || abandoned())
        co_return ConnectResult::Busy;
    // When the relay does not start the tunnel still goes down; the relay check starts it later.
    if (!m_relayUp && !m_exitAsked
        && !co_await relayBack(QStringLiteral("----------togglePowerButton relay start error:"), false))
        co_return ConnectResult::Busy;
    // Moved before the core stops, so that API requests no longer depend on the port that is about
    // to close.
    qel::setApiProxyPort(qel::kRelayProxyPort);
    log(QStringLiteral("----------togglePowerButton disconnect .."));
    log(QStringLiteral("----------togglePowerButton proxy config:") + redactedConfigText());
    QString failure;
    try {
        co_await m_ports->stopCore();
    } catch (const std::exception &e) {
        // Only recorded here, because C++ does not allow co_await inside a catch block and the
        // recovery below has to await.
        failure = QString::fromUtf8(e.what());
    }
    if (!self || abandoned())
        co_return ConnectResult::Busy;
    if (!failure.isEmpty() && m_exitAsked) {
        log(failure);
        m_ports->stopCoreNow(); // the exit follows: nothing of it may stay
    } else if (!failure.isEmpty()) {
        // The tunnel still runs: give it back its place.
        log(failure);
        // Reverses the steps above in turn: relay aside, API port back to the tunnel's, state
        // Connected, desktop engaged. The caller gets CoreFailed, which also keeps a reconfigure
        // from starting a second core.
        if (!co_await relayAside())
            co_return ConnectResult::Busy;
        setState(State::Connected, QStringLiteral("the core could not be stopped"));
        co_await m_ports->engageDesktop();
        if (self && abandoned())
            m_ports->releaseDesktopNow();
        co_return ConnectResult::CoreFailed;
    }
    log(QStringLiteral("----------togglePowerButton end"));
    setState(State::Disconnected, QStringLiteral("the core stopped"));
    log(QStringLiteral("status: ") + boolText(status()));
    log(QStringLiteral("over0000.."));
    log(QStringLiteral("over.."));
    co_return ConnectResult::Ok;
}

QCoro::Task<> AppModel::exitSteps()
{
    QPointer<AppModel> self(this);
    info(QStringLiteral("exit: putting back the desktop proxy, stopping the cores"));
    if (m_state != State::Disconnected)
        setState(State::Disconnecting, QStringLiteral("the program ends"));
    // The order is desktop, core, relay, as in putBackNow(). After each await m_exitDone is
    // checked, because the deadline may have done the whole work meanwhile and must not be
    // repeated or announced twice.
    co_await m_ports->releaseDesktop();
    if (!self || m_exitDone)
        co_return;
    co_await stopCoreStep();
    if (!self || m_exitDone)
        co_return;
    try {
        co_await m_ports->stopRelay();
    } catch (const std::exception &e) {
        log(QStringLiteral("stop relay error:") + QString::fromUtf8(e.what()));
    }
    if (!self || m_exitDone)
        co_return;
    m_relayUp = false;
    qel::setApiProxyPort(qel::kRelayProxyPort);
    if (m_state != State::Disconnected)
        setState(State::Disconnected, QStringLiteral("the program ends"));
    else
        m_ports->dropLock();
    // Set before the tickets are settled and the signal is sent, so that a listener that calls
    // exit() again returns at once.
    m_exitDone = true;
    // Otherwise the deadline would still be pending after an exit that ended in time.
    if (m_exitTimer) {
        m_ports->cancelTimer(m_exitTimer);
        m_exitTimer = 0;
    }
    settle(m_exitTickets, ConnectResult::Ok);
    emit exitDone();
}
