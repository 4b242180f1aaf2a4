/*
 * Walks the Uninstall roots in order, opens each program's subkey and turns the ones worth listing
 * into UTF-8 entries. The set of key names spans all the roots, so a program listed from an
 * earlier root hides a later one with the same key name. A root or subkey that does not open is
 * skipped, so the list may be partial or empty without any error being reported.
 */
#include "installed_programs.h"

#include "windows_text.h"

#include <algorithm>
#include <cwctype>
#include <iterator>
#include <set>

namespace {

struct Root
{
    HKEY hive;
    // Combined with the access rights when opening both the Uninstall key and each program below
    // it, so the two opens look at the same registry view.
    REGSAM view;
};

// 64-bit programs, 32-bit programs, then the user's own.
const Root kRoots[] = {
    {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY},
    {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY},
    {HKEY_CURRENT_USER, 0},
};
const wchar_t *const kUninstall = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

bool endsWithNoCase(const std::wstring &text, const std::wstring &tail)
{
    // The comparison below reads as many characters from text as tail has, so a shorter text must
    // be turned away first.
    if (text.size() < tail.size())
        return false;
    return std::equal(tail.rbegin(), tail.rend(), text.rbegin(),
                      [](wchar_t a, wchar_t b) { return std::towlower(a) == std::towlower(b); });
}

// "C:\x\app.exe,0" or "\"C:\x\app.ico\"": the file part, and only when it is an image that
// exists (an icon inside an .exe is not read here).
std::wstring iconFile(std::wstring icon)
{
    // Without a comma, find gives npos and the whole text is kept; "C:\x\app.ico,0" becomes
    // "C:\x\app.ico".
    icon = icon.substr(0, icon.find(L','));
    icon.erase(std::remove(icon.begin(), icon.end(), L'"'), icon.end());
    if (!endsWithNoCase(icon, L".ico") && !endsWithNoCase(icon, L".png"))
        return {};
    const DWORD attrs = GetFileAttributesW(icon.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY))
        return {};
    return icon;
}

} // namespace

namespace InstalledPrograms {

std::vector<InstalledProgram> list()
{
    std::vector<InstalledProgram> out;
    std::set<std::wstring> seen;
    for (const Root &root : kRoots) {
        HKEY uninstall = nullptr;
        if (RegOpenKeyExW(root.hive, kUninstall, 0, KEY_READ | root.view, &uninstall) != ERROR_SUCCESS)
            continue;
        for (DWORD i = 0;; ++i) {
            wchar_t keyName[256]; // the longest key name the registry allows is 255
            DWORD keyLength = DWORD(std::size(keyName));
            const LSTATUS s = RegEnumKeyExW(uninstall, i, keyName, &keyLength, nullptr, nullptr, nullptr, nullptr);
            if (s == ERROR_NO_MORE_ITEMS)
                break;
            if (s != ERROR_SUCCESS)
                continue;
            HKEY program = nullptr;
            if (RegOpenKeyExW(uninstall, keyName, 0, KEY_QUERY_VALUE | root.view, &program) != ERROR_SUCCESS)
                continue;
            std::wstring name;
            std::wstring icon;
            DWORD system = 0;
            WindowsText::readRegistryText(program, L"DisplayName", name);
            WindowsText::readRegistryText(program, L"DisplayIcon", icon);
            WindowsText::readRegistryDword(program, L"SystemComponent", system);
            RegCloseKey(program);
            // On success keyLength holds the length without the terminator, so the id takes
            // exactly the key's name.
            const std::wstring id(keyName, keyLength);
            if (name.empty() || system == 1 || seen.count(id))
                continue;
            // Only listed programs are remembered: a nameless or system entry does not hide a
            // usable one of the same key name in a later root.
            seen.insert(id);
            out.push_back({WindowsText::utf8(name), WindowsText::utf8(id), WindowsText::utf8(iconFile(icon))});
        }
        RegCloseKey(uninstall);
    }
    return out;
}

} // namespace InstalledPrograms
