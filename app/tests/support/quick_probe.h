#pragma once

#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QTest>

// What the QML tests and showcases share: finding items of a live window by object name,
// clicking them with real mouse events, and collecting the warnings a page load prints.

// Searches the visual tree (pages a StackView creates and popups have no QObject parent).
inline QQuickItem *findItemNamed(QQuickItem *item, const QString &name)
{
    if (!item)
        return nullptr;
    if (item->objectName() == name)
        return item;
    for (QQuickItem *child : item->childItems())
        if (QQuickItem *found = findItemNamed(child, name))
            return found;
    return nullptr;
}

// Clicks the centre of an item in its window.
inline void clickItem(QQuickItem *item)
{
    const QPointF c = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(item->window(), Qt::LeftButton, {}, c.toPoint());
}

// Collects warning, critical and fatal messages while installed; the earlier handler still
// prints them.
namespace quick_probe {

inline QStringList &warnings()
{
    static QStringList list;
    return list;
}

inline QtMessageHandler &previousHandler()
{
    static QtMessageHandler previous = nullptr;
    return previous;
}

inline void collectWarnings(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
{
    if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg)
        warnings() << msg;
    if (previousHandler())
        previousHandler()(type, ctx, msg);
}

inline void installWarningCollector() { previousHandler() = qInstallMessageHandler(collectWarnings); }
inline void removeWarningCollector() { qInstallMessageHandler(previousHandler()); }

} // namespace quick_probe
