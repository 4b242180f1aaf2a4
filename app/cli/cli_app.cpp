/*
 * Runs one qel-cli command from its words to its exit status. run() checks the command name and
 * argument count, settles the privacy agreement and refreshes the user, then hands over to one
 * coroutine per command, whose int becomes the status: 0 done, 1 failed, 2 wrong usage, 3 an order
 * not yet paid. Commands that need the backend first pass through startUp(), directly or by way of
 * ensureNodes(), ensureSignedIn(), deviceList() or sendCode(). The models made in the constructor
 * are shared by all commands, and interrupt() reaches a running connect() through two flags and
 * the interrupted() signal. Results go to standard output, errors and prompts to standard error.
 */
#include "cli_app.h"

#include "account/login_model.h"
#include "account/register_page.h"
#include "account/resetpass_page.h"
#include "account/user_model.h"
#include "backend/app_settings.h"
#include "backend/http_util.h"
#include "backend/record_reader.h"
#include "backend/logging.h"
#include "backend/runtime_values.h"
#include "backend/shared_preferences_util.h"
#include "commerce/my_device_page.h"
#include "commerce/money.h"
#include "commerce/plan_selection.h"
#include "commerce/plan_service.h"
#include "commerce/qr_code.h"
#include "devices/device_service.h"
#include "account/user_service.h"
#include "password_input.h"
#include "platform/terminal.h"
#include "shell/app_tool.h"
#include "shell/shared_models.h"
#include "tunnel/app_model.h"
#include "tunnel/core_worker.h"
#include "tunnel/my_ip_model.h"
#include "tunnel/node_latency.h"
#include "tunnel/proxy_service.h"
#include "tunnel/server_model.h"
#include "tunnel/status_text.h"
#include "tunnel/system_proxy_switch.h"
#include "tunnel/traffic_meter.h"
#include "tunnel/connections_server.h"
#include "tunnel/live_connections.h"
#include "tunnel/user_rules.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>


#include <qcoro/qcorosignal.h>

