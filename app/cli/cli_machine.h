#pragma once

#include <QStringList>

#include <optional>

// The qel-cli commands about this machine's desktop rather than the account: restore-proxy
// (what the restore entry runs at login), autostart on|off|status and system-proxy on|off|status.
// They start no core, no relay and no network client; restore-proxy does not open the store's
// keys either. Nothing when `args` is none of them.
std::optional<int> runMachineCommand(const QStringList &args);
