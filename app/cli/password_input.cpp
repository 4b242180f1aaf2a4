/*
 * Reads one line from standard input, prompting on standard error only while hidden input is
 * active.
 */
#include "password_input.h"

#include "platform/terminal.h"

#include <cstdio>
#include <iostream>
#include <string>

QString readPasswordLine()
{
    std::string line;
    {
        // The inner scope ends the hidden input as soon as the line is read.
        Terminal::HiddenInput hidden;
        if (hidden.active())
            std::fprintf(stderr, "密码: ");
        std::getline(std::cin, line);
        if (hidden.active())
            std::fprintf(stderr, "\n");
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return QString::fromStdString(line);
}
