/*
 * Seals and opens through one helper that calls the Windows data protection functions and copies
 * their result into a string.
 */
#include "secret_protection.h"

#include <windows.h>
#include <dpapi.h>

namespace {

std::optional<std::string> run(std::string_view in, bool protect)
{
    // DATA_BLOB wants a non-const pointer, hence the cast; the input is only read.
    DATA_BLOB src{DWORD(in.size()), reinterpret_cast<BYTE *>(const_cast<char *>(in.data()))};
    DATA_BLOB dst{};
    // No prompt ever: a call that would need one fails instead.
    const BOOL ok = protect ? CryptProtectData(&src, L"Qel", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &dst)
                            : CryptUnprotectData(&src, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &dst);
    if (!ok)
        return std::nullopt;
    std::string out(reinterpret_cast<const char *>(dst.pbData), dst.cbData);
    // When opening, this buffer holds the plain secret, so it is wiped before LocalFree gives the
    // system's allocation back.
    SecureZeroMemory(dst.pbData, dst.cbData);
    LocalFree(dst.pbData);
    return out;
}

} // namespace

namespace SecretProtection {

std::optional<std::string> seal(std::string_view secret)
{
    return run(secret, true);
}

std::optional<std::string> open(std::string_view stored)
{
    // Nothing stored cannot be a sealed secret, so the system is not asked.
    if (stored.empty())
        return std::nullopt;
    return run(stored, false);
}

} // namespace SecretProtection
