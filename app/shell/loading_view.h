#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

// The modal loading overlay: a transparent layer over the whole window that takes all pointer
// input, with a spinner in its centre. There is never more than one.
class LoadingView : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool shown READ isShown NOTIFY shownChanged)
public:
    static LoadingView *singleton();
    static LoadingView *create(QQmlEngine *, QJSEngine *);

    // The item the overlay goes into (the window's overlay layer). Set by the main window.
    Q_INVOKABLE void attachHost(QQuickItem *host);

    // Inserts the overlay unless one is shown. A failure is logged and changes nothing.
    Q_INVOKABLE void show();
    // Removes the overlay if one is shown.
    Q_INVOKABLE void dismiss();

    bool isShown() const { return m_shown; }
    QQuickItem *entry() const { return m_entry; }

signals:
    void shownChanged();

private:
    explicit LoadingView(QObject *parent = nullptr) : QObject(parent) {}

    bool m_shown = false;
    QPointer<QQuickItem> m_host;
    QPointer<QQuickItem> m_entry;
};
