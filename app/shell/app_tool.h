#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;
class QTimer;

// The toasts on screen, newest last. Each one leaves by itself after its lifetime.
class ToastModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
public:
    enum Role { MessageRole = Qt::UserRole + 1, IsErrorRole, SerialRole };
    static constexpr int kLifetimeMs = 3000;

    explicit ToastModel(QObject *parent = nullptr) : QAbstractListModel(parent) {}

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void add(const QString &message, bool isError);
    Q_INVOKABLE QString messageAt(int row) const;
    Q_INVOKABLE bool isErrorAt(int row) const;

signals:
    void countChanged();

private:
    void removeSerial(quint64 serial);

    struct Toast
    {
        quint64 serial;
        QString message;
        bool isError;
    };
    QList<Toast> m_toasts;
    quint64 m_next = 1;
};

// Screen services shared by every page; today the top toast.
class AppTool : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(ToastModel *toasts READ toasts CONSTANT)
public:
    static AppTool *instance();
    static AppTool *create(QQmlEngine *, QJSEngine *);

    // A toast at the top centre of the window that closes by itself after 3 seconds; toasts
    // shown in quick succession stack. `isError` selects the error style, else success.
    Q_INVOKABLE static void showTopToast(const QString &message, bool isError);

    ToastModel *toasts() { return &m_toasts; }

private:
    explicit AppTool(QObject *parent = nullptr) : QObject(parent) {}
    ToastModel m_toasts;
};
