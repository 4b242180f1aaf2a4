#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Records every log line written while it lives (category, then text), for tests that assert
// what was or was not logged. Lines still reach the previous handler.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const;
    bool contains(const QString &needle) const;
    // A line of that level holds the needle.
    bool contains(const QString &needle, QtMsgType type) const;
    // The first of the secrets that appears in any line, or an empty text.
    QString firstLeak(const QStringList &secrets) const;
    void clear();

private:
    static void handler(QtMsgType type, const QMessageLogContext &ctx, const QString &msg);
    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QStringList m_lines;
    QList<QtMsgType> m_types;
};
