#pragma once

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QTest>

#include <memory>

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

// A page shown alone in a window of the main window's size.
struct ShownPage
{
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<QObject> page;
    QQuickItem *item(const QString &name) const { return findItemNamed(window->contentItem(), name); }
};

// Creates the component's object with the given properties, puts it in a new 420x700 window and
// shows that window (and, with `active`, waits until it is active: keyboard tests need that).
// Null when the component does not load or makes no item.
inline std::unique_ptr<ShownPage> showPage(QQmlEngine &engine, QQmlComponent &component,
                                           const QVariantMap &properties, bool active = true)
{
    if (!component.isReady()) {
        qWarning() << component.errorString();
        return nullptr;
    }
    auto s = std::make_unique<ShownPage>();
    s->window = std::make_unique<QQuickWindow>();
    s->window->resize(420, 700);
    s->window->setColor(Qt::white);
    s->page.reset(component.createWithInitialProperties(properties, engine.rootContext()));
    auto *item = qobject_cast<QQuickItem *>(s->page.get());
    if (!item)
        return nullptr;
    item->setParentItem(s->window->contentItem());
    item->setSize(QSizeF(420, 700));
    s->window->show();
    if (active) {
        s->window->requestActivate();
        if (!QTest::qWaitForWindowActive(s->window.get()))
            return nullptr;
    } else if (!QTest::qWaitForWindowExposed(s->window.get())) {
        return nullptr;
    }
    return s;
}
