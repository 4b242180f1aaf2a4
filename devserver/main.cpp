// qel-devserver: the local stand-in of the service, for demos and tests.
#include "dev_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#include <cstdio>

// Checks the command line into a ServerOptions, starts the server and runs the event loop. Exit
// code 2 stands for an option value refused here, 1 for a server that could not start.
int main(int argc, char *argv[])
{
    // Images are drawn without any window system.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("qel-devserver"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local stand-in of the Qel service over HTTPS."));
    parser.addHelpOption();
    const QCommandLineOption stateDir({QStringLiteral("state-dir")},
                                      QStringLiteral("Directory for certificates, keys and state."),
                                      QStringLiteral("DIR"));
    const QCommandLineOption port({QStringLiteral("port")},
                                  QStringLiteral("Port of the main origin (0: any free port)."),
                                  QStringLiteral("N"));
    const QCommandLineOption nodes({QStringLiteral("nodes")},
                                   QStringLiteral("JSON array of the server nodes to offer."),
                                   QStringLiteral("FILE"));
    const QCommandLineOption relay({QStringLiteral("relay")},
                                   QStringLiteral("Relay endpoint host:port (give twice for A and B)."),
                                   QStringLiteral("HOST:PORT"));
    const QCommandLineOption apiHost({QStringLiteral("api-host")},
                                     QStringLiteral("Host name the client profile uses (default 127.0.0.1)."),
                                     QStringLiteral("NAME"));
    const QCommandLineOption myIp({QStringLiteral("my-ip")},
                                  QStringLiteral("First answer of /ip on a fresh state (default 127.0.0.1)."),
                                  QStringLiteral("ADDRESS"));
    const QCommandLineOption ipcn({QStringLiteral("ipcn-file")},
                                  QStringLiteral("Mainland CIDR list to serve as /appfile/ipcn_c.txt."),
                                  QStringLiteral("FILE"));
    parser.addOptions({stateDir, port, nodes, relay, apiHost, myIp, ipcn});
    // process() ends the program itself on --help or an unknown option, so the code below sees
    // only options declared above.
    parser.process(app);

    if (!parser.isSet(stateDir)) {
        std::fprintf(stderr, "qel-devserver: --state-dir DIR is required\n");
        return 2;
    }
    ServerOptions options;
    // Relative paths are resolved against the current directory once, here; the path need not
    // exist yet.
    options.stateDir = QDir(parser.value(stateDir)).absolutePath();
    if (parser.isSet(port)) {
        bool ok = false;
        const uint p = parser.value(port).toUInt(&ok);
        // The number is read into a wider type first: a direct cast would turn 70000 into port
        // 4464 instead of refusing it.
        if (!ok || p > 65535) {
            std::fprintf(stderr, "qel-devserver: --port must be a number from 0 to 65535\n");
            return 2;
        }
        options.port = static_cast<quint16>(p);
        // Keeps "--port 0", which asks for a free port, apart from no --port at all, since both
        // leave port at 0.
        options.portGiven = true;
    }
    if (parser.isSet(nodes))
        options.nodesFile = QDir(parser.value(nodes)).absolutePath();
    // values() keeps the order of the command line, which decides which endpoint is A and which is
    // B.
    options.relayEndpoints = parser.values(relay);
    for (const QString &endpoint : options.relayEndpoints) {
        // toUInt() gives 0 for text that is no number, so "host:abc" and "host:0" are both
        // refused. Exactly one colon also rules out IPv6 literals.
        if (endpoint.count(u':') != 1 || endpoint.section(u':', 1).toUInt() == 0) {
            std::fprintf(stderr, "qel-devserver: --relay wants host:port, got %s\n", qPrintable(endpoint));
            return 2;
        }
    }
    if (parser.isSet(apiHost))
        options.apiHost = parser.value(apiHost);
    if (parser.isSet(myIp))
        options.myIp = parser.value(myIp);
    if (parser.isSet(ipcn))
        options.ipcnFile = QDir(parser.value(ipcn)).absolutePath();

    // Created after app and on the same stack, so it is destroyed before the application object.
    DevServer server(options);
    if (const QString err = server.start(); !err.isEmpty()) {
        std::fprintf(stderr, "qel-devserver: %s\n", qPrintable(err));
        return 1;
    }
    // Printed only once start() has succeeded, so a script can wait for this line and read from it
    // the port that was picked.
    std::printf("listening https://127.0.0.1:%u\n", server.mainPort());
    // stdout is usually buffered when it goes to a pipe, and exec() keeps running, so without the
    // flush a waiting reader might not see the line.
    std::fflush(stdout);
    return app.exec();
}
