// The power-cut case of the restore entry under Wine, with the real Internet Settings and Run
// key code: run-wine-tests.sh starts "engage", ends the Wine session with wineserver -k (our exit
// never runs), starts the next session, lets "logon" run the RunOnce value the way Explorer does
// at logon (the value deleted, then its command line started), and "verify" compares. The put-back
// the value starts ("restore-proxy") is what qel-cli restore-proxy does, with the saved setting in
// a plain file beside this program instead of the client's store (which needs Qt).
//
//   restore_entry_wine.exe prepare | engage | check-dead | logon | restore-proxy | verify
#include "internet_settings_windows.h"
#include "run_keys_windows.h"
#include "windows_text.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const wchar_t *const kValue = L"QelRestoreProxy";
const char *const kHost = "127.0.0.1";
constexpr std::uint16_t kPort = 7890;

std::wstring selfPath()
{
    wchar_t buf[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return std::wstring(buf, n);
}

std::wstring beside(const wchar_t *name)
{
    std::wstring self = selfPath();
    return self.substr(0, self.find_last_of(L'\\') + 1) + name;
}

int fail(const char *what)
{
    std::fprintf(stderr, "restore entry (wine): %s\n", what);
    return 1;
}

std::string hex(const std::vector<std::uint8_t> &bytes)
{
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out.empty() ? "-" : out;
}

std::vector<std::uint8_t> unhex(const std::string &text)
{
    std::vector<std::uint8_t> out;
    if (text == "-")
        return out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(std::uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

bool save(const std::wstring &file, const InternetSettings::Snapshot &s)
{
    std::ofstream out(std::filesystem::path(file), std::ios::binary | std::ios::trunc);
    for (const auto &[name, v] : s)
        out << name << ' ' << v.type << ' ' << hex(v.data) << '\n';
    return bool(out);
}

bool load(const std::wstring &file, InternetSettings::Snapshot &s)
{
    std::ifstream in(std::filesystem::path(file), std::ios::binary);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, bytes;
        std::uint32_t type = 0;
        if (!(fields >> name >> type >> bytes))
            return false;
        s[name] = {type, unhex(bytes)};
    }
    return true;
}

bool setRaw(HKEY key, const wchar_t *name, DWORD type, const void *data, size_t size)
{
    return RegSetValueExW(key, name, 0, type, static_cast<const BYTE *>(data), DWORD(size)) == ERROR_SUCCESS;
}

// The user's own setting, in shapes a typed view would lose: an expandable text, a binary
// value, a number stored as text, a PAC address.
int prepare()
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                        nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr)
        != ERROR_SUCCESS)
        return fail("cannot open Internet Settings");
    const std::wstring server = L"%USERDOMAIN%.proxy.example:8080";
    const unsigned char binary[] = {0x00, 0x01, 0xfe, 0xff, 0x3c};
    const std::wstring one = L"1";
    const std::wstring pac = L"http://wpad.example/p.pac";
    const bool ok = setRaw(key, L"ProxyServer", REG_EXPAND_SZ, server.c_str(), (server.size() + 1) * 2)
                    && setRaw(key, L"ProxyOverride", REG_BINARY, binary, sizeof binary)
                    && setRaw(key, L"ProxyEnable", REG_SZ, one.c_str(), (one.size() + 1) * 2)
                    && setRaw(key, L"AutoConfigURL", REG_SZ, pac.c_str(), (pac.size() + 1) * 2);
    RegCloseKey(key);
    InternetSettings::Snapshot before;
    if (!ok || !InternetSettings::capture(before) || before.size() != 4 || !save(beside(L"before.txt"), before))
        return fail("cannot prepare the user's setting");
    return 0;
}

// What the client does when it engages: the setting saved, the restore entry written, then the
// desktop pointed at the tunnel. Then it waits to be cut off.
int engage()
{
    InternetSettings::Snapshot saved;
    if (!InternetSettings::capture(saved) || !save(beside(L"saved.txt"), saved))
        return fail("cannot save the setting");
    std::string why;
    if (!RunKeys::set(RunKeys::Key::RunOnce, kValue, RunKeys::commandLine(selfPath(), L"restore-proxy"), &why))
        return fail(why.c_str());
    if (!InternetSettings::write(InternetSettings::proxyAt(kHost, kPort)))
        return fail("cannot point the setting at the tunnel");
    std::ofstream(std::filesystem::path(beside(L"engaged.txt"))) << "engaged\n";
    Sleep(INFINITE);
    return 0;
}

int checkDead()
{
    if (InternetSettings::pointsAt(kHost, kPort) != true)
        return fail("the setting does not point at the dead tunnel after the cut");
    if (!RunKeys::get(RunKeys::Key::RunOnce, kValue))
        return fail("the RunOnce value is gone after the cut");
    return 0;
}

// Explorer at logon: each value of the user's RunOnce key is deleted, then its command line is
// started (CreateProcess, as the value is); the next one waits for it.
int logon()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", 0,
                      KEY_QUERY_VALUE | KEY_SET_VALUE, &key)
        != ERROR_SUCCESS)
        return fail("no RunOnce key");
    std::wstring line;
    const bool found = WindowsText::readRegistryText(key, kValue, line);
    RegDeleteValueW(key, kValue);
    RegCloseKey(key);
    if (!found)
        return fail("no QelRestoreProxy value at logon");
    std::fwprintf(stderr, L"restore entry (wine): logon runs %ls\n", line.c_str());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return fail("the command line did not start");
    WaitForSingleObject(pi.hProcess, 30000);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return code == 0 ? 0 : fail("the restore command failed");
}

// qel-cli restore-proxy: only a setting that still points at the tunnel is put back; the saved
// copy and the entry go; a second run finds nothing.
int restoreProxy()
{
    InternetSettings::Snapshot saved;
    if (load(beside(L"saved.txt"), saved)) {
        if (InternetSettings::pointsAt(kHost, kPort) != false && !InternetSettings::restore(saved))
            return fail("cannot put the setting back");
        DeleteFileW(beside(L"saved.txt").c_str());
    }
    std::string why;
    if (!RunKeys::remove(RunKeys::Key::RunOnce, kValue, &why))
        return fail(why.c_str());
    return 0;
}

int verify()
{
    InternetSettings::Snapshot before, now;
    if (!load(beside(L"before.txt"), before) || !InternetSettings::capture(now))
        return fail("cannot read the settings");
    if (now != before) {
        for (const auto &[name, v] : now)
            std::fprintf(stderr, "now %s type %u %s\n", name.c_str(), v.type, hex(v.data).c_str());
        return fail("the setting is not back with its types and bytes");
    }
    if (RunKeys::get(RunKeys::Key::RunOnce, kValue))
        return fail("the RunOnce value is still there");
    return 0;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"prepare")
        return prepare();
    if (mode == L"engage")
        return engage();
    if (mode == L"check-dead")
        return checkDead();
    if (mode == L"logon")
        return logon();
    if (mode == L"restore-proxy")
        return restoreProxy();
    if (mode == L"verify")
        return verify();
    return fail("unknown mode");
}
