#pragma once

#include <string>

// This machine's identifier, as the backend knows the device by, in UTF-8.
//   Windows: the value "MachineId" under HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\SQMClient (the
//            64-bit view), with every "{" and "}" removed.
//   Linux:   the systemd/D-Bus machine id.
// Empty when the system has none.
namespace MachineId {

std::string read();

} // namespace MachineId
