// qel-cli: the client without a window, for headless machines and scripts.
#include "backend/app_settings.h"
#include "backend/command_line.h"
#include "backend/logging.h"
#include "cli_app.h"
#include "cli_machine.h"
#include "platform/dll_search.h"
#include "shell/signal_watcher.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTimer>

#include <cstdio>

#include <qcoro/qcorotask.h>

int main(int argc, char *argv[])
{
    // Before anything loads a library by name (the proxy core).
    DllSearch::restrictToSafeFolders();
    QCoreApplication app(argc, argv);
    // Debug lines stay off unless asked for (QT_LOGGING_RULES="qel.*=true").
    if (!qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        QLoggingCategory::setFilterRules(QStringLiteral("qel.*.debug=false"));
    QCoreApplication::setApplicationName(QStringLiteral("Qel"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QEL_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Qel on the command line. Commands: login EMAIL, register EMAIL, reset-password EMAIL,\n"
        "logout, status, nodes, select INDEX,\n"
        "mode smart|global, region, connect, config-text, devices, unbind INDEX, plans, coupons,\n"
        "buy INDEX [--method INDEX] [--coupon COUPON_NO] [--qr], order-status ORDER_NO, orders,\n"
        "cancel ORDER_NO, update-check [--download DIR], feedback TYPE_INDEX TEXT [IMAGE...],\n"
        "restore-proxy, autostart on|off|status, system-proxy on|off|status."));
    parser.addHelpOption();
    parser.addVersionOption();
    AppSettings::addConfigOption(parser);
    const QCommandLineOption verbose(QStringLiteral("verbose"),
                                     QStringLiteral("Also print the proxy core's own log lines."));
    const QCommandLineOption acceptPrivacy(
        QStringLiteral("accept-privacy"),
        QStringLiteral("Agree to the terms of service and the privacy policy without being asked."));
    parser.addOption(verbose);
    parser.addOption(acceptPrivacy);
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("What to do."));
    // Options after the command ("buy 0 --qr") belong to the command.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    CommandLine::process(parser, QCoreApplication::arguments());

    // The commands about this machine's desktop need no settings, models or network; the one the
    // restore entry runs at login must work whatever else is wrong.
    if (const std::optional<int> status = runMachineCommand(parser.positionalArguments()))
        return *status;

    // Signals are caught before anything can wait on the keyring (the models read the store as
    // they are made); one that comes early is delivered once the loop runs.
    SignalWatcher watcher;
    if (!AppSettings::loadForProgram(parser, "qel-cli"))
        return 2;

    CliApp cli;
    cli.setOptions({parser.isSet(verbose), parser.isSet(acceptPrivacy)});
    QObject::connect(&watcher, &SignalWatcher::terminationRequested, &cli, &CliApp::interrupt);
    QTimer::singleShot(0, &cli, [&] {
        QCoro::connect(cli.run(parser.positionalArguments()), &cli,
                       [](int rc) { QCoreApplication::exit(rc); });
    });
    // The command's status, or 128 + the signal that ended it.
    return app.exec();
}
