#pragma once

#include <QString>
#include <stdexcept>

// The backend answered, but with "success" other than true: its "code" and "msg" are what the
// caller shows. Raised by the services of every subsystem that judge an answer themselves.
class RefusedAnswer : public std::runtime_error
{
public:
    RefusedAnswer(int code, const QString &msg)
        : std::runtime_error(msg.toStdString()), m_code(code), m_msg(msg) {}
    int code() const { return m_code; }
    QString msg() const { return m_msg; }

private:
    int m_code;
    QString m_msg;
};
