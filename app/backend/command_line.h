#pragma once

#include <QStringList>

class QCommandLineParser;

namespace CommandLine {

// QCommandLineParser::process() without its message boxes: on Windows, a program without a
// console of its own (started from another program, a script or a service) shows --help,
// --version and parse errors in a dialog, and nothing reaches the caller's output. Here --help
// and --version always go to standard output and end the process with status 0; an error goes to
// standard error and ends it with status 1.
void process(QCommandLineParser &parser, const QStringList &arguments);

} // namespace CommandLine
