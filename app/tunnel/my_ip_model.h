#pragma once

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "backend/single_flight.h"

// Region detection and the routing lists: downloads the mainland CIDR list, the domain lists and
// the relay list from the download host, asks a what-is-my-IP service for the public address,
// and stores the verdict and the lists.
class MyIpModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString myIp READ myIp NOTIFY changed)
    Q_PROPERTY(QString ipcn READ ipcn NOTIFY changed)
    Q_PROPERTY(QString domains READ domains NOTIFY changed)
    Q_PROPERTY(QString serverNode READ serverNode NOTIFY changed)
public:
    explicit MyIpModel(QObject *parent = nullptr);

    QString myIp() const { return m_myIp; }
    QString ipcn() const { return m_ipcn; }
    QString domains() const { return m_domains; }
    QString serverNode() const { return m_serverNode; }

    // One detection run; returns the new value of the process-wide inChina flag. Never raises:
    // any failure counts as inside mainland China. One run at a time: a call while a run is in
    // flight waits for that run and returns its verdict.
    QCoro::Task<bool> getIPInfo();

    // Each fetches its file from the download host: the body for status 200, "" for another
    // 2xx status; raises FetchError for a failed request.
    QCoro::Task<QString> getIPCN();
    QCoro::Task<QString> getDomains();
    QCoro::Task<QString> getServerNode();
    // The public address from the service at url, the fallback service when it answers with a
    // 2xx status other than 200.
    QCoro::Task<QString> getMyIP(QString url);

signals:
    void changed();

private:
    QCoro::Task<bool> detectGuarded();
    QCoro::Task<bool> detect();
    QCoro::Task<QString> download(const QString &path, bool logBody);

    QString m_myIp;
    QString m_ipcn;
    QString m_domains;
    QString m_serverNode;
    SingleFlight<bool> m_detection;
};
