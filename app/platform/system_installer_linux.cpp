#include "system_installer.h"

namespace SystemInstaller {

Signature checkSignature(const std::filesystem::path &, const std::vector<std::string> &)
{
    return Signature::NotChecked;
}

bool start(const std::filesystem::path &)
{
    // Nothing downloaded is run here without a publisher's signature to check.
    return false;
}

} // namespace SystemInstaller
