#pragma once

#include <optional>
#include <string>
#include <string_view>

// How a small secret (the key that guards the stored credentials) is written into a file of the
// user's profile, and read back.
//   Windows: sealed with the user's data protection (CryptProtectData), so only this user on this
//            machine can open it; the file holds the sealed bytes.
//   Linux:   Base64 text; the file's owner-only mode is its protection there (the desktop keyring,
//            when one answers, is asked first: see keyring.h).
namespace SecretProtection {

// The bytes to write, or nothing when the system refused.
std::optional<std::string> seal(std::string_view secret);
// The secret back, or nothing when the bytes do not open (another user's, damaged, not ours).
std::optional<std::string> open(std::string_view stored);

} // namespace SecretProtection
