#include "terminal.h"

#include <windows.h>

#include <io.h>

namespace Terminal {

bool isTerminal(std::FILE *stream)
{
    if (!stream)
        return false;
    // Only a console has a mode; _isatty would also take the null device (NUL) for a terminal.
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != FALSE;
}

struct HiddenInput::Saved
{
    HANDLE input;
    DWORD mode;
};

HiddenInput::HiddenInput()
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    // Fails for a file or a pipe: only a console has a mode.
    if (in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode) || !SetConsoleMode(in, mode & ~DWORD(ENABLE_ECHO_INPUT)))
        return;
    m_saved = std::make_unique<Saved>(Saved{in, mode});
}

HiddenInput::~HiddenInput()
{
    if (m_saved)
        SetConsoleMode(m_saved->input, m_saved->mode);
}

bool HiddenInput::active() const
{
    return m_saved != nullptr;
}

} // namespace Terminal
