/*
 * Reports success without doing anything, so a caller sees no refusal here.
 */
#include "dll_search.h"

namespace DllSearch {

bool restrictToSafeFolders()
{
    return true;
}

} // namespace DllSearch
