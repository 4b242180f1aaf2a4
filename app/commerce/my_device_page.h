#pragma once

#include "devices/my_device_entity.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

// The device list ("/myDevice"): the devices bound to the account with this machine marked, the
// header that warns when there are more than 4, and unbinding. Every successful list is also
// the number stored under QEL_NUM_DEVICES, which the connection controller checks.
class MyDevicePageModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    // One map per device: "deviceName", "nameLine", "createLine", "updateLine", "isThisMachine".
    Q_PROPERTY(QVariantList devices READ devices NOTIFY devicesChanged)
    Q_PROPERTY(bool tooMany READ tooMany NOTIFY devicesChanged)
    Q_PROPERTY(QString headerText READ headerText NOTIFY devicesChanged)
    Q_PROPERTY(bool firstLoad READ firstLoad NOTIFY devicesChanged)
public:
    static constexpr int kMaxDevices = 4;

    explicit MyDevicePageModel(QObject *parent = nullptr);

    QVariantList devices() const { return rows(m_list, m_thisMachine); }
    bool tooMany() const { return m_list.size() > kMaxDevices; }
    QString headerText() const { return headerFor(m_list.size()); }
    bool firstLoad() const { return m_firstLoad; }
    const QList<MyDeviceEntity> &list() const { return m_list; }

    // The page was shown: loads the list once per page.
    Q_INVOKABLE void start();
    QCoro::Task<> load();
    // "解绑" on row `index`; nothing on this machine's own row or while an unbinding runs.
    Q_INVOKABLE void unbind(int index);
    QCoro::Task<> unbindFlow(int index);

    static QVariantList rows(const QList<MyDeviceEntity> &list, const QString &thisMachine);
    static QString headerFor(qsizetype count);
    static QString nameLine(const MyDeviceEntity &device, const QString &thisMachine);
    // The device is this machine: its id is this machine's (which is never empty).
    static bool isThisMachine(const MyDeviceEntity &device, const QString &thisMachine);

signals:
    void devicesChanged();

private:
    // Fetches the list; on success takes it and stores its size. Raises what the call raised.
    QCoro::Task<> reload();

    QList<MyDeviceEntity> m_list;
    QString m_thisMachine;
    bool m_firstLoad = true;
    bool m_unbinding = false;
};
