#pragma once

// The commands Windows starts when the user logs on: the values of the user's Run key (every
// logon) and RunOnce key (the next logon only; Explorer deletes the value before it runs it).
// Windows only; no Qt, so the Wine suite runs it as it is.
#include <optional>
#include <string>

namespace RunKeys {

enum class Key { Run, RunOnce };

// "C:\path\program.exe" followed by one argument, quoted when it holds a space, a tab or a
// quotation mark, as CommandLineToArgvW reads it back.
std::wstring commandLine(const std::wstring &program, const std::wstring &argument);

// Sets the value `name` to `command` (one registry write, which is atomic) and flushes the key to
// disk. False with the system's error text in *why when it could not be written.
bool set(Key key, const std::wstring &name, const std::wstring &command, std::string *why);
// Deletes the value; a value that is not there counts as deleted.
bool remove(Key key, const std::wstring &name, std::string *why);
// The value's text, or nothing when it is not there (or not a text).
std::optional<std::wstring> get(Key key, const std::wstring &name);

} // namespace RunKeys
