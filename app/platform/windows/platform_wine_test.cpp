// The Windows forms of the platform pieces, run for real under Wine: the user's data protection,
// the machine identifier, the installed programs, Authenticode and the installer's start, the
// Internet Settings, the console's termination requests, the terminal and the process probe. Each test writes what it needs into
// this Wine prefix's registry and removes it again.
#include "dll_search.h"
#include "installed_programs.h"
#include "internet_settings_windows.h"
#include "machine_id.h"
#include "process_probe.h"
#include "resume_events.h"
#include "run_keys_windows.h"
#include "secret_protection.h"
#include "system_installer.h"
#include "terminal.h"
#include "termination_requests.h"
#include "windows_text.h"

#include <gtest/gtest.h>

#include <wincrypt.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

const wchar_t *const kUninstall = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

fs::path scratch()
{
    const char *dir = std::getenv("QEL_WINE_SCRATCH");
    return dir ? fs::path(WindowsText::wide(dir)) : fs::temp_directory_path();
}

// A registry key created for one test and deleted (with everything below it) at its end.
class TempKey
{
public:
    TempKey(HKEY hive, std::wstring path, REGSAM view = 0) : m_hive(hive), m_path(std::move(path)), m_view(view)
    {
        m_ok = RegCreateKeyExW(m_hive, m_path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | m_view, nullptr, &m_key,
                               nullptr)
               == ERROR_SUCCESS;
    }
    ~TempKey()
    {
        if (m_key)
            RegCloseKey(m_key);
        RegDeleteTreeW(m_hive, m_path.c_str());
        RegDeleteKeyExW(m_hive, m_path.c_str(), m_view, 0);
    }
    bool ok() const { return m_ok; }
    void setText(const wchar_t *name, const std::wstring &value)
    {
        ASSERT_EQ(RegSetValueExW(m_key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                                 DWORD((value.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
    void setDword(const wchar_t *name, DWORD value)
    {
        ASSERT_EQ(RegSetValueExW(m_key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof value),
                  ERROR_SUCCESS);
    }

private:
    HKEY m_hive;
    std::wstring m_path;
    REGSAM m_view;
    HKEY m_key = nullptr;
    bool m_ok = false;
};

void writeFile(const fs::path &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

} // namespace

TEST(SecretProtection, SealsAndOpensForThisUser)
{
    std::string key(32, '\0');
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = char(i * 37 + 11); // zero bytes and high bytes included
    key[5] = '\0';
    for (const std::string &secret : {key, std::string("令牌 token-value")}) {
        const auto sealed = SecretProtection::seal(secret);
        ASSERT_TRUE(sealed.has_value());
        EXPECT_GT(sealed->size(), secret.size());
        EXPECT_EQ(sealed->find(secret), std::string::npos) << "the secret is in the sealed bytes as it was";
        const auto opened = SecretProtection::open(*sealed);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(*opened, secret);
    }
}

TEST(SecretProtection, RefusesWhatItDidNotSeal)
{
    EXPECT_FALSE(SecretProtection::open("").has_value());
    EXPECT_FALSE(SecretProtection::open("not a sealed blob at all").has_value());
    // A sealed blob cut short does not open into something else.
    const auto sealed = SecretProtection::seal(std::string(32, 'k'));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_FALSE(SecretProtection::open(sealed->substr(0, sealed->size() / 2)).has_value());
}

TEST(MachineId, ReadsTheValueWithoutBraces)
{
    TempKey sqm(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\SQMClient", KEY_WOW64_64KEY);
    ASSERT_TRUE(sqm.ok());
    struct Case
    {
        std::wstring stored;
        std::string expected;
    };
    for (const Case &c : {Case{L"{3F2A9C1E-7B4D-4E0A-9A51-2C6B8D0E1F47}", "3F2A9C1E-7B4D-4E0A-9A51-2C6B8D0E1F47"},
                          Case{L"{a}{b}c}", "abc"}}) {
        sqm.setText(L"MachineId", c.stored);
        EXPECT_EQ(MachineId::read(), c.expected);
    }
}

// The machine GUID of this prefix, replaced for one test and put back at its end.
class SavedMachineGuid
{
public:
    SavedMachineGuid()
    {
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, nullptr, 0,
                        KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &m_key, nullptr);
        m_had = m_key && WindowsText::readRegistryText(m_key, L"MachineGuid", m_old);
    }
    ~SavedMachineGuid()
    {
        if (m_had)
            set(m_old);
        else
            remove();
        if (m_key)
            RegCloseKey(m_key);
    }
    void set(const std::wstring &value)
    {
        ASSERT_EQ(RegSetValueExW(m_key, L"MachineGuid", 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                                 DWORD((value.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
    void remove() { RegDeleteValueW(m_key, L"MachineGuid"); }

private:
    HKEY m_key = nullptr;
    bool m_had = false;
    std::wstring m_old;
};

TEST(MachineId, FallsBackToTheMachineGuidWhereTheValueIsMissing)
{
    SavedMachineGuid guid;
    guid.set(L"6b0f3c2e-91d4-4a7e-b5c8-0d2e4f6a8b1c");
    const std::string fallback = "6b0f3c2e-91d4-4a7e-b5c8-0d2e4f6a8b1c";
    {
        TempKey sqm(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\SQMClient", KEY_WOW64_64KEY);
        ASSERT_TRUE(sqm.ok());
        EXPECT_EQ(MachineId::read(), fallback); // the key without the value
        for (const std::wstring &empty : {std::wstring(L""), std::wstring(L"{}")}) {
            sqm.setText(L"MachineId", empty);
            EXPECT_EQ(MachineId::read(), fallback);
        }
        sqm.setDword(L"MachineId", 7); // not a text
        EXPECT_EQ(MachineId::read(), fallback);
    }
    EXPECT_EQ(MachineId::read(), fallback); // no key at all
    // Neither: the only case without an id.
    guid.remove();
    EXPECT_EQ(MachineId::read(), "");
}

TEST(InstalledPrograms, ListsTheUninstallKeysOfAllThreeRoots)
{
    const fs::path icon = scratch() / L"qel-test-icon.ico";
    writeFile(icon, "not really an icon, but a file");
    const std::wstring base = kUninstall;
    TempKey user(HKEY_CURRENT_USER, base + L"\\QelTestUser");
    user.setText(L"DisplayName", L"用户程序");
    user.setText(L"DisplayIcon", L"\"" + icon.wstring() + L"\",0");
    TempKey machine(HKEY_LOCAL_MACHINE, base + L"\\QelTestMachine", KEY_WOW64_64KEY);
    machine.setText(L"DisplayName", L"Machine Program");
    machine.setText(L"DisplayIcon", L"C:\\Program Files\\Machine\\machine.exe,0"); // inside an exe: none
    TempKey wow(HKEY_LOCAL_MACHINE, base + L"\\QelTest32", KEY_WOW64_32KEY);
    wow.setText(L"DisplayName", L"Program 32");
    wow.setText(L"DisplayIcon", (scratch() / L"missing.ico").wstring()); // not there: none
    TempKey system(HKEY_CURRENT_USER, base + L"\\QelTestSystem");
    system.setText(L"DisplayName", L"System Part");
    system.setDword(L"SystemComponent", 1);
    TempKey nameless(HKEY_CURRENT_USER, base + L"\\QelTestNameless");
    nameless.setText(L"Publisher", L"nobody");
    TempKey firstDup(HKEY_LOCAL_MACHINE, base + L"\\QelTestTwice", KEY_WOW64_64KEY);
    firstDup.setText(L"DisplayName", L"Twice (machine)");
    TempKey secondDup(HKEY_CURRENT_USER, base + L"\\QelTestTwice");
    secondDup.setText(L"DisplayName", L"Twice (user)");
    ASSERT_TRUE(user.ok() && machine.ok() && wow.ok() && system.ok() && nameless.ok() && firstDup.ok()
                && secondDup.ok());

    std::map<std::string, InstalledProgram> ours;
    int twice = 0;
    for (const InstalledProgram &p : InstalledPrograms::list()) {
        if (p.id.rfind("QelTest", 0) == 0)
            ours[p.id] = p;
        twice += p.id == "QelTestTwice";
    }
    ASSERT_EQ(ours.size(), 4u);
    EXPECT_EQ(ours["QelTestUser"].name, "用户程序");
    EXPECT_EQ(fs::path(WindowsText::wide(ours["QelTestUser"].iconPath)), icon);
    EXPECT_EQ(ours["QelTestMachine"].name, "Machine Program");
    EXPECT_EQ(ours["QelTestMachine"].iconPath, "");
    EXPECT_EQ(ours["QelTest32"].name, "Program 32");
    EXPECT_EQ(ours["QelTest32"].iconPath, "");
    EXPECT_EQ(ours["QelTestTwice"].name, "Twice (machine)");
    EXPECT_EQ(twice, 1);
}

TEST(SystemInstaller, RefusesWhatIsNotSigned)
{
    // This very program is unsigned; so is a text file, and a missing file has no signature.
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    const fs::path copy = scratch() / L"qel-setup-unsigned.exe";
    fs::copy_file(self, copy, fs::copy_options::overwrite_existing);
    const fs::path text = scratch() / L"qel-setup.txt";
    writeFile(text, "MZ and nothing else");
    for (const fs::path &file : {copy, text, scratch() / L"no-such-setup.exe"})
        EXPECT_EQ(SystemInstaller::checkSignature(file, {"Qel Test Publisher"}), SystemInstaller::Signature::Refused)
            << file.string();
}

// The runner signs a copy of this program with our fixed test publisher
// (testing/windows-publisher/), a second copy with another publisher of the same CA, and damages a
// third; the machine trusts that CA while this test runs. Wine 8 accepts a publisher whose CA it does not trust (Windows answers
// CERT_E_UNTRUSTEDROOT), so that refusal is not asked of it here.
TEST(SystemInstaller, VerifiesOnlyAnIntactSignatureOfOurPublisher)
{
    const char *signedFile = std::getenv("QEL_WINE_SIGNED");
    const char *otherFile = std::getenv("QEL_WINE_OTHER_PUBLISHER");
    const char *tamperedFile = std::getenv("QEL_WINE_TAMPERED");
    const char *caFile = std::getenv("QEL_WINE_SIGN_CA");
    const char *sha1 = std::getenv("QEL_WINE_PUBLISHER_SHA1");
    const char *sha256 = std::getenv("QEL_WINE_PUBLISHER_SHA256");
    ASSERT_TRUE(signedFile && otherFile && tamperedFile && caFile && sha1 && sha256) << "run through run-wine-tests.sh";
    const fs::path ours(WindowsText::wide(signedFile));
    const fs::path other(WindowsText::wide(otherFile));
    const fs::path damaged(WindowsText::wide(tamperedFile));

    std::ifstream in(fs::path(WindowsText::wide(caFile)), std::ios::binary);
    const std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(der.empty());
    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    ASSERT_NE(root, nullptr);
    PCCERT_CONTEXT added = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()),
                                                 DWORD(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, &added));

    using S = SystemInstaller::Signature;
    std::string lowerSha1 = sha1;
    for (char &c : lowerSha1)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    struct Case
    {
        const char *what;
        fs::path file;
        std::vector<std::string> publishers;
        S expected;
    };
    const Case cases[] = {
        {"ours, pinned by subject", ours, {"Someone Else", "Qel Test Publisher"}, S::Verified},
        {"ours, pinned by SHA-1 as openssl prints it", ours, {sha1}, S::Verified},
        {"ours, pinned by SHA-1 in lower case", ours, {lowerSha1}, S::Verified},
        {"ours, pinned by SHA-256", ours, {sha256}, S::Verified},
        {"ours, nothing pinned", ours, {}, S::OtherPublisher},
        {"ours, a subject that only starts the same", ours, {"Qel Test"}, S::OtherPublisher},
        {"another trusted publisher", other, {"Qel Test Publisher", sha1, sha256}, S::OtherPublisher},
        {"ours, damaged", damaged, {"Qel Test Publisher"}, S::Refused},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SystemInstaller::checkSignature(c.file, c.publishers), c.expected) << c.what;

    // The pin the app ships with names exactly our test publisher: its installer passes, another
    // publisher's does not, however well it chains.
    const char *shippedText = std::getenv("QEL_WINE_SHIPPED_PINS");
    ASSERT_TRUE(shippedText) << "run through run-wine-tests.sh";
    std::vector<std::string> shipped;
    std::istringstream lines(shippedText);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            shipped.push_back(line);
    ASSERT_FALSE(shipped.empty());
    EXPECT_EQ(SystemInstaller::checkSignature(ours, shipped), S::Verified) << "shipped pin, ours";
    EXPECT_EQ(SystemInstaller::checkSignature(other, shipped), S::OtherPublisher) << "shipped pin, another publisher";

    CertDeleteCertificateFromStore(added);
    CertCloseStore(root, 0);
}

TEST(SystemInstaller, StartsTheFileWithItsHandler)
{
    // A command file stands in for an installer: the shell runs it, and it leaves a mark.
    const fs::path mark = scratch() / L"installer-ran.txt";
    fs::remove(mark);
    const fs::path script = scratch() / L"fake-setup.cmd";
    writeFile(script, "@echo ran> \"" + WindowsText::utf8(mark.wstring()) + "\"\r\n");
    ASSERT_TRUE(SystemInstaller::start(script));
    for (int i = 0; i < 100 && !fs::exists(mark); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(fs::exists(mark));
    EXPECT_FALSE(SystemInstaller::start(scratch() / L"no-such-setup.exe"));
}

TEST(InternetSettings, PointsAtTheProxyAndPutsBackExactly)
{
    struct Case
    {
        const char *what;
        InternetSettings::Values before;
    };
    InternetSettings::Values pac;
    pac.proxyEnable = 0;
    pac.autoConfigUrl = "http://wpad.example/proxy.pac";
    InternetSettings::Values manual;
    manual.proxyEnable = 1;
    manual.proxyServer = "10.0.0.1:3128";
    manual.proxyOverride = "<local>;内部.example";
    for (const Case &c : {Case{"nothing set", {}}, Case{"a PAC script", pac}, Case{"a manual proxy", manual}}) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(InternetSettings::write(c.before));
        InternetSettings::Values saved;
        ASSERT_TRUE(InternetSettings::read(saved));
        EXPECT_EQ(saved.proxyEnable, c.before.proxyEnable);
        EXPECT_EQ(saved.proxyServer, c.before.proxyServer);
        EXPECT_EQ(saved.proxyOverride, c.before.proxyOverride);
        EXPECT_EQ(saved.autoConfigUrl, c.before.autoConfigUrl);

        ASSERT_TRUE(InternetSettings::write(InternetSettings::proxyAt("127.0.0.1", 7890)));
        InternetSettings::Values now;
        ASSERT_TRUE(InternetSettings::read(now));
        EXPECT_EQ(now.proxyEnable, std::optional<std::uint32_t>(1));
        EXPECT_EQ(now.proxyServer, std::optional<std::string>("127.0.0.1:7890"));
        ASSERT_TRUE(now.proxyOverride.has_value());
        EXPECT_NE(now.proxyOverride->find("<local>"), std::string::npos);
        EXPECT_FALSE(now.autoConfigUrl.has_value()) << "a PAC script would take precedence";

        ASSERT_TRUE(InternetSettings::write(saved));
        InternetSettings::Values back;
        ASSERT_TRUE(InternetSettings::read(back));
        EXPECT_EQ(back.proxyEnable, c.before.proxyEnable);
        EXPECT_EQ(back.proxyServer, c.before.proxyServer);
        EXPECT_EQ(back.proxyOverride, c.before.proxyOverride);
        EXPECT_EQ(back.autoConfigUrl, c.before.autoConfigUrl);
    }
}

// Values a user, a policy or another program left in a shape the typed view does not know: they
// must come back with their type and bytes, not as plain texts or not at all.
TEST(InternetSettings, PutsBackTypesAndBytesAsTheyWere)
{
    const wchar_t *const path = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    auto set = [&](const wchar_t *name, DWORD type, const void *data, size_t size) {
        ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE *>(data), DWORD(size)), ERROR_SUCCESS);
    };
    const std::wstring expandable = L"%USERDOMAIN%.proxy.example:8080";
    set(L"ProxyServer", REG_EXPAND_SZ, expandable.c_str(), (expandable.size() + 1) * sizeof(wchar_t));
    const unsigned char binary[] = {0x00, 0x01, 0xfe, 0xff, 0x3c};
    set(L"ProxyOverride", REG_BINARY, binary, sizeof binary);
    // A number stored as text.
    const std::wstring one = L"1";
    set(L"ProxyEnable", REG_SZ, one.c_str(), (one.size() + 1) * sizeof(wchar_t));
    const std::wstring pac = L"http://wpad.example/p.pac";
    set(L"AutoConfigURL", REG_SZ, pac.c_str(), (pac.size() + 1) * sizeof(wchar_t));

    InternetSettings::Snapshot before;
    ASSERT_TRUE(InternetSettings::capture(before));
    ASSERT_EQ(before.size(), 4u);
    EXPECT_EQ(before["ProxyServer"].type, DWORD(REG_EXPAND_SZ));
    EXPECT_EQ(before["ProxyOverride"].data, std::vector<std::uint8_t>(std::begin(binary), std::end(binary)));
    EXPECT_EQ(before["ProxyEnable"].type, DWORD(REG_SZ));

    ASSERT_TRUE(InternetSettings::write(InternetSettings::proxyAt("127.0.0.1", 7890)));
    InternetSettings::Snapshot during;
    ASSERT_TRUE(InternetSettings::capture(during));
    EXPECT_NE(during, before);
    EXPECT_EQ(during.count("AutoConfigURL"), 0u);

    ASSERT_TRUE(InternetSettings::restore(before));
    InternetSettings::Snapshot after;
    ASSERT_TRUE(InternetSettings::capture(after));
    EXPECT_EQ(after, before);

    // Values that were not there are deleted again on the way back.
    ASSERT_TRUE(InternetSettings::restore({}));
    ASSERT_TRUE(InternetSettings::capture(after));
    EXPECT_TRUE(after.empty());
    RegCloseKey(key);
}

// The restore entry's value: the program quoted, written and read back, deleted (twice is fine).
TEST(RunKeys, WritesReadsAndDeletesTheLogonCommand)
{
    EXPECT_EQ(RunKeys::commandLine(L"C:\\Program Files\\Qel\\qel-cli.exe", L"restore-proxy"),
              L"\"C:\\Program Files\\Qel\\qel-cli.exe\" restore-proxy");
    EXPECT_EQ(RunKeys::commandLine(L"C:\\Qel\\qel.exe", L"a \"b\""), L"\"C:\\Qel\\qel.exe\" \"a \\\"b\\\"\"");
    for (RunKeys::Key key : {RunKeys::Key::Run, RunKeys::Key::RunOnce}) {
        std::string why;
        ASSERT_TRUE(RunKeys::set(key, L"QelWineTest", L"\"C:\\x\\qel.exe\" --autostart", &why)) << why;
        EXPECT_EQ(RunKeys::get(key, L"QelWineTest"), std::optional<std::wstring>(L"\"C:\\x\\qel.exe\" --autostart"));
        EXPECT_TRUE(RunKeys::remove(key, L"QelWineTest", &why));
        EXPECT_FALSE(RunKeys::get(key, L"QelWineTest"));
        EXPECT_TRUE(RunKeys::remove(key, L"QelWineTest", &why));
    }
}

// A change of the Internet Settings from elsewhere wakes the watcher; cancel ends its wait.
TEST(InternetSettings, ChangeNotificationWakesTheWatcher)
{
    ASSERT_TRUE(InternetSettings::write(InternetSettings::proxyAt("127.0.0.1", 7890)));
    EXPECT_EQ(InternetSettings::pointsAt("127.0.0.1", 7890), std::optional<bool>(true));
    InternetSettings::ChangeNotifier notifier;
    notifier.arm();
    std::thread other([] {
        Sleep(300);
        InternetSettings::Values theirs;
        theirs.proxyEnable = 1;
        theirs.proxyServer = "10.0.0.9:8080";
        InternetSettings::write(theirs);
    });
    EXPECT_TRUE(notifier.wait(10000)) << "woken by the time limit, not by the change";
    other.join();
    EXPECT_EQ(InternetSettings::pointsAt("127.0.0.1", 7890), std::optional<bool>(false));
    notifier.arm();
    std::thread canceller([&] {
        Sleep(200);
        notifier.cancel();
    });
    EXPECT_FALSE(notifier.wait(10000));
    canceller.join();
    ASSERT_TRUE(InternetSettings::write({}));
}

TEST(ProcessProbe, TellsARunningProcessFromOneThatEnded)
{
    EXPECT_TRUE(ProcessProbe::running(std::int64_t(GetCurrentProcessId())));
    for (const std::int64_t none : {std::int64_t(0), std::int64_t(-1), std::int64_t(1) << 40})
        EXPECT_FALSE(ProcessProbe::running(none)) << none;

    wchar_t command[] = L"cmd.exe /c exit 0";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                               &child));
    ASSERT_EQ(WaitForSingleObject(child.hProcess, 10000), WAIT_OBJECT_0);
    // Ended while a handle to it is still held (its id still names it), and after that.
    EXPECT_FALSE(ProcessProbe::running(std::int64_t(child.dwProcessId)));
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    EXPECT_FALSE(ProcessProbe::running(std::int64_t(child.dwProcessId)));
}

TEST(Terminal, AFileIsNoTerminalAndItsInputStaysAsItIs)
{
    const fs::path path = scratch() / L"not-a-terminal.txt";
    writeFile(path, "x");
    std::FILE *file = _wfopen(path.c_str(), L"rb");
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(Terminal::isTerminal(file));
    std::fclose(file);
    EXPECT_FALSE(Terminal::isTerminal(nullptr));
    // The runner gives this program the null device as its input: a character device, and still
    // no console.
    EXPECT_FALSE(Terminal::isTerminal(stdin));
    Terminal::HiddenInput hidden;
    EXPECT_FALSE(hidden.active());
}

namespace {

// Runs this thread's messages for a while, as the app's event loop does.
void pumpMessages(int ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

// A resume from sleep reaches the listener as Windows delivers it (a broadcast to the top-level
// windows) and posted to its window; other power events and a listener that is gone do nothing.
TEST(ResumeEvents, AutomaticResumeReachesTheListener)
{
    int resumes = 0;
    auto listener = ResumeEvents::listen([&] { ++resumes; });
    ASSERT_TRUE(listener);
    const HWND window = FindWindowW(L"QelResumeListener", nullptr);
    ASSERT_NE(window, nullptr);

    ASSERT_TRUE(PostMessageW(HWND_BROADCAST, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0)) << GetLastError();
    pumpMessages(300);
    EXPECT_EQ(resumes, 1) << "broadcast";

    ASSERT_TRUE(PostMessageW(window, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0));
    pumpMessages(200);
    EXPECT_EQ(resumes, 2) << "posted to the window";

    // Going to sleep, and the second resume message that follows when a user is there.
    for (WPARAM event : {WPARAM(PBT_APMSUSPEND), WPARAM(PBT_APMRESUMESUSPEND), WPARAM(PBT_APMPOWERSTATUSCHANGE)})
        ASSERT_TRUE(PostMessageW(window, WM_POWERBROADCAST, event, 0));
    pumpMessages(200);
    EXPECT_EQ(resumes, 2) << "other power events";

    // A second listener beside the first (the window class is there already): both hear it.
    int second = 0;
    auto other = ResumeEvents::listen([&] { ++second; });
    ASSERT_TRUE(other);
    ASSERT_TRUE(PostMessageW(HWND_BROADCAST, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0));
    pumpMessages(300);
    EXPECT_EQ(resumes, 3);
    EXPECT_EQ(second, 1);

    listener.reset();
    other.reset();
    EXPECT_FALSE(IsWindow(window));
    ASSERT_TRUE(PostMessageW(HWND_BROADCAST, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0));
    pumpMessages(200);
    EXPECT_EQ(resumes, 3) << "after the listener ended";
    EXPECT_EQ(second, 1);
}

// Last: it gives this program a console of its own.
TEST(TerminationRequests, CtrlCReachesTheHandlerAsSigint)
{
    // Started from a pipe (as under CI), Wine gives the program a console that raises no events;
    // a console of its own does.
    FreeConsole();
    ASSERT_TRUE(AllocConsole()) << GetLastError();
    std::atomic<int> calls{0};
    std::atomic<int> last{0};
    ASSERT_TRUE(TerminationRequests::install([&](int signal) {
        last = signal;
        ++calls;
    }));
    // Wine raises Ctrl+C for the whole console; Ctrl+Break (also SIGINT) it does not raise that way.
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
    for (int i = 0; i < 50 && calls == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // a second call would show now
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(last, SIGINT);
    TerminationRequests::install({});
}

// Last in this program: the restriction holds for the rest of the process. A library of the same
// name in the current folder is found before it and no longer after it.
TEST(DllSearch, TheCurrentFolderIsNoLongerSearched)
{
    const fs::path planted = scratch() / L"planted";
    ASSERT_TRUE(fs::exists(planted / L"qel_probe_dll.dll")) << "run through run-wine-tests.sh";
    wchar_t before[MAX_PATH];
    ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, before), 0u);
    ASSERT_TRUE(SetCurrentDirectoryW(planted.c_str()));

    HMODULE found = LoadLibraryW(L"qel_probe_dll.dll");
    ASSERT_NE(found, nullptr) << "the planted library should be found while nothing is restricted";
    FreeLibrary(found);

    ASSERT_TRUE(DllSearch::restrictToSafeFolders());
    HMODULE after = LoadLibraryW(L"qel_probe_dll.dll");
    EXPECT_EQ(after, nullptr) << "the current folder is still searched";
    if (after)
        FreeLibrary(after);
    // System libraries still load by name.
    HMODULE system = LoadLibraryW(L"version.dll");
    EXPECT_NE(system, nullptr);
    if (system)
        FreeLibrary(system);
    SetCurrentDirectoryW(before);
}
