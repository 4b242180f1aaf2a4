/*
 * Keeps the list of top toasts and the single AppTool that C++ and QML share. showTopToast appends
 * a row to the model, and a timer started with it removes that row when its lifetime ends.
 */
#include "app_tool.h"

#include "backend/logging.h"

#include <QJSEngine>
#include <QPointer>
#include <QTimer>

int ToastModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: a valid parent is itself a toast and has no children.
    return parent.isValid() ? 0 : int(m_toasts.size());
}

QVariant ToastModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_toasts.size())
        return {};
    const Toast &t = m_toasts.at(index.row());
    switch (role) {
    case MessageRole:
        return t.message;
    case IsErrorRole:
        return t.isError;
    case SerialRole:
        return t.serial;
    default:
        return {};
    }
}

QHash<int, QByteArray> ToastModel::roleNames() const
{
    return {{MessageRole, "message"}, {IsErrorRole, "isError"}, {SerialRole, "serial"}};
}

QString ToastModel::messageAt(int row) const
{
    return row >= 0 && row < m_toasts.size() ? m_toasts.at(row).message : QString();
}

bool ToastModel::isErrorAt(int row) const
{
    return row >= 0 && row < m_toasts.size() && m_toasts.at(row).isError;
}

void ToastModel::add(const QString &message, bool isError)
{
    // The serial identifies the toast for its timer. Its row cannot, since removing an earlier
    // toast moves the later ones up.
    const quint64 serial = m_next++;
    const int row = int(m_toasts.size());
    beginInsertRows({}, row, row);
    m_toasts.append({serial, message, isError});
    endInsertRows();
    emit countChanged();
    // With the model as context object, the timer's call is dropped if the model is destroyed
    // first.
    QTimer::singleShot(kLifetimeMs, Qt::PreciseTimer, this, [this, serial] { removeSerial(serial); });
}

void ToastModel::removeSerial(quint64 serial)
{
    for (int i = 0; i < m_toasts.size(); ++i) {
        if (m_toasts.at(i).serial == serial) {
            beginRemoveRows({}, i, i);
            m_toasts.removeAt(i);
            endRemoveRows();
            emit countChanged();
            return;
        }
    }
}

AppTool *AppTool::instance()
{
    static AppTool *self = new AppTool();
    return self;
}

AppTool *AppTool::create(QQmlEngine *, QJSEngine *)
{
    AppTool *self = instance();
    // Without this the QML engine could delete the singleton on its own teardown, while instance()
    // keeps handing out the same pointer.
    QJSEngine::setObjectOwnership(self, QJSEngine::CppOwnership);
    return self;
}

void AppTool::showTopToast(const QString &message, bool isError)
{
    instance()->m_toasts.add(message, isError);
}
