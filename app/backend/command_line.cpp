#include "command_line.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

namespace CommandLine {

namespace {

[[noreturn]] void printAndExit(std::FILE *to, const QString &text, int status)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), to);
    std::fflush(to);
    std::exit(status);
}

} // namespace

void process(QCommandLineParser &parser, const QStringList &arguments)
{
    if (!parser.parse(arguments))
        printAndExit(stderr, QCoreApplication::applicationName() + QStringLiteral(": ") + parser.errorText() +
                                 QLatin1Char('\n'),
                     1);
    const QStringList names = parser.optionNames();
    const auto given = [&](std::initializer_list<const char *> spellings) {
        for (const char *s : spellings)
            if (names.contains(QLatin1String(s)))
                return true;
        return false;
    };
    if (given({"h", "?", "help", "help-all"}))
        printAndExit(stdout, parser.helpText(), 0);
    if (given({"v", "version"}))
        printAndExit(stdout,
                     QCoreApplication::applicationName() + QLatin1Char(' ') +
                         QCoreApplication::applicationVersion() + QLatin1Char('\n'),
                     0);
}

} // namespace CommandLine
