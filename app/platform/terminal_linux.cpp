/*
 * Turns terminal echo off through termios and keeps the earlier mode for the destructor to write
 * back.
 */
#include "terminal.h"

#include <termios.h>
#include <unistd.h>

namespace Terminal {

bool isTerminal(std::FILE *stream)
{
    return stream && ::isatty(::fileno(stream)) == 1;
}

struct HiddenInput::Saved
{
    termios mode{};
};

HiddenInput::HiddenInput()
{
    termios mode{};
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &mode) != 0)
        return;
    termios quiet = mode;
    // Clears echo alone, so line editing and Ctrl+C stay as they were.
    quiet.c_lflag &= ~tcflag_t(ECHO);
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0)
        return;
    // Stored only after the switch succeeded; null tells the destructor there is nothing to undo.
    m_saved = std::make_unique<Saved>(Saved{mode});
}

HiddenInput::~HiddenInput()
{
    if (m_saved)
        ::tcsetattr(STDIN_FILENO, TCSANOW, &m_saved->mode);
}

bool HiddenInput::active() const
{
    return m_saved != nullptr;
}

} // namespace Terminal
