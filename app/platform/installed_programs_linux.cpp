/*
 * Appends "/applications" to each generic data folder and keeps Qt's order, which decides whose
 * entry wins for a duplicate id.
 */
#include "installed_programs.h"

#include "desktop_entries.h"

#include <QStandardPaths>

namespace InstalledPrograms {

std::vector<InstalledProgram> list()
{
    QStringList folders;
    for (const QString &data : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation))
        folders << data + QStringLiteral("/applications");
    return DesktopEntries::read(folders);
}

} // namespace InstalledPrograms
