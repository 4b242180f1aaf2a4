#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

// The routing-mode row of the home view and its sheet: smart (false) or global (true).
class HomeMode : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(HomeModeModel)
    Q_PROPERTY(bool isGlobal READ isGlobal NOTIFY changed)
    Q_PROPERTY(QString modeLabel READ modeLabel NOTIFY changed)
public:
    explicit HomeMode(QObject *parent = nullptr);

    bool isGlobal() const { return m_isGlobal; }
    QString modeLabel() const { return m_modeLabel; }

    // Reads the stored mode once; nothing stored stores smart.
    QCoro::Task<> restore();
    // A row of the mode sheet was chosen; the sheet closes itself.
    Q_INVOKABLE void choose(bool global);
    // Stores the mode and reconnects a connected tunnel so the new mode applies.
    QCoro::Task<> setGlobalModeBool(bool global);

    // The row texts of the mode sheet.
    Q_INVOKABLE static QString labelFor(bool global);

signals:
    void changed();

private:
    void show(bool global);
    bool m_isGlobal = true;
    QString m_modeLabel = labelFor(true);
};