namespace {

// Flushed after each line because standard output is block-buffered when it is a pipe or a file:
// without it the state lines of a long connect() would reach the reader only much later.
void out(const QString &line)
{
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// Kept apart from out() so that a script can read the tab-separated results without errors or
// prompts mixed in.
void err(const QString &line)
{
    std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    std::fflush(stderr);
}

// Sign-out takes the tunnel down first: this process's own, and it refuses while another
// process on the profile runs one (that tunnel is not this one's to stop).
QCoro::Task<bool> bringDownIfThere(QPointer<AppModel> app)
{
    // The pointer may have gone null if the AppModel was destroyed before the user model that
    // holds this guard; then only the check for another process remains. A bringDown() that
    // reports false refuses the sign-out.
    if (app && !co_await app->bringDown())
        co_return false;
    co_return !AppModel::tunnelRunsElsewhere();
}

// Holds Chinese text as UTF-8, so it is printed through QString::fromUtf8(). It goes to standard
// error along with status 2, also when a command is known but its arguments are not in order.
const char *kUsage =
    "usage: qel-cli [--config FILE] [--verbose] [--accept-privacy] COMMAND\n"
    "  --verbose          also print the proxy core's own log lines\n"
    "  --accept-privacy   agree to the terms of service and the privacy policy (every command\n"
    "                     but status, mode and logout needs that agreement once; on a\n"
    "                     terminal it is asked for)\n"
    "  login EMAIL        sign in (password from standard input)\n"
    "  register EMAIL     send a registration code, then read the code and a password from\n"
    "                     standard input (a line each), register and sign in\n"
    "  reset-password EMAIL  the same with a reset code and the new password\n"
    "  logout             sign out and forget everything stored\n"
    "  status             sign-in state, plan end, node, mode, region, and the traffic\n"
    "                     totals of a tunnel running in this profile\n"
    "  nodes              list the nodes (the selected one marked *) with their handshake\n"
    "                     time (\"N ms\", or \"超时\" after 3 s)\n"
    "  select INDEX|auto  select node INDEX of the list, or 自动选择 (each connect takes the\n"
    "                     node that answers fastest)\n"
    "  mode smart|global  routing mode\n"
    "  region             detect whether this machine counts as inside mainland China\n"
    "  connect            connect with the selected node until interrupted\n"
    "  config-text        the tunnel configuration connect would start (password left out)\n"
    "  rules              the user's own rules: INDEX, kind, value, 直连 or 代理\n"
    "  rules add VALUE direct|proxy [--keyword]\n"
    "                     add a rule for a domain (and the names below it), an address or\n"
    "                     block, or with --keyword any name that holds VALUE\n"
    "  rules remove INDEX remove rule INDEX of the list\n"
    "  connections        the live connections of the tunnel running in this profile, newest\n"
    "                     first: HOST:PORT, rule, route, bytes up and down, age\n"
    "  devices            the devices bound to the account: INDEX, name, device id; this\n"
    "                     machine's line ends in (本机)\n"
    "  unbind INDEX       unbind device INDEX of the list\n"
    "  plans              the plans: INDEX, name, price, price per day; then the payment\n"
    "                     methods: INDEX, name, code (the preselected one marked *)\n"
    "  coupons            the account's coupons: number, name, amount, state\n"
    "  buy INDEX [--method INDEX] [--coupon COUPON_NO] [--qr]\n"
    "                     order plan INDEX (the tunnel goes down first); prints the order\n"
    "                     number, the amount and the payment address, with --qr its QR code\n"
    "  order-status ORDER_NO  支付成功 when paid (exit 0), else the state (exit 3)\n"
    "  orders             the orders: number, state, amount, plan\n"
    "  cancel ORDER_NO    cancel an open order\n"
    "  update-check [--download DIR]\n"
    "                     the update offer, or 是最新版本; with --download the installer is\n"
    "                     saved into DIR and its path printed\n"
    "  feedback TYPE_INDEX TEXT [IMAGE...]\n"
    "                     send a report; TYPE_INDEX 0-5 (节点问题 稳定性 产品问题 速度问题\n"
    "                     充值问题 其他), several joined by \",\"; the images are uploaded first\n"
    "  restore-proxy      put back the desktop's proxy setting a run that ended while\n"
    "                     connected left pointing at the tunnel (what the restore entry runs\n"
    "                     at login); nothing while a Qel process holds the tunnel\n"
    "  autostart on|off|status      开机自启: start Qel in the tray at login\n"
    "  system-proxy on|off|status   系统代理: point the desktop's proxy at the tunnel (from the\n"
    "                     next connect)";

// How long a disconnect after Ctrl-C may take before the process ends anyway.
constexpr std::chrono::milliseconds kDisconnectLimit{3000};

} // namespace

// The order matters: AppModel takes the relay, so m_relay is made and limited to the mainland
// first, and the sign-out guard captures m_app, so it is set last. Every model is a child of this
// object and is deleted by Qt after the destructor body has run.
CliApp::CliApp(QObject *parent) : QObject(parent)
{
    m_user = new UserModel(this);
    // Nothing is recorded as agreed until the user has agreed (ensurePrivacyAgreed).
    m_user->setRecordsPrivacyAgreement(false);
    m_servers = new ServerModel(this);
    m_myIp = new MyIpModel(this);
    m_relay = new ProxyService(this);
    // Only the API client inside mainland China goes through the relay.
    m_relay->setStartsOnlyInMainland(true);
    // Sets the core's log level before AppModel exists; a later setOptions() call replaces these
    // defaults.
    setOptions({});
    m_app = new AppModel(m_relay, this);
    // The guard holds a QPointer rather than the raw pointer, because m_user and m_app are
    // siblings and either may be deleted first.
    m_user->setSignOutGuard([app = QPointer<AppModel>(m_app)] { return bringDownIfThere(app); });
}

// Both cores are told to stop before the worker threads are waited for; the other way round each
// wait would just run out its time. The models are still alive here, since child objects are
// deleted only after this body. The catch is needed because an exception leaving a destructor ends
// the program.
CliApp::~CliApp()
{
    m_app->stopTunnelCore();
    try {
        CoreBridge::stopCore(CoreEntry::FenworRunWithConfigString, RELAY_RUNTIME_ID);
    } catch (const std::exception &) {
        // No core library: nothing runs.
    }
    // A worker is null when that core was never started. Each wait is limited on its own, so two
    // workers that do not end delay the exit by both limits together, 3 s and 3 s.
    for (CoreWorker *worker : {m_app->coreWorker(), m_relay->coreWorker()})
        if (worker)
            worker->wait(3000);
}

// Has to be called before run(): the log level changes at once, but acceptPrivacy is only read
// when run() and ensurePrivacyAgreed() decide about the agreement.
void CliApp::setOptions(Options options)
{
    m_options = options;
    // The core writes to standard error on its own; a command's output is its own lines.
    CoreBridge::setCoreLogLevel(options.verbose ? QStringLiteral("info") : QStringLiteral("none"));
}

namespace {

// The store key of the agreement, a boolean. run() reads it and ensurePrivacyAgreed() writes it,
// so both must use this one name or the question comes back in every run.
const QString kPrivateState = QStringLiteral("QEL_PRIVATE_STATE");

// The commands that only read or change what is stored here: they need no agreement.
const QStringList kLocalCommands{QStringLiteral("status"), QStringLiteral("mode"), QStringLiteral("logout")};
// run() turns away any name that is not in this list before it does anything else. A new command
// needs its name here, a branch in run() and, if it takes exactly one argument, an entry in
// oneArgument there.
const QStringList kCommands{QStringLiteral("login"), QStringLiteral("register"), QStringLiteral("reset-password"),
                            QStringLiteral("logout"), QStringLiteral("status"), QStringLiteral("nodes"),
                            QStringLiteral("select"), QStringLiteral("mode"), QStringLiteral("region"),
                            QStringLiteral("connect"), QStringLiteral("config-text"), QStringLiteral("devices"),
                            QStringLiteral("unbind"), QStringLiteral("plans"), QStringLiteral("coupons"),
                            QStringLiteral("buy"), QStringLiteral("order-status"), QStringLiteral("orders"),
                            QStringLiteral("cancel"), QStringLiteral("update-check"), QStringLiteral("feedback"),
                            QStringLiteral("rules"), QStringLiteral("connections")};

// Expects a path that starts with "/". All trailing slashes of the configured site are dropped
// first, so "site//" and "/protocol-service" join to "site/protocol-service" with a single slash
// between them.
QString sitePage(const QString &path)
{
    QString site = AppSettings::instance().webSite;
    while (site.endsWith(QLatin1Char('/')))
        site.chop(1);
    return site + path;
}

} // namespace

// Returns true when the command may go on. There are three ways to get there: an agreement already
// stored, the --accept-privacy option, or a yes typed on a terminal. Everything is printed on
// standard error, so the command's own output stays the only thing on standard output.
QCoro::Task<bool> CliApp::ensurePrivacyAgreed(bool stored)
{
    // Nothing has to be passed to m_user here, because run() has already given it the stored
    // value.
    if (stored)
        co_return true;
    const QString terms = QStringLiteral("  《服务条款》 ") + sitePage(QStringLiteral("/protocol-service"));
    const QString policy = QStringLiteral("  《隐私政策》 ") + sitePage(QStringLiteral("/protocol-private"));
    if (m_options.acceptPrivacy) {
        err(QStringLiteral("--accept-privacy: 已同意《服务条款》和《隐私政策》："));
        err(terms);
        err(policy);
    } else if (!Terminal::isTerminal(stdin)) {
        // With no terminal the question is not asked at all: login, register and reset-password
        // read their codes and passwords from the same standard input, and a question would
        // swallow the first of those lines.
        err(QStringLiteral("使用 Qel 的服务前，请先阅读并同意《服务条款》和《隐私政策》："));
        err(terms);
        err(policy);
        err(QStringLiteral("在终端中运行本命令以确认，或在命令前加上 --accept-privacy 表示同意"));
        co_return false;
    } else {
        // The privacy screen's texts, once, before anything is sent.
        err(QStringLiteral("亲爱的用户，感谢您信任并使用Qel加速器!"));
        err(QStringLiteral("我们重视您的隐私，因此根据相关法律制定了《服务协议》和《隐私政策》，请您在点击同意之前仔细阅读并充分理解相关条款，重点内容将在下方说明，方便您了解自己的权益。"));
        err(QStringLiteral("【重点】我们将通过隐私政策向您说明："));
        err(QStringLiteral("1、为了更好地为您提供服务，我们会根据您的授权内容，收集对应的必要信息（例如注册需要的手机号码、设备信息等）。"));
        err(QStringLiteral("2、未经您的同意，我们不会将上述信息共享给第三方或用于您未授权的其他用途。"));
        err(terms);
        err(policy);
        std::fprintf(stderr, "同意并继续？[y/N] ");
        std::fflush(stderr);
        // At end of input the line stays empty, which counts as a no. The answer is trimmed and
        // lower-cased before it is compared, so " Y " is taken as "y"; whatever is not one of the
        // four accepted words declines.
        std::string line;
        std::getline(std::cin, line);
        const QString answer = QString::fromStdString(line).trimmed().toLower();
        if (answer != QLatin1String("y") && answer != QLatin1String("yes") && answer != QStringLiteral("是")
            && answer != QStringLiteral("同意")) {
            err(QStringLiteral("未同意，命令没有执行"));
            co_return false;
        }
    }
    // A failed write is reported but does not stop the command: the agreement holds for this run,
    // and only a later one has to ask again.
    if (!co_await SharedPreferencesUtil::getInstance().setBool(kPrivateState, true))
        err(QStringLiteral("同意已记下，但偏好设置无法写入：下次还会再问"));
    // The constructor switched this off; from here on the refreshes of this run may record the
    // agreement again, for example after a sign-out has emptied the store.
    m_user->setRecordsPrivacyAgreement(true);
    co_return true;
}

// The first signal while connected asks connect() to disconnect in order; a second one, or one
// that arrives when there is no connection to take down, ends the event loop at once. The status
// follows the shell's custom of 128 plus the signal number, so SIGINT (2) gives 130.
void CliApp::interrupt(int signal)
{
    const int status = 128 + signal;
    if (m_disconnectsOnInterrupt && !m_interrupted) {
        // Set before the signal is emitted, so a second Ctrl-C during the disconnect skips this
        // branch and ends the program immediately.
        m_interrupted = true;
        emit interrupted();
        // Going down takes a moment (relay back, tunnel stopped); it never holds the process.
        QTimer::singleShot(kDisconnectLimit, this, [status] { QCoreApplication::exit(status); });
        return;
    }
    // Also reached while connect() is still bringing the tunnel up, since m_disconnectsOnInterrupt
    // is set only afterwards. The flag tells connect() not to wait for a signal that has already
    // come.
    m_interrupted = true;
    qCDebug(lcTunnel) << "interrupted; ending now";
    QCoreApplication::exit(status);
}

// Takes the command name and its arguments, with the global options already removed. The steps
// build on each other: usage is checked before anything is sent or stored, the agreement comes
// before the user refresh, and the refresh comes before the commands that ask m_user whether
// someone is signed in.
QCoro::Task<int> CliApp::run(QStringList args)
{
    if (args.isEmpty() || !kCommands.contains(args.first())) {
        err(QString::fromUtf8(kUsage));
        co_return 2;
    }
    // From here on args holds only the arguments, so the counts below leave out the command name.
    const QString command = args.takeFirst();
    // The user's rules and the connection list need neither the backend nor a sign-in.
    if (command == QLatin1String("rules"))
        co_return co_await rules(args);
    if (command == QLatin1String("connections")) {
        if (!args.isEmpty()) {
            err(QString::fromUtf8(kUsage));
            co_return 2;
        }
        co_return co_await connections();
    }
    const bool variadic = command == QLatin1String("update-check") || command == QLatin1String("feedback");
    static const QStringList oneArgument{QStringLiteral("login"), QStringLiteral("register"),
                                         QStringLiteral("reset-password"), QStringLiteral("select"),
                                         QStringLiteral("mode"), QStringLiteral("unbind"),
                                         QStringLiteral("order-status"), QStringLiteral("cancel")};
    // "select 3" has the one argument it wants, while "nodes 3" has one where none is wanted and
    // ends with status 2. The dispatch below uses args.at(0) without a check of its own, so each
    // command that does so must be listed in oneArgument.
    const int wanted = oneArgument.contains(command) ? 1 : 0;
    // "buy" takes its plan and options, update-check and feedback a varying number: they read
    // them themselves.
    if (!variadic && (command == QLatin1String("buy") ? args.isEmpty() : args.size() != wanted)) {
        err(QString::fromUtf8(kUsage));
        co_return 2;
    }
    // Runs ahead of the refresh and the commands, so that all of them work with the stored base
    // address.
    co_await ServerModel::applyStoredBaseUrl();
    // An agreement given in the window or an earlier run stays recorded by this run's refreshes
    // (a sign-out empties the store and the refresh after it writes it again).
    const bool agreed = (co_await SharedPreferencesUtil::getInstance().getBool(kPrivateState)).value_or(false);
    m_user->setRecordsPrivacyAgreement(agreed);
    // --accept-privacy leads here for the local commands too, so "--accept-privacy status" records
    // the agreement although status alone would not need it. When one is stored already, the call
    // returns without printing anything.
    if ((m_options.acceptPrivacy || !kLocalCommands.contains(command)) && !co_await ensurePrivacyAgreed(agreed))
        co_return 1;
    // These two commands leave before the leftover proxy check below, so they do not touch the
    // desktop's proxy setting. They have a try block of their own because they also leave before
    // the one around the dispatch.
    if (variadic) {
        co_await m_user->refreshData();
        try {
            if (command == QLatin1String("feedback"))
                co_return co_await feedback(args);
            co_return co_await updateCheck(args);
        } catch (const std::exception &e) {
            err(QStringLiteral("[网络错误]") + QString::fromUtf8(e.what()));
            co_return 1;
        }
    }
    // The commands decide with m_user->isLogin(), which has to reflect this refresh before any of
    // them runs.
    co_await m_user->refreshData();
    // A run that was killed while connected left the desktop pointed at its port.
    // (Unless that run is alive: then the setting is its own.)
    if (!AppModel::tunnelRunsElsewhere())
        co_await m_app->systemProxy()->restoreLeftover();
    // Each branch awaits its command inside this block, so an exception that a command lets
    // through, such as one from startUp(), is thrown again here and becomes one error line and
    // status 1. Returning the task without awaiting it would carry the exception past the catch.
    try {
        if (command == QLatin1String("login"))
            co_return co_await login(args.at(0));
        if (command == QLatin1String("register"))
            co_return co_await registerAccount(args.at(0));
        if (command == QLatin1String("reset-password"))
            co_return co_await resetPassword(args.at(0));
        if (command == QLatin1String("logout")) {
            // The sign-out guard refuses in this case as well, but signOut() then only says false,
            // which would be reported below as a store that cannot be written. Checking first
            // gives the user the real reason.
            if (AppModel::tunnelRunsElsewhere()) {
                err(QStringLiteral("Qel 已在另一个窗口或 qel-cli 中连接，请先在那里断开再退出登录"));
                co_return 1;
            }
            if (!co_await m_user->signOut()) {
                err(QStringLiteral("退出登录失败：偏好设置无法写入"));
                co_return 1;
            }
            out(QStringLiteral("已退出登录"));
            co_return 0;
        }
        if (command == QLatin1String("status"))
            co_return co_await status();
        if (command == QLatin1String("nodes"))
            co_return co_await nodes();
        if (command == QLatin1String("select"))
            co_return co_await select(args.at(0));
        if (command == QLatin1String("mode"))
            co_return co_await mode(args.at(0));
        if (command == QLatin1String("region"))
            co_return co_await region();
        if (command == QLatin1String("connect"))
            co_return co_await connect();
        if (command == QLatin1String("config-text"))
            co_return co_await configText();
        if (command == QLatin1String("devices"))
            co_return co_await devices();
        if (command == QLatin1String("unbind"))
            co_return co_await unbind(args.at(0));
        if (command == QLatin1String("plans"))
            co_return co_await plans();
        if (command == QLatin1String("coupons"))
            co_return co_await coupons();
        if (command == QLatin1String("buy"))
            co_return co_await buy(args);
        if (command == QLatin1String("order-status"))
            co_return co_await orderStatus(args.at(0));
        if (command == QLatin1String("orders"))
            co_return co_await orders();
        if (command == QLatin1String("cancel"))
            co_return co_await cancel(args.at(0));
    } catch (const std::exception &e) {
        err(QStringLiteral("[网络错误]") + QString::fromUtf8(e.what()));
        co_return 1;
    }
    // Reached only by a name that is in kCommands but has no branch above.
    err(QString::fromUtf8(kUsage));
    co_return 2;
}

// The password is read and both inputs are checked before startUp(), so a mistyped address or a
// short password costs no network traffic and no relay start.
QCoro::Task<int> CliApp::login(QString email)
{
    const QString password = readPasswordLine();
    static const QRegularExpression emailRe(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"));
    if (email.isEmpty() || !emailRe.match(email).hasMatch()) {
        err(QStringLiteral("请输入正确邮箱"));
        co_return 1;
    }
    if (password.size() < 6) {
        err(QStringLiteral("请输入6个以上字符的有效密码"));
        co_return 1;
    }
    co_await startUp();
    try {
        // The temporary LoginModel lives until the end of this full expression, so it outlasts the
        // wait for the answer.
        const QVariantMap answer = co_await LoginModel().signIn(m_user, email, password);
        // Both are required: the backend must have accepted the credentials and the user model
        // must really hold a session afterwards. Otherwise the answer's own message is shown and
        // the status is 1.
        if (answer.value(QStringLiteral("success")).toBool() && m_user->isLogin()) {
            out(QStringLiteral("已登录 ") + email);
            co_return 0;
        }
        err(answer.value(QStringLiteral("msg")).toString());
    } catch (const std::exception &e) {
        qCDebug(lcAccount) << "login error:" << e.what();
        err(QStringLiteral("[网络错误]登录失败"));
    }
    co_return 1;
}

namespace {

// A line typed on standard input, with a prompt when that is a terminal.
QString readLine(const char *prompt)
{
    // The prompt goes to standard error and only when someone is typing, so neither piped input
    // nor captured output ever sees it.
    if (Terminal::isTerminal(stdin))
        std::fprintf(stderr, "%s", prompt);
    // End of input gives an empty text, which the callers pass on to the form's own checks. The
    // carriage return of a line ended the Windows way is dropped, so "123456" followed by one
    // still reads as "123456".
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return QString::fromStdString(line).trimmed();
}

// The toasts the screens' models show, as lines while it lives: errors on standard error,
// the rest on standard output. Returns how many errors were shown.
class ToastEcho
{
public:
    // Bridges the window's models to the command line: they report by adding rows to the shared
    // toast model, and each added row is printed as it comes in. Only toasts shown while this
    // object lives are printed and counted, so it has to be made before the flow it should listen
    // to.
    ToastEcho()
    {
        ToastModel *toasts = AppTool::instance()->toasts();
        m_connection = QObject::connect(toasts, &QAbstractItemModel::rowsInserted, toasts,
                                        [this, toasts](const QModelIndex &, int first, int last) {
                                            // One signal may announce several rows at once; first
                                            // and last are both included.
                                            for (int row = first; row <= last; ++row) {
                                                const bool isError = toasts->isErrorAt(row);
                                                (isError ? err : out)(toasts->messageAt(row));
                                                m_errors += isError ? 1 : 0;
                                            }
                                        });
    }
    // The slot uses this object, while the toast model outlives it. Without the disconnect the
    // next toast would run the slot on an object that is gone.
    ~ToastEcho() { QObject::disconnect(m_connection); }
    int errors() const { return m_errors; }

private:
    QMetaObject::Connection m_connection;
    int m_errors = 0;
};

} // namespace

// Shared first half of registerAccount() and resetPassword(). The form is taken by reference
// across the waits, which holds because the calling coroutine keeps it in its own frame while it
// awaits this one.
QCoro::Task<bool> CliApp::sendCode(CodeFormModel &form, QString email)
{
    ToastEcho echo;
    co_await startUp();
    co_await form.sendCodeFlow(email);
    // sendCodeFlow() gives no result here, so success is read from its effects: no error toast was
    // shown and the form's countdown to the next code is running. The second test catches a flow
    // that ended early without any message.
    co_return echo.errors() == 0 && form.countdown()->running();
}

// Works in two halves around the code the user receives: sendCode() has it sent, then the code and
// the password are read and submitted through the same form object. With piped input the code must
// be the first line and the password the second.
QCoro::Task<int> CliApp::registerAccount(QString email)
{
    // Makes the form work on this program's user model, whose sign-in state is what decides the
    // result at the end.
    SharedModels::instance().userModel = m_user;
    RegisterPageModel form;
    if (!co_await sendCode(form, email))
        co_return 1;
    const QString code = readLine("验证码: ");
    const QString password = readPasswordLine();
    // A new echo starts counting from zero, so only errors from the submission count; the one
    // inside sendCode() ended with that call.
    ToastEcho echo;
    co_await form.submitFlow(email, code, password, QString());
    if (form.privacyShown()) {
        // Asking for an account on the command line is the agreement the sheet asks for.
        out(QStringLiteral("我们重视您的隐私: 同意并继续"));
        co_await form.agreeFlow();
    }
    // Absence of an error is not enough: the form may stop without a message, so the session
    // itself is checked too.
    if (echo.errors() == 0 && m_user->isLogin()) {
        out(QStringLiteral("已登录 ") + email);
        co_return 0;
    }
    co_return 1;
}

QCoro::Task<int> CliApp::resetPassword(QString email)
{
    // The form signs this machine out when the reset is for the account signed in here.
    SharedModels::instance().userModel = m_user;
    ResetPassPageModel form;
    // Set when the form asks to be closed, which is taken here as its sign of success. The flow
    // itself returns nothing to test, so this flag and the error count decide together.
    bool done = false;
    QObject::connect(&form, &CodeFormModel::closeRequested, &form, [&done] { done = true; });
    if (!co_await sendCode(form, email))
        co_return 1;
    const QString code = readLine("验证码: ");
    const QString password = readPasswordLine();
    ToastEcho echo;
    co_await form.submitFlow(email, code, password);
    if (done && echo.errors() == 0) {
        out(QStringLiteral("密码已重置"));
        co_return 0;
    }
    co_return 1;
}

// Works from the stored state and the refresh made in run(), without startUp(), so it also answers
// when nobody is signed in. Each further line has a text for a missing value and the status is
// always 0 once it gets to the end.
QCoro::Task<int> CliApp::status()
{
    auto &store = SharedPreferencesUtil::getInstance();
    if (!m_user->isLogin()) {
        out(QStringLiteral("未登录"));
    } else {
        const QVariantMap user = m_user->userInfoMap();
        out(QStringLiteral("已登录 ") + user.value(QStringLiteral("email")).toString());
        out(QStringLiteral("套餐到期: ") + user.value(QStringLiteral("setMealExpiredTime")).toString());
    }
    // Loads the chosen node and the automatic selection into the model; the two reads below depend
    // on it having finished.
    co_await m_servers->getSelectServer();
    const auto &node = m_servers->selectServerEntity();
    const QString nodeName = node ? node->name : QStringLiteral("选择连接节点");
    out(QStringLiteral("节点: ") + (m_servers->autoSelect() ? QStringLiteral("自动选择 · ") + nodeName : nodeName));
    // 1 means global; a missing value counts as 0, the smart mode, which is the same encoding
    // mode() writes.
    const qint64 mode = (co_await store.getInt(QStringLiteral("QEL_GLOBAL_MODE"))).value_or(0);
    out(QStringLiteral("模式: ") + StatusText::modeLabel(mode == 1));
    // Three cases are kept apart: no value means the region was never detected, true is the
    // mainland, false is abroad. Testing the value alone would show an undetected region as
    // abroad.
    const auto inChina = co_await store.getBool(QStringLiteral("QEL_IS_CNIP"));
    out(QStringLiteral("地区: ") + (!inChina ? QStringLiteral("未检测") : *inChina ? QStringLiteral("中国大陆") : QStringLiteral("海外")));
    // The tunnel runs in another process (the window or "connect"), which keeps its figures.
    if (const auto traffic = TrafficMeter::readSnapshot(TrafficMeter::defaultSnapshotPath()))
        out(QStringLiteral("流量: ") + StatusText::totals(traffic->bytesUp, traffic->bytesDown, traffic->connections));
    else
        out(QStringLiteral("流量: 未连接"));
    co_return 0;
}

// Returns true only with a session and a freshly loaded node list in m_servers. Each failure
// prints its own message, so callers just return 1 without adding another.
QCoro::Task<bool> CliApp::ensureNodes()
{
    if (!m_user->isLogin()) {
        err(QStringLiteral("登录失效，请重新登录"));
        co_return false;
    }
    co_await startUp();
    // A false from getServerList() is taken as an expired session, whereas an exception is
    // reported as a network error.
    bool ok = false;
    try {
        ok = co_await m_servers->getServerList();
    } catch (const std::exception &) {
        err(QStringLiteral("[网络错误]节点刷新失败"));
        co_return false;
    }
    if (!ok)
        err(QStringLiteral("登录失效，请重新登录"));
    co_return ok;
}

QCoro::Task<int> CliApp::nodes()
{
    if (!co_await ensureNodes())
        co_return 1;
    // As the node sheet shows them: each node's handshake time, or 超时.
    co_await m_servers->measureLatency();
    // The references are taken after the measurement and nothing is awaited while they are in use,
    // so the list cannot be replaced beneath the loop.
    const auto &list = *m_servers->serverEntityList();
    const auto &selected = m_servers->selectServerEntity();
    for (qsizetype i = 0; i < list.size(); ++i) {
        const ServerEntity &node = list.at(i);
        const bool mark = selected && selected->id == node.id;
        // The name and the label are filled in by a single two-text arg() call. Chained calls
        // would look for placeholders in text already inserted, so a node named "A%4" would have
        // its own name altered.
        QString line = QStringLiteral("%1 %2  %3  %4").arg(mark ? QStringLiteral("*") : QStringLiteral(" ")).arg(i).arg(node.name, node.congestionStateLabel);
        // An empty label means there is no time to show; the line then ends after the congestion
        // label.
        if (const QString ping = NodeLatency::label(node.ping); !ping.isEmpty())
            line += QStringLiteral("  ") + ping;
        out(line);
    }
    co_return 0;
}

QCoro::Task<int> CliApp::select(QString indexText)
{
    // Handled before the node list is loaded, so switching to the automatic selection needs
    // neither a session nor the network.
    if (indexText == QLatin1String("auto")) {
        co_await m_servers->setAutoSelect(true);
        out(QStringLiteral("自动选择"));
        co_return 0;
    }
    // toInt() gives 0 for text that is no number, so without this flag "select abc" would choose
    // node 0. The range can only be checked after the list is loaded, because the index counts
    // positions in that list, as nodes() prints them.
    bool isNumber = false;
    const int index = indexText.toInt(&isNumber);
    if (!co_await ensureNodes())
        co_return 1;
    const auto &list = *m_servers->serverEntityList();
    if (!isNumber || index < 0 || index >= list.size()) {
        err(QStringLiteral("你还没有选择节点"));
        co_return 1;
    }
    // A node of the user's own choosing ends 自动选择.
    co_await m_servers->setAutoSelect(false);
    m_servers->setSelectServerEntity(list.at(index));
    m_servers->setSelectServerIndex(index);
    // The store writes were started above; this read waits for them.
    co_await SharedPreferencesUtil::getInstance().getMap(QStringLiteral("QEL_SELECT_SERVER"));
    out(list.at(index).name);
    co_return 0;
}

// Only stores the choice, 1 for global and 0 for smart; it does not touch a tunnel that is already
// running through this object. Any other word is wrong usage, status 2.
QCoro::Task<int> CliApp::mode(QString mode)
{
    if (mode != QLatin1String("smart") && mode != QLatin1String("global")) {
        err(QString::fromUtf8(kUsage));
        co_return 2;
    }
    const bool global = mode == QLatin1String("global");
    co_await SharedPreferencesUtil::getInstance().setInt(QStringLiteral("QEL_GLOBAL_MODE"), global ? 1 : 0);
    out(StatusText::modeLabel(global));
    co_return 0;
}

QCoro::Task<int> CliApp::region()
{
    // Awaited before myIp() is read, so the address and the region printed below come from the
    // same detection.
    const bool inside = co_await m_myIp->getIPInfo();
    out(QStringLiteral("IP: ") + m_myIp->myIp());
    out(inside ? QStringLiteral("中国大陆") : QStringLiteral("海外"));
    co_return 0;
}

// Common preparation of the commands that talk to the backend. The relay and the remote
// configuration are optional and their errors end here, but the region detection stands outside
// any try block, so an exception from it reaches the caller.
QCoro::Task<> CliApp::startUp()
{
    // Region detection first: it decides whether the API client goes through the relay, and
    // so whether a relay is needed at all. Then the remote configuration.
    co_await m_myIp->getIPInfo();
    co_await relayIfUsed();
    // Best effort: when the remote configuration cannot be had, the command goes on without it and
    // the reason appears only in the debug log.
    try {
        co_await m_servers->getConfig();
    } catch (const std::exception &e) {
        qCDebug(lcBackend) << "getConfig error:" << e.what();
    }
}

QCoro::Task<> CliApp::relayIfUsed()
{
    // Waits up to 3 s for the relay's port and does not look at the outcome. A relay that fails or
    // is slow therefore does not fail the command; the backend call that follows shows whether it
    // can be reached.
    try {
        co_await m_relay->setProxy();
        // The window's relay (or our own) takes the backend's calls once its port is open.
        co_await m_relay->waitUntilListening(3000);
    } catch (const std::exception &e) {
        qCDebug(lcTunnel) << "relay start error:" << e.what();
    }
}

// Called from a one-second timer and from every change of the tunnel model, so the same state
// comes by many times; the comparison with m_lastStatus keeps it to one line. force prints the
// line even if it equals the last one, which gives connect() its starting line.
void CliApp::printStatus(bool force)
{
    // One line per state, printed when it changes (no blinking dots on a terminal or in a log).
    QString line;
    if (m_app->state() == AppModel::State::Reconnecting)
        line = StatusText::reconnecting(m_app->offline());
    else if (m_app->isCollecting())
        line = StatusText::label(m_app->shownStatus(), true, true);
    else
        line = StatusText::label(m_app->shownStatus(), false, false);
    if (force || line != m_lastStatus) {
        m_lastStatus = line;
        out(line);
    }
}

// Lives as long as the connection: it brings the tunnel up, waits for interrupted(), then takes
// everything down again. That signal has two senders, interrupt() for Ctrl-C and the healEnded
// handler below, and healCode tells them apart afterwards.
QCoro::Task<int> CliApp::connect()
{
    if (!co_await ensureNodes())
        co_return 1;
    printStatus(true);
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, this, [this] { printStatus(false); });
    // A state shorter than a tick ("连接..." on a quick connect) is still printed.
    QObject changes; // the connection ends with this command
    QObject::connect(m_app, &AppModel::changed, &changes, [this] { printStatus(false); });
    QObject::connect(m_app, &AppModel::failedOver, &changes,
                     [this](const QString &name) { out(StatusText::failedOver(name)); });
    QObject::connect(m_app->systemProxy(), &SystemProxySwitch::changedElsewhere, &changes,
                     [] { out(SystemProxySwitch::changedElsewhereText()); });
    // A reconnection the backend refused ends the command as a refused connect would.
    int healCode = ConnectResult::Ok;
    QObject::connect(m_app, &AppModel::healEnded, &changes, [this, &healCode](int c) {
        // Stored before the signal, because the coroutine that the signal wakes reads healCode to
        // choose between an ordinary disconnect and a failure.
        healCode = c;
        emit interrupted();
    });
    ticker.start(1000);

    // A code other than 0 does not always mean there is no tunnel. The message is printed in any
    // case, but the command ends here only if status() says the tunnel is down; otherwise it stays
    // connected and goes on to wait.
    const int code = co_await m_app->togglePowerButton();
    printStatus(false);
    if (code != 0) {
        const QString message = ConnectResult::message(code);
        if (!message.isEmpty())
            err(message);
        if (code == ConnectResult::LoginInvalid)
            co_await m_user->signOut();
        if (!m_app->status()) {
            m_app->stopTunnelCore();
            co_await m_relay->stopProxy();
            co_return 1;
        }
    }
    // From here on Ctrl-C means an orderly disconnect instead of an immediate end. If it was
    // pressed during the connecting, its signal is already past and waiting for another would
    // never end, hence the test of m_interrupted.
    m_disconnectsOnInterrupt = true;
    if (!m_interrupted)
        co_await qCoro(this, &CliApp::interrupted);
    // The reconnection was given up, so there is no orderly disconnect to run: the reason is
    // shown, an invalid session is signed out, and the core and the relay are stopped with status
    // 1.
    if (healCode != ConnectResult::Ok) {
        printStatus(false);
        const QString message = ConnectResult::message(healCode);
        if (!message.isEmpty())
            err(message);
        if (healCode == ConnectResult::LoginInvalid)
            co_await m_user->signOut();
        m_app->stopTunnelCore();
        co_await m_relay->stopProxy();
        co_return 1;
    }
    // The tunnel may already be down by now, and toggling it then would connect again instead of
    // disconnecting.
    if (m_app->status()) {
        const int down = co_await m_app->togglePowerButton();
        printStatus(false);
        if (down != 0)
            err(ConnectResult::message(down));
    }
    // The disconnect hands the rest of the desktop's setting back in the background; waiting
    // for it here keeps the exit path from putting the whole setting back a second time.
    co_await m_app->systemProxy()->settled();
    // The exit sequence: the tunnel, then the relay.
    m_app->stopTunnelCore();
    co_await m_relay->stopProxy();
    // A failed net test still counts as success, because the tunnel stayed up until the user ended
    // it; other connect codes give 1 even after an orderly disconnect.
    co_return code == 0 || code == ConnectResult::NetTestFailed ? 0 : 1;
}

// Takes the same path as connect() up to the finished configuration and starts no tunnel. What is
// printed is the redacted text, so the output can be shown to others without the password.
QCoro::Task<int> CliApp::configText()
{
    if (!co_await ensureNodes())
        co_return 1;
    const int code = co_await m_app->buildConfigOnly();
    if (code != 0) {
        err(ConnectResult::message(code));
        co_return 1;
    }
    out(m_app->redactedConfigText());
    co_return 0;
}

namespace {

// A backend text on one line of tab-separated output: no tabs or line breaks of its own.
QString oneField(QString text)
{
    // Characters are replaced one for one, never removed, so a tab between "a" and "b" becomes a
    // single space. The control category covers tabs, line breaks and the escape character; the
    // two Unicode separators belong to other categories and are therefore named separately.
    for (QChar &c : text)
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = u' ';
    return text;
}

} // namespace

// No value means that it failed and the message has been printed; an empty list is a valid answer.
// Callers have to test the optional, not the size.
QCoro::Task<std::optional<QList<MyDeviceEntity>>> CliApp::deviceList()
{
    if (!m_user->isLogin()) {
        err(QStringLiteral("登录失效，请重新登录"));
        co_return std::nullopt;
    }
    co_await startUp();
    try {
        // The refusal is caught apart from other errors below, so that the backend's own wording
        // is shown instead of the general network message.
        const QList<MyDeviceEntity> list = co_await DeviceService().deviceList();
        // The count the connection controller checks, as the device screen keeps it.
        co_await SharedPreferencesUtil::getInstance().setInt(QStringLiteral("QEL_NUM_DEVICES"), list.size());
        co_return list;
    } catch (const RefusedAnswer &e) {
        err(e.msg());
    } catch (const std::exception &e) {
        qCDebug(lcCommerce) << "device list error:" << e.what();
        err(QStringLiteral("[网络错误]设备信息获取失败"));
    }
    co_return std::nullopt;
}

// The index in the first column is the position in the list just fetched, which is what unbind()
// takes. The mark for this machine is an extra fourth field, so lines of other devices have only
// three.
QCoro::Task<int> CliApp::devices()
{
    const auto list = co_await deviceList();
    if (!list)
        co_return 1;
    const QString here = HttpUtil::getDeviceId();
    for (qsizetype i = 0; i < list->size(); ++i) {
        const MyDeviceEntity &d = list->at(i);
        QString line = QString::number(i) + u'\t' + oneField(d.deviceName) + u'\t' + oneField(d.deviceId);
        if (MyDevicePageModel::isThisMachine(d, here))
            line += QStringLiteral("\t(本机)");
        out(line);
    }
    co_return 0;
}

// Fetches the list afresh, so the index refers to the devices as they are now and not to an
// earlier printout. An index that is no number or out of range ends with status 2, a refusal to
// unbind with 1.
QCoro::Task<int> CliApp::unbind(QString indexText)
{
    bool isNumber = false;
    const int index = indexText.toInt(&isNumber);
    const auto list = co_await deviceList();
    if (!list)
        co_return 1;
    if (!isNumber || index < 0 || index >= list->size()) {
        err(QStringLiteral("没有这个设备: ") + indexText);
        co_return 2;
    }
    const MyDeviceEntity device = list->at(index);
    if (MyDevicePageModel::isThisMachine(device, HttpUtil::getDeviceId())) {
        err(QStringLiteral("不能解绑本机"));
        co_return 1;
    }
    // Starts as failure and becomes 0 only on a successful answer. The recount below runs in
    // either case and never changes it.
    int status = 1;
    try {
        HttpParams params;
        params.set(QStringLiteral("deviceId"), device.deviceId);
        const QVariantMap answer = co_await DeviceService().unBound(params);
        if (HttpUtil::isSuccess(answer)) {
            out(QStringLiteral("解绑成功"));
            status = 0;
        } else {
            const QString msg = answer.value(QStringLiteral("msg")).toString();
            err(msg.isEmpty() ? QStringLiteral("解绑失败") : msg);
        }
    } catch (const std::exception &e) {
        qCDebug(lcCommerce) << "unBound error:" << e.what();
        err(QStringLiteral("[网络错误]解绑失败"));
    }
    // The stored count follows the backend's view, as after an unbinding on the screen.
    try {
        // Done even after a failed unbinding, because the request may have taken effect although
        // its answer was lost. An error here is only logged and leaves the stored count as it was.
        const QList<MyDeviceEntity> after = co_await DeviceService().deviceList();
        co_await SharedPreferencesUtil::getInstance().setInt(QStringLiteral("QEL_NUM_DEVICES"), after.size());
    } catch (const std::exception &e) {
        qCDebug(lcCommerce) << "device list reload error:" << e.what();
    }
    co_return status;
}

// The counterpart of ensureNodes() for the account and order commands, which need a session and a
// prepared connection but no node list.
QCoro::Task<bool> CliApp::ensureSignedIn()
{
    if (!m_user->isLogin()) {
        err(QStringLiteral("登录失效，请重新登录"));
        co_return false;
    }
    co_await startUp();
    co_return true;
}

namespace {

// The catalogue as the plan screen takes it: the methods, and the plans only along with them.
QCoro::Task<std::optional<PlanSelection>> loadCatalogue()
{
    // Plans are taken over only if there is at least one payment method, so a catalogue without
    // methods ends up with no plans as well. Both cases then run into the throw below, which this
    // function catches itself to give one message for every kind of failure.
    PlanSelection sel;
    try {
        const PlanCatalogue catalogue = co_await PlanService().plan();
        sel.methods = catalogue.pay;
        if (!sel.methods.isEmpty())
            sel.plans = catalogue.meal;
        co_await storePayList(sel.methods);
        if (sel.plans.isEmpty())
            throw RecordError("no plan to select");
        co_return sel;
    } catch (const std::exception &e) {
        qCDebug(lcCommerce) << "套餐信息获取失败" << e.what();
    }
    err(QStringLiteral("套餐信息获取失败"));
    co_return std::nullopt;
}

// An amount as the backend wrote it: a text unchanged, a number with two decimals.
QString amountText(const QVariant &v)
{
    // The text "12.5" stays "12.5", the number 12.5 becomes "12.50", and a missing or null value
    // gives an empty text, which chargedAmount() takes as not known.
    if (v.typeId() == QMetaType::QString)
        return v.toString().trimmed();
    bool ok = false;
    const double d = v.toDouble(&ok);
    return ok && v.isValid() && !v.isNull() ? QString::number(d, 'f', 2) : QString();
}

// What the backend charges for an order: its answer's amount, else the order's own record.
// Empty when neither says: the amount computed here is an estimate, not what is charged.
QCoro::Task<QString> chargedAmount(QVariantMap orderData, QString orderNo)
{
    // The order query is made only when the order answer names no amount. An error in it is just
    // logged, because the order exists by then and the caller still has to print its number.
    QString amount = amountText(orderData.value(QStringLiteral("orderAmount")));
    if (!amount.isEmpty())
        co_return amount;
    try {
        HttpParams params;
        params.set(QStringLiteral("orderNo"), orderNo);
        const QVariantMap answer = co_await PlanService().queryOrder(params);
        if (HttpUtil::isSuccess(answer))
            amount = amountText(answer.value(QStringLiteral("data")).toMap().value(QStringLiteral("orderAmount")));
    } catch (const std::exception &e) {
        qCDebug(lcCommerce) << "order query error:" << e.what();
    }
    co_return amount;
}

} // namespace

QCoro::Task<int> CliApp::plans()
{
    if (!co_await ensureSignedIn())
        co_return 1;
    const auto sel = co_await loadCatalogue();
    if (!sel)
        co_return 1;
    for (qsizetype i = 0; i < sel->plans.size(); ++i) {
        const PlanEntity &p = sel->plans.at(i);
        // Stays empty when the plan has no monthly average, and becomes "?" when there is one that
        // cannot be read. Both prices are guarded separately, so one malformed amount does not
        // hide the rest of the list.
        QString perDay;
        try {
            if (p.monAvgPrice)
                perDay = Money::perDay(*p.monAvgPrice);
        } catch (const MoneyError &e) {
            qCDebug(lcCommerce) << "per-day price:" << e.what();
            perDay = QStringLiteral("?");
        }
        QString price;
        try {
            price = Money::format(Money::parseCents(p.salePrice.value_or(QString())));
        } catch (const MoneyError &) {
            price = QStringLiteral("?");
        }
        out(QString::number(i) + u'\t' + oneField(p.name) + u'\t' + price + u'\t' + perDay);
    }
    out(QStringLiteral("付款方式"));
    // Marks the method that buy() uses when no --method is given. The indexes printed here are the
    // ones --method takes.
    const int preselected = preselectedPayIndex(sel->methods);
    for (qsizetype i = 0; i < sel->methods.size(); ++i) {
        const PayEntity &m = sel->methods.at(i);
        out(QString::number(i) + u'\t' + oneField(m.name) + u'\t' + oneField(m.busiCode.value_or(QString()))
            + (i == preselected ? QStringLiteral("\t*") : QString()));
    }
    co_return 0;
}

// The first column is the coupon's number, which is the value "buy --coupon" expects, not its
// position in the list.
QCoro::Task<int> CliApp::coupons()
{
    if (!co_await ensureSignedIn())
        co_return 1;
    try {
        const QList<CouponEntity> list = co_await UserService().couponList();
        for (const CouponEntity &c : list) {
            out(oneField(c.memberCouponNo.value_or(QString())) + u'\t' + oneField(c.couponName) + u'\t'
                + oneField(c.amount.value_or(QString())) + u'\t' + CouponEntity::stateText(c.state));
        }
        co_return 0;
    } catch (const RefusedAnswer &e) {
        err(e.msg());
    } catch (const std::exception &e) {
        qCDebug(lcCommerce) << "coupon list error:" << e.what();
        err(QStringLiteral("[网络错误]优惠券获取失败"));
    }
    co_return 1;
}

// Goes from cheap checks to the order itself: options first, then session and catalogue, then
// plan, method and coupon, and only at the end the request that creates an order. Everything that
// can be refused here is refused before that request. It relies on run() having made sure that
// there is at least one argument.
QCoro::Task<int> CliApp::buy(QStringList args)
{
    bool isNumber = false;
    const int planIndex = args.takeFirst().toInt(&isNumber);
    // -1 stands for no --method given; a negative number from the user is turned away below, so
    // the two cannot be confused.
    int methodIndex = -1;
    std::optional<QString> couponNo;
    bool qr = false;
    while (!args.isEmpty()) {
        // An option that needs a value but comes last fails its isEmpty() test and falls through
        // to the usage error. When an option is repeated, the last one counts.
        const QString a = args.takeFirst();
        if (a == QLatin1String("--qr")) {
            qr = true;
        } else if (a == QLatin1String("--method") && !args.isEmpty()) {
            bool ok = false;
            methodIndex = args.takeFirst().toInt(&ok);
            if (!ok || methodIndex < 0) {
                err(QString::fromUtf8(kUsage));
                co_return 2;
            }
        } else if (a == QLatin1String("--coupon") && !args.isEmpty()) {
            couponNo = args.takeFirst();
        } else {
            err(QString::fromUtf8(kUsage));
            co_return 2;
        }
    }
    if (!isNumber) {
        err(QString::fromUtf8(kUsage));
        co_return 2;
    }
    if (!co_await ensureSignedIn())
        co_return 1;
    auto loaded = co_await loadCatalogue();
    if (!loaded)
        co_return 1;
    // A working copy that collects the choices made below; orderParams() later builds the request
    // from it.
    PlanSelection sel = *loaded;
    if (planIndex < 0 || planIndex >= sel.plans.size()) {
        err(QStringLiteral("没有这个套餐: ") + QString::number(planIndex));
        co_return 2;
    }
    try {
        sel.selectPlan(sel.plans.at(planIndex));
    } catch (const MoneyError &e) {
        qCDebug(lcCommerce) << "套餐信息获取失败" << e.what();
        err(QStringLiteral("套餐信息获取失败"));
        co_return 1;
    }
    // The -1 of a missing --method passes this test and leads to the preselected method below.
    // Only an index past the end is refused here.
    if (methodIndex >= sel.methods.size()) {
        err(QStringLiteral("没有这个付款方式: ") + QString::number(methodIndex));
        co_return 2;
    }
    if (methodIndex >= 0)
        sel.busiCode = sel.methods.at(methodIndex).busiCode.value_or(QString());
    else
        sel.preselectMethod();
    // Covers both ways above: a chosen method that has no code, and a preselection that found
    // none.
    if (sel.busiCode.isEmpty()) {
        err(QStringLiteral("未选择支付方式"));
        co_return 1;
    }

    // The coupons offered for the plan, with its default coupon selected, as on the screen.
    sel.clearCoupon();
    try {
        HttpParams params;
        params.set(QStringLiteral("operType"), QStringLiteral("2"));
        params.set(QStringLiteral("setmealNo"), sel.setmealNo);
        const QVariantMap answer = co_await PlanService().couponList(params);
        sel.applyCouponAnswer(sel.setmealNo, answer);
    } catch (const std::exception &e) {
        qCDebug(lcCommerce) << "coupon query error:" << e.what();
        err(QStringLiteral("[网络错误]更新失败"));
        co_return 1;
    }
    // Without --coupon the selection left by the coupon answer stays in force. With it, the number
    // is looked up among the coupons offered for this plan, and one that is not found is passed to
    // chooseCoupon() as -1.
    if (couponNo) {
        int index = -1;
        for (int i = 0; i < sel.coupons.size(); ++i)
            if (sel.coupons.at(i).memberCouponNo == *couponNo)
                index = i;
        // Stays false when the coupon's amount cannot be read, so the order is not placed at a
        // price other than the one the user asked for.
        bool chosen = false;
        try {
            chosen = sel.chooseCoupon(index);
        } catch (const MoneyError &e) {
            qCDebug(lcCommerce) << "coupon amount:" << e.what();
        }
        if (!chosen) {
            err(QStringLiteral("此套餐不可使用该优惠券"));
            co_return 1;
        }
    }

    try {
        // The order is made with the tunnel down, as on the screen.
        if (m_app->status()) {
            co_await m_app->togglePowerButton();
        }
        const QVariantMap answer = co_await PlanService().buy(sel.orderParams());
        if (!HttpUtil::isSuccess(answer)) {
            err(answer.value(QStringLiteral("msg")).toString());
            co_return 1;
        }
        const QVariantMap data = answer.value(QStringLiteral("data")).toMap();
        // Kept as a variant so that its type can be checked: a missing or non-text order number is
        // treated as a failed order through the catch below, since nothing could be queried or
        // cancelled with it.
        const QVariant orderNo = data.value(QStringLiteral("orderNo"));
        if (orderNo.typeId() != QMetaType::QString)
            throw RecordError("the order answer carries no order number");
        const PayTarget target = PayTarget::of(data.value(QStringLiteral("payUrl")),
                                               data.value(QStringLiteral("isQRCode")), qel::baseUrl());
        // The amount the order was made for, as the backend says, not the one computed here.
        const QString amount = co_await chargedAmount(data, orderNo.toString());
        if (amount.isEmpty())
            err(QStringLiteral("订单金额未知"));
        // The order already exists at this point, so its number and amount are still printed, with
        // an empty third field for the address. The user can then look it up or cancel it by
        // number.
        if (target.kind == PayTarget::Refused) {
            out(oneField(orderNo.toString()) + u'\t' + oneField(amount) + u'\t');
            err(QStringLiteral("支付地址无效"));
            co_return 1;
        }
        out(oneField(orderNo.toString()) + u'\t' + oneField(amount) + u'\t' + target.url);
        // The order line is already out, so a failure to make the code costs only the picture: the
        // address stands above it, though the status is 1.
        if (qr) {
            const QrCode code = QrCode::encode(target.url.toUtf8());
            if (code.isNull()) {
                err(QStringLiteral("二维码生成失败"));
                co_return 1;
            }
            // Written with fputs and not through out(), which would add a line break of its own
            // after the picture.
            std::fputs(code.terminalText().toUtf8().constData(), stdout);
            std::fflush(stdout);
        }
        co_return 0;
    } catch (const std::exception &e) {
        qCDebug(lcCommerce) << "order error:" << e.what();
        err(QStringLiteral("[网络错误]订单创建失败"));
    }
    co_return 1;
}

// The status is meant for scripts: 0 is paid, 3 is an order the backend knows but that is not
// paid, and 1 means the question could not be answered. A loop that waits for payment can go on at
// 3 and stop at 1.
QCoro::Task<int> CliApp::orderStatus(QString orderNo)
{
    if (!co_await ensureSignedIn())
        co_return 1;
    try {
        HttpParams params;
        params.set(QStringLiteral("orderNo"), orderNo);
        const QVariantMap answer = co_await PlanService().queryOrder(params);
        if (isPaidAnswer(answer)) {
            out(QStringLiteral("支付成功"));
            co_return 0;
        }
        if (!HttpUtil::isSuccess(answer)) {
            err(answer.value(QStringLiteral("msg")).toString());
            co_return 1;
        }
        // A state missing from the answer becomes 0 in the conversion below and is printed with
        // the text for that state.
        const QVariant state = answer.value(QStringLiteral("data")).toMap().value(QStringLiteral("state"));
        out(MyOrderEntity::stateText(state.toLongLong()));
        co_return 3;
    } catch (const std::exception &e) {
        qCDebug(lcCommerce) << "order query error:" << e.what();
        err(QStringLiteral("[网络错误]订单查询失败"));
    }
    co_return 1;
}

QCoro::Task<int> CliApp::orders()
{
    if (!co_await ensureSignedIn())
        co_return 1;
    try {
        const QList<MyOrderEntity> list = co_await PlanService().orderList();
        for (const MyOrderEntity &o : list) {
            // The currency symbol and the amount share one field, so each order line has exactly
            // four: number, state, amount and plan.
            out(oneField(o.orderNo) + u'\t' + MyOrderEntity::stateText(o.state) + u'\t'
                + oneField(o.currencySymbol + o.orderAmount) + u'\t' + oneField(o.setMealName));
        }
        co_return 0;
    } catch (const RefusedAnswer &e) {
        err(e.msg());
    } catch (const std::exception &e) {
        qCDebug(lcCommerce) << "order list error:" << e.what();
        err(QStringLiteral("[网络错误]订单列表查询失败"));
    }
    co_return 1;
}

QCoro::Task<int> CliApp::cancel(QString orderNo)
{
    if (!co_await ensureSignedIn())
        co_return 1;
    try {
        HttpParams params;
        params.set(QStringLiteral("orderNo"), orderNo);
        const QVariantMap answer = co_await PlanService().cancelPay(params);
        if (HttpUtil::isSuccess(answer)) {
            out(QStringLiteral("取消支付成功"));
            co_return 0;
        }
        // The backend's reason is preferred; the fixed text is used only when it sent none, so the
        // user never gets an empty error line.
        const QString msg = answer.value(QStringLiteral("msg")).toString();
        err(msg.isEmpty() ? QStringLiteral("取消支付失败") : msg);
    } catch (const std::exception &e) {
        qCDebug(lcCommerce) << "cancel error:" << e.what();
        err(QStringLiteral("[网络错误]取消支付失败"));
    }
    co_return 1;
}

// Loads the whole list, changes it in memory and saves it as a whole. A rule's index is simply its
// position, so it is valid only until the list changes. No session or backend call is involved, as
// run() comes here before those steps.
QCoro::Task<int> CliApp::rules(QStringList args)
{
    QList<UserRule> list = co_await UserRules::load();
    if (args.isEmpty()) {
        for (qsizetype i = 0; i < list.size(); ++i)
            out(QStringLiteral("%1\t%2\t%3\t%4").arg(i).arg(list[i].kindLabel(), list[i].value, list[i].targetLabel()));
        co_return 0;
    }
    const QString verb = args.takeFirst();
    // The verb is already taken off, so "add VALUE direct" leaves two arguments and the keyword
    // form three. --keyword is accepted only in last place; anything else falls through to the
    // usage text.
    if (verb == QLatin1String("add") && (args.size() == 2 || (args.size() == 3 && args[2] == QLatin1String("--keyword")))) {
        const QString target = args[1];
        if (target != QLatin1String("direct") && target != QLatin1String("proxy")) {
            err(QString::fromUtf8(kUsage));
            co_return 2;
        }
        const UserRules::Checked c = UserRules::check(args[0], target == QLatin1String("direct"), args.size() == 3);
        if (!c.rule) {
            err(c.error);
            co_return 1;
        }
        // The target is left out of the comparison: a value that already goes direct cannot be
        // added again as proxy, the old rule has to be removed first. The comparison uses the
        // checked rule, not the text as typed.
        for (const UserRule &r : list) {
            if (r.kind == c.rule->kind && r.value == c.rule->value) {
                err(QStringLiteral("该规则已存在"));
                co_return 1;
            }
        }
        list.append(*c.rule);
        if (!co_await UserRules::save(list)) {
            err(QStringLiteral("规则无法保存：偏好设置无法写入"));
            co_return 1;
        }
        // The new rule stands at the end, so its index is the size minus one: the fourth rule gets
        // index 3, the same number a following "rules" prints.
        out(QStringLiteral("%1\t%2\t%3\t%4").arg(list.size() - 1).arg(c.rule->kindLabel(), c.rule->value, c.rule->targetLabel()));
        co_return 0;
    }
    if (verb == QLatin1String("remove") && args.size() == 1) {
        bool ok = false;
        const int index = args[0].toInt(&ok);
        if (!ok || index < 0 || index >= list.size()) {
            err(QStringLiteral("没有这条规则"));
            co_return 1;
        }
        // Later rules move up by one: after removing index 1 of three rules, the former index 2 is
        // index 1. Removing several by number from one printout therefore works only from the
        // highest down.
        const UserRule gone = list.takeAt(index);
        if (!co_await UserRules::save(list)) {
            err(QStringLiteral("规则无法保存：偏好设置无法写入"));
            co_return 1;
        }
        out(QStringLiteral("已删除 %1 %2").arg(gone.kindLabel(), gone.value));
        co_return 0;
    }
    err(QString::fromUtf8(kUsage));
    co_return 2;
}

QCoro::Task<int> CliApp::connections()
{
    // The tunnel runs in the window or in "qel-cli connect", which hands its list over.
    const std::optional<QByteArray> answer = ConnectionsServer::ask();
    // No answer is turned into a default LiveConnections, so the single test of running below
    // serves both for no tunnel at all and for one that reports itself as not running.
    const LiveConnections live = answer ? LiveConnections::parse(*answer) : LiveConnections{};
    if (!live.running) {
        err(QStringLiteral("未连接"));
        co_return 1;
    }
    for (const LiveConnection &c : live.list)
        out(c.line());
    // The list handed over may be cut short; the last line says how many older connections were
    // left out, so the printed lines are not taken for the full number.
    if (live.omitted > 0)
        out(QStringLiteral("（另有 %1 个较早的连接未列出）").arg(live.omitted));
    co_return 0;
}
