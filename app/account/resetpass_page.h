#pragma once

#include "account/code_form.h"

#include <QString>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

// The password-reset screen: e-mail, code (business type 2) and the new password. A reset that
// went through closes the screen without a word; the login screen below shows again.
class ResetPassPageModel : public CodeFormModel
{
    Q_OBJECT
    QML_ELEMENT
public:
    explicit ResetPassPageModel(QObject *parent = nullptr);

    // "确认".
    Q_INVOKABLE void submit(const QString &email, const QString &code, const QString &password);
    QCoro::Task<> submitFlow(QString email, QString code, QString password);

private:
    bool m_busy = false;
};
