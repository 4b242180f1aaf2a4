#pragma once

#include <QString>

// One line from standard input, without echo when it is a terminal.
QString readPasswordLine();
