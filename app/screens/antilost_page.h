#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

// The anti-loss screen ("/antiLost"): the QR-code picture the remote configuration names, and
// saving it into the Pictures folder. Empty while there is no configuration or no picture.
class AntiLostPageModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString link READ link NOTIFY linkChanged)
public:
    explicit AntiLostPageModel(QObject *parent = nullptr);

    QString link() const;
    // "保存二维码到相册".
    Q_INVOKABLE void save();
    QCoro::Task<> saveFlow();

signals:
    void linkChanged();
};
