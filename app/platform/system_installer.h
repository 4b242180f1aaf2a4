#pragma once

#include <filesystem>
#include <string>
#include <vector>

// A downloaded installer and the system: whether its publisher's signature holds, and starting it.
namespace SystemInstaller {

enum class Signature {
    Verified,        // Windows: the Authenticode signature verifies and its signer is one of ours
    Refused,         // unsigned, tampered with, untrusted, revoked, or not a file that can carry one
    OtherPublisher,  // a valid signature, but by a signer that is not one of ours
    NotChecked,      // this platform has no such check (Linux): the file must not be run
};

// `publishers` names the signers accepted: each entry is a certificate thumbprint in hex (SHA-1 or
// SHA-256; spaces and colons ignored, any case) or the signer's subject name as Windows shows it,
// compared exactly. An empty list accepts no one: a certificate that merely chains to some trusted
// root may belong to anybody.
Signature checkSignature(const std::filesystem::path &file, const std::vector<std::string> &publishers);

// Starts the installer with the system's handler for it. Call only after Verified: a platform
// without the check (Linux) never starts one and answers false.
bool start(const std::filesystem::path &file);

} // namespace SystemInstaller
