/*
 * Turns tunnel state and traffic counts into the short texts shown to the user. The functions keep
 * no state, so the same arguments give the same text. rates() and totals() both format their
 * figures through bytes().
 */
#include "status_text.h"

namespace StatusText {

QString label(bool shownStatus, bool busy, bool blink)
{
    if (!busy)
        return shownStatus ? QStringLiteral("已连接") : QStringLiteral("未连接");
    // Both forms are three characters long, so blinking does not change the length of the label.
    const QString dots = blink ? QStringLiteral("...") : QStringLiteral(".. ");
    return (shownStatus ? QStringLiteral("断连") : QStringLiteral("连接")) + dots;
}

QString reconnecting(bool offline)
{
    return offline ? QStringLiteral("未连接（网络已断开）") : QStringLiteral("正在重新连接…");
}

QString failedOver(const QString &nodeName)
{
    return QStringLiteral("节点无响应，已切换到 ") + nodeName;
}

QString elapsed(qint64 seconds)
{
    // Without this, -5 would come out as "00:00:0-5".
    if (seconds < 0)
        seconds = 0;
    auto two = [](qint64 v) { return v <= 9 ? QStringLiteral("0") + QString::number(v) : QString::number(v); };
    // Hours are not wrapped into days. 3725 s gives 1 h, 125 / 60 = 2 min and 5 s: "01:02:05".
    return two(seconds / 3600) + QLatin1Char(':') + two((seconds % 3600) / 60) + QLatin1Char(':') +
           two(seconds % 60);
}

QString modeLabel(bool global)
{
    return global ? QStringLiteral("全局模式") : QStringLiteral("智能模式");
}

QString bytes(quint64 count)
{
    if (count < 1024)
        return QString::number(count) + QStringLiteral(" B");
    static const char *const units[] = {"KB", "MB", "GB", "TB"};
    // 1048575 bytes are 1023.999 KB, which would show as "1024.0 KB", so the loop below goes on to
    // "1.0 MB". TB is the last unit: larger counts just grow, as in "2048.00 TB".
    double value = double(count) / 1024.0;
    int unit = 0;
    // Two decimals from GB up, where one would hide tens of megabytes.
    const auto decimals = [](int u) { return u >= 2 ? 2 : 1; };
    // Move up while the figure would show as 1024 or more once rounded.
    while (unit < 3 && QString::number(value, 'f', decimals(unit)).toDouble() >= 1024.0) {
        value /= 1024.0;
        ++unit;
    }
    return QString::number(value, 'f', decimals(unit)) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString rates(quint64 upPerSecond, quint64 downPerSecond)
{
    return QStringLiteral("↑ ") + bytes(upPerSecond) + QStringLiteral("/s  ↓ ") + bytes(downPerSecond) +
           QStringLiteral("/s");
}

QString totals(quint64 up, quint64 down, quint32 connections)
{
    return QStringLiteral("↑ ") + bytes(up) + QStringLiteral("  ↓ ") + bytes(down) + QStringLiteral("  连接 ") +
           QString::number(connections);
}

} // namespace StatusText
