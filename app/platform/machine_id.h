#pragma once

#include <string>

// This machine's identifier, as the backend knows the device by, in UTF-8.
//   Windows: the value "MachineId" under HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\SQMClient (the
//            64-bit view), with every "{" and "}" removed; where it is missing or empty, the
//            value "MachineGuid" under HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography.
//   Linux:   the systemd/D-Bus machine id.
// Empty only when the system has neither.
namespace MachineId {

std::string read();

} // namespace MachineId
