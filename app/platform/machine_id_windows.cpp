#include "machine_id.h"

#include "windows_text.h"

#include <algorithm>

namespace MachineId {

namespace {

// A text value of HKEY_LOCAL_MACHINE in the 64-bit view (also from a 32-bit build: that is where
// the system writes these), without "{" and "}". Empty when the key, the value or its text is missing.
std::string readMachineText(const wchar_t *path, const wchar_t *name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return {};
    std::wstring id;
    const bool found = WindowsText::readRegistryText(key, name, id);
    RegCloseKey(key);
    if (!found)
        return {};
    id.erase(std::remove_if(id.begin(), id.end(), [](wchar_t c) { return c == L'{' || c == L'}'; }), id.end());
    return WindowsText::utf8(id);
}

} // namespace

std::string read()
{
    std::string id = readMachineText(L"SOFTWARE\\Microsoft\\SQMClient", L"MachineId");
    // Not every installation has the telemetry id (fresh or trimmed systems, Wine); the GUID that
    // Windows sets up at installation is as stable, and an empty id would make every such
    // machine the same device to the backend.
    if (id.empty())
        id = readMachineText(L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid");
    return id;
}

} // namespace MachineId
