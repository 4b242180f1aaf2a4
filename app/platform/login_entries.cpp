/*
 * Turns the autostart entry on or off through the platform form's write and remove, and converts
 * argument lists to and from a desktop entry's Exec value. The program to start is looked up
 * beside the running executable, not on the search path. The Exec text has two layers of escaping:
 * join quotes the arguments first and adds the file format's escapes last, so split has to undo
 * the file format's layer first.
 */
#include "login_entries.h"

#include "key_file_escapes.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

QString LoginEntries::sibling(const QString &baseName)
{
#ifdef Q_OS_WIN
    const QString name = baseName + QStringLiteral(".exe");
#else
    const QString name = baseName;
#endif
    return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(name);
}

bool LoginEntries::setAutostart(bool on, QString *why)
{
    if (!on)
        return remove(Entry::Autostart, why);
    const QString program = sibling(QStringLiteral("qel"));
    // Checked before write, so a missing program leaves the present entry as it was.
    if (!QFileInfo(program).isExecutable()) {
        if (why)
            *why = program + QStringLiteral(" is missing");
        return false;
    }
    return write(Entry::Autostart, program, QStringLiteral("--autostart"), why);
}

namespace DesktopExec {

QString join(const QStringList &argv)
{
    QStringList quoted;
    for (const QString &arg : argv) {
        QString q;
        for (QChar c : arg) {
            if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
                q += u'\\';
            q += c;
        }
        // The argument a$b 5% is now a\$b 5%%; the second pass below doubles the backslash, giving
        // "a\\$b 5%%" in the file.
        q.replace(u'%', QStringLiteral("%%"));
        quoted << u'"' + q + u'"';
    }
    // The file format's own escapes come on top (a reader undoes them first).
    QString value;
    for (QChar c : quoted.join(u' ')) {
        switch (c.unicode()) {
        case '\\': value += QStringLiteral("\\\\"); break;
        case '\n': value += QStringLiteral("\\n"); break;
        case '\t': value += QStringLiteral("\\t"); break;
        case '\r': value += QStringLiteral("\\r"); break;
        default: value += c;
        }
    }
    return value;
}

std::optional<QStringList> split(const QString &value)
{
    // The string escapes first.
    const QString s = unescapeKeyFileValue(value);
    QStringList argv;
    QString current;
    bool inArg = false, inQuotes = false;
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s[i];
        if (inQuotes) {
            // A backslash before another character stays as plain text.
            if (c == u'\\' && i + 1 < s.size()
                && QStringView(u"\"`$\\").contains(s[i + 1])) {
                current += s[++i];
            } else if (c == u'"') {
                inQuotes = false;
            } else if (c == u'%' && i + 1 < s.size() && s[i + 1] == u'%') {
                current += u'%';
                ++i;
            } else {
                current += c;
            }
            continue;
        }
        if (c == u' ' || c == u'\t') {
            if (inArg)
                argv << current;
            current.clear();
            inArg = false;
        } else if (c == u'"') {
            // Setting inArg here lets "" yield an empty argument instead of vanishing.
            inQuotes = inArg = true;
        } else if (c == u'%' && i + 1 < s.size() && s[i + 1] == u'%') {
            current += u'%';
            inArg = true;
            ++i;
        } else {
            current += c;
            inArg = true;
        }
    }
    // An unclosed quote rejects the whole value, not just its last argument.
    if (inQuotes)
        return std::nullopt;
    if (inArg)
        argv << current;
    return argv;
}

} // namespace DesktopExec
