#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>

// The figures of a running tunnel as another process sees them (qel-cli status).
struct TrafficSnapshot
{
    quint64 bytesUp = 0;
    quint64 bytesDown = 0;
    quint32 connections = 0;
    qint64 updatedAtMs = 0; // milliseconds since the epoch
};

// Reads the core's traffic figures for one instance once a second while started: totals, open
// connections, and the up/down rate between the last two readings. While it runs it also keeps
// the latest totals in a small file beside the store, so that a second process can show them;
// the file goes when the meter stops.
class TrafficMeter : public QObject
{
    Q_OBJECT
public:
    static constexpr int kPeriodMs = 1000;
    // A snapshot older than this belongs to a process that ended without removing it.
    static constexpr qint64 kSnapshotMaxAgeMs = 5000;

    explicit TrafficMeter(quint16 runtimeId, QObject *parent = nullptr);
    ~TrafficMeter() override;

    // Begins reading (a first reading at once); a meter that runs starts over.
    void start();
    // Ends reading, clears the figures and removes the snapshot file.
    void stop();
    bool running() const { return m_timer.isActive(); }

    // One reading now. False when the core has no figures for the instance (not running, or a
    // core without the export); the figures then stay as they were.
    bool sample();

    quint64 bytesUp() const { return m_up; }
    quint64 bytesDown() const { return m_down; }
    quint32 connections() const { return m_connections; }
    // Bytes per second between the last two readings; 0 until there are two.
    quint64 upRate() const { return m_upRate; }
    quint64 downRate() const { return m_downRate; }

    void setSnapshotPath(const QString &path) { m_snapshotPath = path; }
    QString snapshotPath() const { return m_snapshotPath; }
    // The snapshot at path when one is there, fresh, and its writer still runs.
    static std::optional<TrafficSnapshot> readSnapshot(const QString &path);
    // Where the tunnel's snapshot lives in this profile.
    static QString defaultSnapshotPath();

signals:
    void changed();

private:
    void writeSnapshot() const;

    const quint16 m_runtimeId;
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_lastMs = -1;
    quint64 m_up = 0;
    quint64 m_down = 0;
    quint32 m_connections = 0;
    quint64 m_upRate = 0;
    quint64 m_downRate = 0;
    QString m_snapshotPath;
};
