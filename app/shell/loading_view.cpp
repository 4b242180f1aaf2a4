/*
 * Creates the loading overlay from its QML component on demand and removes it again. A host item
 * must be attached first, since it supplies both the QML engine and the parent. The shown flag
 * makes repeated calls to show() or dismiss() harmless, and shownChanged() goes out only when the
 * flag flips.
 */
#include "loading_view.h"

#include "backend/logging.h"

#include <QJSEngine>
#include <QQmlComponent>
#include <QQmlEngine>

LoadingView *LoadingView::singleton()
{
    static LoadingView *self = new LoadingView();
    return self;
}

LoadingView *LoadingView::create(QQmlEngine *, QJSEngine *)
{
    LoadingView *self = singleton();
    // Without this the QML engine could take ownership and delete the object that the static
    // pointer still refers to.
    QJSEngine::setObjectOwnership(self, QJSEngine::CppOwnership);
    return self;
}

void LoadingView::attachHost(QQuickItem *host)
{
    m_host = host;
}

void LoadingView::show()
{
    if (m_shown)
        return;
    qCDebug(lcShell) << "showLoading";
    QQmlEngine *engine = m_host ? qmlEngine(m_host) : nullptr;
    if (!engine) {
        qCDebug(lcShell) << "showLoading error: no window to show the overlay in";
        return;
    }
    QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/qt/qml/Qel/shell/LoadingOverlay.qml")));
    QObject *obj = component.create(qmlContext(m_host));
    auto *item = qobject_cast<QQuickItem *>(obj);
    // Covers both a failed creation, where obj is null and the delete does nothing, and a root
    // object that is not an item.
    if (!item) {
        delete obj;
        qCDebug(lcShell).noquote() << "showLoading error:" << component.errorString();
        return;
    }
    // The parent item places the overlay in the scene; the QObject parent makes it die with the
    // host.
    item->setParentItem(m_host);
    item->setParent(m_host);
    m_entry = item;
    m_shown = true;
    emit shownChanged();
    qCDebug(lcShell) << "showLoading2";
}

void LoadingView::dismiss()
{
    qCDebug(lcShell) << "dismissLoading";
    if (!m_shown)
        return;
    m_shown = false;
    if (m_entry) {
        // Hidden and detached at once, because deleteLater() frees the item only when control is
        // back in the event loop.
        m_entry->setVisible(false);
        m_entry->setParentItem(nullptr);
        m_entry->deleteLater();
    }
    m_entry.clear();
    emit shownChanged();
}
