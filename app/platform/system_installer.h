#pragma once

#include <filesystem>

// A downloaded installer and the system: whether its publisher's signature holds, and starting it.
namespace SystemInstaller {

enum class Signature {
    Verified,    // Windows: the Authenticode signature verifies against the machine's trust
    Refused,     // unsigned, tampered with, untrusted, revoked, or not a file that can carry one
    NotChecked,  // this platform has no such check (Linux): the file must not be run
};

Signature checkSignature(const std::filesystem::path &file);

// Starts the installer with the system's handler for it. Call only after Verified: a platform
// without the check (Linux) never starts one and answers false.
bool start(const std::filesystem::path &file);

} // namespace SystemInstaller
