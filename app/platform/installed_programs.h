#pragma once

#include <string>
#include <vector>

// The applications a user installed, texts in UTF-8.
//   Windows: the programs of the three Uninstall registry keys (machine, machine 32-bit, user)
//            that have a display name and are not system components; the first key of a name wins.
//   Linux:   the desktop entries of the XDG application folders (desktop_entries.h).
struct InstalledProgram
{
    std::string name;     // display name
    std::string id;       // Windows: the Uninstall key's name; Linux: the desktop-file id
    std::string iconPath; // a local image file (.ico/.png on Windows), empty when none was found
};

namespace InstalledPrograms {

// May take a while (many files or keys): callers on the UI thread run it beside it.
std::vector<InstalledProgram> list();

} // namespace InstalledPrograms
