/*
 * Records Qt log messages while a LogCapture lives and forwards each to the handler installed
 * before it. The static handler finds the object through g_active. Text and type go into two
 * parallel lists under one mutex, which the queries read.
 */
#include "log_capture.h"

namespace {
LogCapture *g_active = nullptr;
QtMessageHandler g_previous = nullptr;
} // namespace

LogCapture::LogCapture()
{
    g_active = this;
    m_previous = qInstallMessageHandler(&LogCapture::handler);
    g_previous = m_previous;
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
    g_active = nullptr;
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
{
    if (g_active) {
        QMutexLocker lock(&g_active->m_mutex);
        // A plain qWarning("x") is stored as "default: x", so a needle can match the category too.
        g_active->m_lines.append(QString::fromLatin1(ctx.category ? ctx.category : "") +
                                 QLatin1String(": ") + msg);
        g_active->m_types.append(type);
    }
    if (g_previous)
        g_previous(type, ctx, msg);
}

QStringList LogCapture::lines() const
{
    QMutexLocker lock(&m_mutex);
    return m_lines;
}

bool LogCapture::contains(const QString &needle) const
{
    const QStringList all = lines();
    return std::any_of(all.begin(), all.end(), [&](const QString &l) { return l.contains(needle); });
}

QString LogCapture::firstLeak(const QStringList &secrets) const
{
    // Empty entries are skipped because every string contains the empty one, so any captured line
    // would match.
    for (const QString &s : secrets)
        if (!s.isEmpty() && contains(s))
            return s;
    return {};
}

bool LogCapture::contains(const QString &needle, QtMsgType type) const
{
    QMutexLocker lock(&m_mutex);
    for (qsizetype i = 0; i < m_lines.size(); ++i)
        if (m_types.at(i) == type && m_lines.at(i).contains(needle))
            return true;
    return false;
}

void LogCapture::clear()
{
    // Both lists are emptied under one lock, so their indexes stay paired.
    QMutexLocker lock(&m_mutex);
    m_lines.clear();
    m_types.clear();
}
