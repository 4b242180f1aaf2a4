#include "password_input.h"

#include <cstdio>
#include <iostream>
#include <string>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

QString readPasswordLine()
{
#ifdef Q_OS_WIN
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    const bool console = GetConsoleMode(in, &mode);
    if (console)
        SetConsoleMode(in, mode & ~ENABLE_ECHO_INPUT);
#else
    termios saved{};
    const bool console = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (console) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
#endif
    if (console)
        std::fprintf(stderr, "密码: ");
    std::string line;
    std::getline(std::cin, line);
#ifdef Q_OS_WIN
    if (console)
        SetConsoleMode(in, mode);
#else
    if (console)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
#endif
    if (console)
        std::fprintf(stderr, "\n");
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return QString::fromStdString(line);
}
