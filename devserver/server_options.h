#pragma once

#include <QString>
#include <QStringList>

struct ServerOptions {
    QString stateDir;
    quint16 port = 0;           // main origin; 0 picks a free port
    bool portGiven = false;     // without --port the ports of the last run are reused
    QString nodesFile;          // JSON array of node objects; empty: built-in sample nodes
    QStringList relayEndpoints; // "host:port", endpoint A then B
    QString apiHost = QStringLiteral("127.0.0.1");  // host name the client profile uses
    QString myIp = QStringLiteral("127.0.0.1");     // first answer of "/ip"
    QString ipcnFile;           // mainland CIDR list to serve instead of the default
};
