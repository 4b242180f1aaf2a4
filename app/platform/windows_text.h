#pragma once

// UTF-8 <-> UTF-16 for the Windows forms, which speak UTF-8 to their callers and UTF-16 to the
// system. Windows only.
#include <windows.h>

#include <string>
#include <string_view>

namespace WindowsText {

inline std::wstring wide(std::string_view utf8)
{
    if (utf8.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring out(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
    return out;
}

inline std::string utf8(std::wstring_view wide)
{
    if (wide.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// A text value of an open key (REG_SZ or REG_EXPAND_SZ, unexpanded); nothing when it is absent
// or of another type.
inline bool readRegistryText(HKEY key, const wchar_t *name, std::wstring &out)
{
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS
        || (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    size = DWORD(buf.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE *>(buf.data()), &size) != ERROR_SUCCESS)
        return false;
    // The stored text may or may not end in a terminator; cut at the first one.
    buf.resize(wcsnlen(buf.c_str(), buf.size()));
    out = std::move(buf);
    return true;
}

inline bool readRegistryDword(HKEY key, const wchar_t *name, DWORD &out)
{
    DWORD type = 0;
    DWORD size = sizeof out;
    DWORD v = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&v), &size) != ERROR_SUCCESS
        || type != REG_DWORD)
        return false;
    out = v;
    return true;
}

} // namespace WindowsText
