#pragma once

#include <QString>

class LoginEntries;
class SystemProxy;

// qel-cli restore-proxy, which the restore entry runs at the next login after a run that ended
// without putting the desktop's proxy back (a crash, a forced shut-down, a power cut). It reads
// the saved setting straight from the profile's store file: no keyring, no network, no core.
// It does nothing while a live process holds the profile's tunnel; otherwise it puts the
// setting back exactly, only where the desktop still points at the tunnel, drops it from the
// store and removes the restore entry. A second run finds nothing to do.
namespace ProxyRestore {

struct Outcome
{
    int status = 0; // 0 done (or nothing to do), 1 the setting could not be put back, 2 the profile cannot be read
    QString line;   // what was done, for the terminal
};

// `storeFile`: the profile's preferences.json; its folder holds the tunnel lock.
Outcome run(SystemProxy &platform, LoginEntries &entries, const QString &storeFile);

} // namespace ProxyRestore
