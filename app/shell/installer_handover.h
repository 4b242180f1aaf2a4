#pragma once

#include <QString>
#include <functional>

// A downloaded installer handed to the system. On Windows it runs only when its Authenticode
// signature verifies (WinVerifyTrust); elsewhere it is never run: its folder is shown so the
// user can look at it. Tests swap the system's hand-over for a recorder.
namespace InstallerHandOver {

using Handler = std::function<bool(const QString &path)>;

// False when it was refused or the system did not take it.
bool handOver(const QString &path);
// An empty handler restores the system's.
void setHandler(Handler handler);

} // namespace InstallerHandOver
