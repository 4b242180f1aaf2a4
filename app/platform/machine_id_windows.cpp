#include "machine_id.h"

#include "windows_text.h"

#include <algorithm>

namespace MachineId {

std::string read()
{
    HKEY key = nullptr;
    // The 64-bit view, also from a 32-bit build: that is where the system writes it.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\SQMClient", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key)
        != ERROR_SUCCESS)
        return {};
    std::wstring id;
    const bool found = WindowsText::readRegistryText(key, L"MachineId", id);
    RegCloseKey(key);
    if (!found)
        return {};
    id.erase(std::remove_if(id.begin(), id.end(), [](wchar_t c) { return c == L'{' || c == L'}'; }), id.end());
    return WindowsText::utf8(id);
}

} // namespace MachineId
