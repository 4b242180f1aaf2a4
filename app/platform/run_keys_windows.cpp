/*
 * Builds command lines and stores, deletes and reads them as text values under the current user's
 * Run and RunOnce keys. Each operation opens the key itself, asks only for the access it needs and
 * closes it again, so no handle or other state lasts between calls. Setting and deleting carry one
 * status through their steps and turn it into a message at the end, if the caller wants one.
 */
#include "run_keys_windows.h"

#include "windows_text.h"

namespace {

const wchar_t *path(RunKeys::Key key)
{
    return key == RunKeys::Key::Run ? L"Software\\Microsoft\\Windows\\CurrentVersion\\Run"
                                    : L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
}

std::string errorText(LSTATUS status)
{
    wchar_t *text = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in text, hence the cast
    // of its address and the LocalFree below. IGNORE_INSERTS is needed because no values are
    // passed for placeholders in the message.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, DWORD(status), 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::string out = text ? WindowsText::utf8(text) : std::string();
    if (text)
        LocalFree(text);
    // System messages end in a line break, which would split the one-line reason.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
        out.pop_back();
    return out.empty() ? "error " + std::to_string(status) : out;
}

// One argument as CommandLineToArgvW splits it: quoted when needed, backslashes before a quote
// doubled.
std::wstring quoted(const std::wstring &arg)
{
    // An empty argument must be quoted too, or it would disappear from the line.
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos)
        return arg;
    std::wstring out = L"\"";
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // Backslashes count as escapes only before a quotation mark: one backslash and a quote
        // become three backslashes and a quote (1 * 2 + 1), while those before other characters
        // stay single.
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');
    out += L'"';
    return out;
}

} // namespace

namespace RunKeys {

std::wstring commandLine(const std::wstring &program, const std::wstring &argument)
{
    // The program always quoted: an unquoted path with a space would let Windows try
    // "C:\Program.exe" first.
    std::wstring line = L"\"" + program + L"\"";
    if (!argument.empty())
        line += L" " + quoted(argument);
    return line;
}

bool set(Key key, const std::wstring &name, const std::wstring &command, std::string *why)
{
    HKEY k = nullptr;
    // Creates the key when it is missing and opens it otherwise.
    LSTATUS s = RegCreateKeyExW(HKEY_CURRENT_USER, path(key), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr);
    if (s == ERROR_SUCCESS) {
        // The size is in bytes and includes the terminating null: three characters take (3 + 1) *
        // 2 = 8.
        s = RegSetValueExW(k, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(command.c_str()),
                           DWORD((command.size() + 1) * sizeof(wchar_t)));
        // Windows writes the hive to disk lazily, seconds later: a power cut right after the
        // desktop proxy changed would lose the entry but keep the change. On disk first.
        if (s == ERROR_SUCCESS)
            s = RegFlushKey(k);
        RegCloseKey(k);
    }
    if (s != ERROR_SUCCESS && why)
        *why = errorText(s);
    return s == ERROR_SUCCESS;
}

bool remove(Key key, const std::wstring &name, std::string *why)
{
    HKEY k = nullptr;
    LSTATUS s = RegOpenKeyExW(HKEY_CURRENT_USER, path(key), 0, KEY_SET_VALUE, &k);
    // Without the key there can be no value, so the goal is already met.
    if (s == ERROR_FILE_NOT_FOUND)
        return true;
    if (s == ERROR_SUCCESS) {
        s = RegDeleteValueW(k, name.c_str());
        RegCloseKey(k);
    }
    if (s == ERROR_FILE_NOT_FOUND)
        return true;
    if (s != ERROR_SUCCESS && why)
        *why = errorText(s);
    return s == ERROR_SUCCESS;
}

std::optional<std::wstring> get(Key key, const std::wstring &name)
{
    HKEY k = nullptr;
    // Any failure to open, not only a missing key, reads as no value.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path(key), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS)
        return std::nullopt;
    std::wstring text;
    const bool ok = WindowsText::readRegistryText(k, name.c_str(), text);
    RegCloseKey(k);
    if (!ok)
        return std::nullopt;
    return text;
}

} // namespace RunKeys
