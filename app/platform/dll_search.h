#pragma once

// Where the program looks for the libraries it loads by name.
//   Windows: only the program's own folder and the system's (never the current folder or PATH,
//            where a planted DLL of the same name would be loaded instead of ours).
//   Linux:   the dynamic loader's own rules; nothing to change.
namespace DllSearch {

// Call first thing in main(), before anything loads a library. False when the system refused.
bool restrictToSafeFolders();

} // namespace DllSearch
