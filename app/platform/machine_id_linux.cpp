#include "machine_id.h"

#include <QString>
#include <QSysInfo>

namespace MachineId {

std::string read()
{
    // /etc/machine-id (or the D-Bus copy of it).
    return QString::fromLatin1(QSysInfo::machineUniqueId()).trimmed().toStdString();
}

} // namespace MachineId
