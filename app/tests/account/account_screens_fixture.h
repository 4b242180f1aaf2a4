#pragma once

// What the account-screen suites share: a recorder of the toasts shown, and the session model
// installed where the screens look it up.
#include "account/user_model.h"
#include "shell/app_tool.h"
#include "shell/shared_models.h"

#include <QObject>
#include <QStringList>

// Every toast shown while it lives, in order, with its style ("!" before an error's text).
class ToastRecorder : public QObject
{
public:
    ToastRecorder()
    {
        ToastModel *model = AppTool::instance()->toasts();
        connect(model, &ToastModel::rowsInserted, this, [this, model](const QModelIndex &, int first, int last) {
            for (int row = first; row <= last; ++row)
                m_shown << (model->isErrorAt(row) ? QStringLiteral("!") : QString()) + model->messageAt(row);
        });
    }
    const QStringList &shown() const { return m_shown; }
    void clear() { m_shown.clear(); }

private:
    QStringList m_shown;
};

inline QString errorToast(const QString &text) { return QStringLiteral("!") + text; }
