#pragma once

#include <QString>

// The string escapes of the desktop's key files (desktop entries, KConfig's files): "\s", "\n",
// "\t", "\r" and "\\"; any other escaped character stands for itself.
inline QString unescapeKeyFileValue(const QString &raw)
{
    QString out;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw[i] != u'\\' || i + 1 == raw.size()) {
            out += raw[i];
            continue;
        }
        const QChar c = raw[++i];
        out += c == u's' ? QChar(u' ') : c == u't' ? QChar(u'\t') : c == u'n' ? QChar(u'\n') : c == u'r' ? QChar(u'\r') : c;
    }
    return out;
}
