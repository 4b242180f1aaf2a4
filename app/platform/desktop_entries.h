#pragma once

#include "installed_programs.h"

#include <QStringList>

#include <vector>

// The applications of XDG desktop entries below `folders` (searched recursively), earlier
// folders winning for the same desktop-file id; hidden and NoDisplay entries and
// non-applications are left out, names are taken in the user's language where the entry has it.
namespace DesktopEntries {

std::vector<InstalledProgram> read(const QStringList &folders);

} // namespace DesktopEntries
