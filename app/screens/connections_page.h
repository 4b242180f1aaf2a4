#pragma once

#include "tunnel/live_connections.h"

#include <QAbstractListModel>
#include <QObject>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

// The rows of the screen, kept by connection: a refresh changes the figures of a row in place and
// inserts or removes only the connections that came or went, so the row a keyboard user is on
// keeps its focus.
class ConnectionRows : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Role { Host = Qt::UserRole + 1, Where, RuleText, Route, Proxied, Bytes, Age, Ruleable };
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    // Takes the new list (newest first, as the core gives it).
    void update(const QList<LiveConnection> &list);
    const QList<LiveConnection> &list() const { return m_list; }

private:
    QList<LiveConnection> m_list;
};

// The screen "连接" ("/connections"): where each live connection of the tunnel went, newest
// first, read from the core once a second while the screen is open, with a filter; a row's
// "总是直连"/"总是代理" adds a rule of the user's for its host.
class ConnectionsPageModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    // Each row: host, where ("host:port"), ruleText, route, proxied, bytes, age, ruleable.
    Q_PROPERTY(ConnectionRows *rows READ rowModel CONSTANT)
    Q_PROPERTY(QString filter READ filter WRITE setFilter NOTIFY filterChanged)
    // "N 个连接", with the ones the list left out; "未连接" when the tunnel's core does not run.
    Q_PROPERTY(QString summary READ summary NOTIFY rowsChanged)
public:
    explicit ConnectionsPageModel(QObject *parent = nullptr);

    // The rows shown, as maps of the same names (for tests and tools).
    QVariantList rows() const;
    ConnectionRows *rowModel() { return &m_rows; }
    QString filter() const { return m_filter; }
    void setFilter(const QString &f);
    QString summary() const;

    // The screen is shown / gone: reading starts at once and stops.
    Q_INVOKABLE void start();
    Q_INVOKABLE void stop();
    bool running() const { return m_timer.isActive(); }
    // Reads the core now.
    Q_INVOKABLE void refresh();
    // Takes a list as the core gave it (refresh does this with the core's text).
    void take(const LiveConnections &live);

    // A row's host always direct / always through the node (by host: the rows move each second).
    Q_INVOKABLE void always(const QString &host, bool direct);
    QCoro::Task<bool> alwaysFlow(QString host, bool direct);

    // The core instance read; the tunnel's unless a test says otherwise.
    void setRuntimeId(quint16 id) { m_id = id; }

signals:
    void rowsChanged();
    void filterChanged();

private:
    QList<LiveConnection> shown() const;

    quint16 m_id;
    QTimer m_timer;
    LiveConnections m_live;
    QString m_filter;
    ConnectionRows m_rows;
};
