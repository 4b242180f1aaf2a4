/*
 * Polls the core's traffic totals on a timer and derives the rates from the difference between two
 * successive samples. Each successful sample replaces the held figures and emits changed(); while
 * the meter runs it also writes them to a small JSON file, if a path is set. readSnapshot() is the
 * other end of that file and accepts it only while it is recent and the process that wrote it is
 * running.
 */
#include "traffic_meter.h"

#include "backend/logging.h"
#include "backend/shared_preferences_util.h"
#include "fenwor_library.h"
#include "platform/process_probe.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

TrafficMeter::TrafficMeter(quint16 runtimeId, QObject *parent) : QObject(parent), m_runtimeId(runtimeId)
{
    m_timer.setInterval(kPeriodMs);
    connect(&m_timer, &QTimer::timeout, this, [this] { sample(); });
}

TrafficMeter::~TrafficMeter()
{
    if (running() && !m_snapshotPath.isEmpty())
        QFile::remove(m_snapshotPath);
}

void TrafficMeter::start()
{
    m_up = m_down = m_upRate = m_downRate = 0;
    m_connections = 0;
    // -1 means there is no earlier sample. The first one then only records the totals; otherwise
    // everything the core had counted so far would show as one period's rate.
    m_lastMs = -1;
    m_clock.start();
    m_timer.start();
    sample();
}

void TrafficMeter::stop()
{
    m_timer.stop();
    m_up = m_down = m_upRate = m_downRate = 0;
    m_connections = 0;
    m_lastMs = -1;
    if (!m_snapshotPath.isEmpty())
        QFile::remove(m_snapshotPath);
    emit changed();
}

bool TrafficMeter::sample()
{
    FenworLibrary::TrafficFn traffic = nullptr;
    try {
        traffic = FenworLibrary::get().fenworTraffic;
    } catch (const CoreLibraryError &) {
        return false;
    }
    CoreTraffic now;
    // On failure the last figures stay and changed() is not emitted.
    if (!traffic || !traffic(m_runtimeId, &now))
        return false;
    const qint64 ms = m_clock.isValid() ? m_clock.elapsed() : 0;
    // A second sample within the same millisecond keeps the old rates, as there is no time to
    // divide by.
    if (m_lastMs >= 0 && ms > m_lastMs) {
        // The core's totals never decrease while it runs; a smaller figure is a new instance.
        const auto rate = [&](quint64 before, quint64 after) {
            // Multiplying first keeps the integer division precise: 3000 bytes in 1500 ms give
            // 3000 * 1000 / 1500 = 2000 per second. The comparison keeps the unsigned difference
            // from wrapping.
            return after >= before ? (after - before) * 1000 / quint64(ms - m_lastMs) : 0;
        };
        m_upRate = rate(m_up, now.bytesUp);
        m_downRate = rate(m_down, now.bytesDown);
    }
    if (m_lastMs < 0 || ms > m_lastMs)
        m_lastMs = ms;
    // Replaced only now, because the rates above need the previous totals.
    m_up = now.bytesUp;
    m_down = now.bytesDown;
    m_connections = now.connections;
    if (running())
        writeSnapshot();
    emit changed();
    return true;
}

void TrafficMeter::writeSnapshot() const
{
    if (m_snapshotPath.isEmpty())
        return;
    const QJsonObject o{{QStringLiteral("bytesUp"), double(m_up)},
                        {QStringLiteral("bytesDown"), double(m_down)},
                        {QStringLiteral("connections"), double(m_connections)},
                        {QStringLiteral("updatedAt"), double(QDateTime::currentMSecsSinceEpoch())},
                        {QStringLiteral("pid"), double(QCoreApplication::applicationPid())}};
    // QSaveFile puts the new contents in place only on commit(), so a reader does not meet a
    // half-written file.
    QSaveFile file(m_snapshotPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(o).toJson(QJsonDocument::Compact)) < 0 ||
        !file.commit())
        qCDebug(lcTunnel) << "traffic snapshot not written:" << file.errorString();
}

std::optional<TrafficSnapshot> TrafficMeter::readSnapshot(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Broken or cut-off JSON gives an empty object, and the missing numbers then lead to nullopt
    // below.
    const QJsonObject o = QJsonDocument::fromJson(file.read(4096)).object();
    const auto number = [&](const char *key) -> std::optional<double> {
        const QJsonValue v = o.value(QLatin1String(key));
        // Negative values are refused here because the counts are cast to unsigned types later.
        if (!v.isDouble() || v.toDouble() < 0)
            return std::nullopt;
        return v.toDouble();
    };
    const auto up = number("bytesUp"), down = number("bytesDown"), conns = number("connections"),
               at = number("updatedAt"), pid = number("pid");
    if (!up || !down || !conns || !at || !pid || !ProcessProbe::running(std::int64_t(*pid)))
        return std::nullopt;
    TrafficSnapshot s{quint64(*up), quint64(*down), quint32(*conns), qint64(*at)};
    // Signed on purpose: after the clock is set back the age is negative, and too large a gap
    // either way is rejected.
    const qint64 age = QDateTime::currentMSecsSinceEpoch() - s.updatedAtMs;
    if (age > kSnapshotMaxAgeMs || age < -kSnapshotMaxAgeMs)
        return std::nullopt;
    return s;
}

QString TrafficMeter::defaultSnapshotPath()
{
    // Lies beside the preferences file, so processes that use the same store agree on the path.
    return QFileInfo(SharedPreferencesUtil::getInstance().filePath()).absolutePath() +
           QStringLiteral("/tunnel-traffic.json");
}
