#include "status_text.h"

namespace StatusText {

QString label(bool shownStatus, bool busy, bool blink)
{
    if (!busy)
        return shownStatus ? QStringLiteral("已连接") : QStringLiteral("未连接");
    const QString dots = blink ? QStringLiteral("...") : QStringLiteral(".. ");
    return (shownStatus ? QStringLiteral("断连") : QStringLiteral("连接")) + dots;
}

QString elapsed(qint64 seconds)
{
    if (seconds < 0)
        seconds = 0;
    auto two = [](qint64 v) { return v <= 9 ? QStringLiteral("0") + QString::number(v) : QString::number(v); };
    return two(seconds / 3600) + QLatin1Char(':') + two((seconds % 3600) / 60) + QLatin1Char(':') +
           two(seconds % 60);
}

QString modeLabel(bool global)
{
    return global ? QStringLiteral("全局模式") : QStringLiteral("智能模式");
}

} // namespace StatusText
