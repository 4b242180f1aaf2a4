/*
 * Decides in two stages whether an installer may run, and starts one through the shell.
 * WinVerifyTrust first checks the file's signature; only if that holds is the signing certificate
 * described by subject and digests and compared with the accepted publishers. start() does no
 * checking of its own, so it relies on the caller having received Verified for the same file.
 */
#include "system_installer.h"

#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>
#include <softpub.h>
#include <wintrust.h>

#include "windows_text.h"

#include <algorithm>
#include <cctype>

namespace {

std::string hex(const BYTE *data, DWORD size)
{
    // Lower case, as thumbprintOf() produces, so the two can be compared as plain strings: byte
    // 0xAB gives "ab".
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (DWORD i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xf];
    }
    return out;
}

// A thumbprint as people copy it ("AB:CD ...", "abcd..."): lower-case hex of the right length,
// else empty.
std::string thumbprintOf(const std::string &entry)
{
    std::string out;
    for (const char c : entry) {
        if (c == ' ' || c == ':')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return {};
        out += char(std::tolower(static_cast<unsigned char>(c)));
    }
    // Two digits a byte: 20 bytes of SHA-1 make 40, 32 bytes of SHA-256 make 64.
    return out.size() == 40 || out.size() == 64 ? out : std::string();
}

struct Signer
{
    std::string subject;
    std::string sha1;
    std::string sha256;
};

// A part that cannot be obtained stays empty, and isOneOf() never matches on an empty part.
Signer describe(PCCERT_CONTEXT cert)
{
    Signer s;
    wchar_t name[512] = {};
    // The returned count includes the terminator, so 1 means there is no name.
    if (CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, DWORD(std::size(name))) > 1)
        s.subject = WindowsText::utf8(name);
    BYTE digest[32];
    DWORD size = sizeof digest;
    if (CryptHashCertificate(0, CALG_SHA1, 0, cert->pbCertEncoded, cert->cbCertEncoded, digest, &size))
        s.sha1 = hex(digest, size);
    // The size is both input and output: SHA-1 left it at 20, too small for the 32 bytes needed
    // next.
    size = sizeof digest;
    if (CryptHashCertificate2(BCRYPT_SHA256_ALGORITHM, 0, nullptr, cert->pbCertEncoded, cert->cbCertEncoded, digest,
                              &size))
        s.sha256 = hex(digest, size);
    return s;
}

bool isOneOf(const Signer &signer, const std::vector<std::string> &publishers)
{
    return std::any_of(publishers.begin(), publishers.end(), [&](const std::string &entry) {
        const std::string print = thumbprintOf(entry);
        // An entry shaped like a thumbprint is compared with the digests alone, never with the
        // subject name.
        if (!print.empty())
            return print == signer.sha1 || print == signer.sha256;
        return !entry.empty() && entry == signer.subject;
    });
}

} // namespace

namespace SystemInstaller {

Signature checkSignature(const std::filesystem::path &file, const std::vector<std::string> &publishers)
{
    const std::wstring path = file.wstring();
    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof(fileInfo);
    fileInfo.pcwszFilePath = path.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    // Keeps the verification state open after the call, so the signer can be looked up in it; the
    // closing call further down must therefore run on every path.
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // Stays Refused for any status but success; the publisher list is not even consulted then.
    Signature result = Signature::Refused;
    if (status == ERROR_SUCCESS) {
        // The signing certificate itself: the first one of the first signer's chain.
        CRYPT_PROVIDER_DATA *provider = WTHelperProvDataFromStateData(data.hWVTStateData);
        CRYPT_PROVIDER_SGNR *signer = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
        // The certificate belongs to the verification state, so it has to be described before that
        // state is closed. A signer that cannot be found counts as OtherPublisher.
        const bool known = signer && signer->csCertChain > 0 && signer->pasCertChain[0].pCert
                           && isOneOf(describe(signer->pasCertChain[0].pCert), publishers);
        result = known ? Signature::Verified : Signature::OtherPublisher;
    }
    // Releases what the verification held, whatever it found.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return result;
}

bool start(const std::filesystem::path &file)
{
    // Both strings are named variables because info keeps only pointers into them, which must stay
    // valid during the launch.
    const std::wstring path = file.wstring();
    const std::wstring folder = file.parent_path().wstring();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    // NOASYNC makes the call wait until the launch is finished with, so the caller may exit right
    // after; NO_UI suppresses the shell's error boxes, leaving the return value to report failure.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = path.c_str();
    info.lpDirectory = folder.c_str();
    info.nShow = SW_SHOWNORMAL;
    return ShellExecuteExW(&info) != FALSE;
}

} // namespace SystemInstaller
