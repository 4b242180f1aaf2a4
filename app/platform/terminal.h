#pragma once

#include <cstdio>
#include <memory>

// The terminal (Linux) or console (Windows) that a command-line program was started in.
namespace Terminal {

// `stream` (stdin, stdout or stderr) is a terminal, not a file or a pipe.
bool isTerminal(std::FILE *stream);

// While it lives, characters typed on standard input are not echoed (a password is being read);
// the echo comes back when it ends. Does nothing when standard input is not a terminal.
class HiddenInput
{
public:
    HiddenInput();
    ~HiddenInput();
    HiddenInput(const HiddenInput &) = delete;
    HiddenInput &operator=(const HiddenInput &) = delete;

    // Standard input is a terminal and its echo was turned off.
    bool active() const;

private:
    struct Saved;
    std::unique_ptr<Saved> m_saved;
};

} // namespace Terminal
