#pragma once

#include "account/code_countdown.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

// What the registration and password-reset screens share: the e-mail code request with its
// countdown on the send button. Business type 1 asks for a registration code, 2 for a reset code.
class CodeFormModel : public QObject
{
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(CodeCountdown *countdown READ countdown CONSTANT)
public:
    CodeCountdown *countdown() { return &m_countdown; }
    int codeType() const { return m_codeType; }

    // The send button.
    Q_INVOKABLE void sendCode(const QString &email);
    QCoro::Task<> sendCodeFlow(QString email);

signals:
    // The screen closes itself (the page pops).
    void closeRequested();

protected:
    CodeFormModel(int codeType, QObject *parent);

    // The three checks of the submit buttons, with their toasts. False: a toast was shown.
    static bool checkFields(const QString &email, const QString &code, const QString &password);
    // A refused answer's "msg" as an error toast; an answer without one shows `fallback`, as an
    // answer that lacks a member does.
    static void toastRefusal(const QVariant &answer, const QString &fallback);

private:
    CodeCountdown m_countdown;
    const int m_codeType;
};
