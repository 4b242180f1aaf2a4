#include "dll_search.h"

#include <windows.h>

namespace DllSearch {

bool restrictToSafeFolders()
{
    // The program's folder, System32 and folders added with AddDllDirectory; no current folder.
    return SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS) != FALSE;
}

} // namespace DllSearch
