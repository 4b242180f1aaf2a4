/*
 * Runs the desktop commands to completion before main loads settings or builds any model, and
 * turns each into an exit status: 0 done, 1 could not be stored or set, 2 wrong usage, while
 * restore-proxy passes on its own outcome's status. An empty result tells main that the command is
 * not handled here, so it goes on to CliApp. Results go to stdout, usage and failures to stderr,
 * so scripts can separate them.
 */
#include "cli_machine.h"

#include "backend/shared_preferences_util.h"
#include "platform/login_entries.h"
#include "platform/system_proxy.h"
#include "tunnel/proxy_restore.h"
#include "tunnel/system_proxy_switch.h"

#include <qcoro/qcorotask.h>

#include <cstdio>

namespace {

void print(FILE *to, const QString &line)
{
    std::fprintf(to, "%s\n", line.toUtf8().constData());
    std::fflush(to);
}

int usage(const QString &command)
{
    print(stderr, QStringLiteral("usage: qel-cli %1 on|off|status").arg(command));
    return 2;
}

int autostart(const QString &what)
{
    auto entries = LoginEntries::create();
    if (what == QLatin1String("status")) {
        print(stdout, entries->autostartOn() ? QStringLiteral("开机自启：开") : QStringLiteral("开机自启：关"));
        return 0;
    }
    // Past this check the word is "on" or "off", so the comparisons with "on" below can take
    // anything else as "off".
    if (what != QLatin1String("on") && what != QLatin1String("off"))
        return usage(QStringLiteral("autostart"));
    QString why;
    if (!entries->setAutostart(what == QLatin1String("on"), &why)) {
        print(stderr, QStringLiteral("开机自启未能设置：") + why);
        return 1;
    }
    print(stdout, what == QLatin1String("on") ? QStringLiteral("开机自启：开") : QStringLiteral("开机自启：关"));
    return 0;
}

QCoro::Task<int> systemProxy(QString what)
{
    auto &store = SharedPreferencesUtil::getInstance();
    if (what == QLatin1String("status")) {
        // A preference that was never stored counts as on, so "status" prints 开 on a fresh
        // profile.
        const bool on = (co_await store.getBool(SystemProxySwitch::kPreferenceKey)).value_or(true);
        print(stdout, on ? QStringLiteral("系统代理：开") : QStringLiteral("系统代理：关"));
        co_return 0;
    }
    if (what != QLatin1String("on") && what != QLatin1String("off"))
        co_return usage(QStringLiteral("system-proxy"));
    co_await store.setBool(SystemProxySwitch::kPreferenceKey, what == QLatin1String("on"));
    // The process exits right after this command, so the new value must reach the disk first; a
    // failed write returns 1 instead of announcing the change.
    if (!store.flush()) {
        print(stderr, QStringLiteral("系统代理未能设置：偏好设置无法写入"));
        co_return 1;
    }
    // Like the switch of the window: it takes effect at the next connect.
    print(stdout, what == QLatin1String("on") ? QStringLiteral("系统代理：开（下次连接时生效）")
                                              : QStringLiteral("系统代理：关（下次连接时生效）"));
    co_return 0;
}

} // namespace

std::optional<int> runMachineCommand(const QStringList &args)
{
    if (args.isEmpty())
        return std::nullopt;
    const QString command = args.first();
    if (command == QLatin1String("restore-proxy")) {
        if (args.size() != 1) {
            print(stderr, QStringLiteral("usage: qel-cli restore-proxy"));
            return 2;
        }
        auto platform = SystemProxy::create();
        auto entries = LoginEntries::create();
        const ProxyRestore::Outcome outcome =
            ProxyRestore::run(*platform, *entries, SharedPreferencesUtil::getInstance().filePath());
        print(outcome.status == 0 ? stdout : stderr, outcome.line);
        return outcome.status;
    }
    if (command == QLatin1String("autostart"))
        return args.size() == 2 ? autostart(args.at(1)) : usage(command);
    if (command == QLatin1String("system-proxy"))
    {
        if (args.size() != 2)
            return usage(command);
        // main has not entered app.exec() yet, so waitFor spins a local event loop until the
        // coroutine finishes. This needs the QCoreApplication that main has already created.
        QCoro::Task<int> task = systemProxy(args.at(1));
        return QCoro::waitFor(task);
    }
    return std::nullopt;
}
