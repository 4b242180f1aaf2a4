/*
 * Lists the installed graphical programs by scanning folders for desktop entries. read walks the
 * folders in the given order, derives an id for each file, and uses the helpers to parse the
 * entry, pick the name for the current locale and find an icon file. The order of the folders is
 * their precedence: the first file seen with an id hides later ones.
 */
#include "desktop_entries.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QSet>
#include <QStandardPaths>

namespace {

// The desktop entry's [Desktop Entry] group as key -> value (the first occurrence wins).
QHash<QString, QString> readEntry(const QString &path)
{
    QHash<QString, QString> values;
    QFile file(path);
    // An unreadable file or one above 256 KiB gives an empty map, which read then drops because it
    // has no "Type".
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text) || file.size() > 256 * 1024)
        return values;
    bool inMain = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(u'[')) {
            // Set anew at each header, so a following group such as an action's cannot add its own
            // keys.
            inMain = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMain || line.startsWith(u'#'))
            continue;
        // Splits at the first "=" only: "Exec=env A=B" gives the key "Exec" and the value "env
        // A=B". A line without "=" or with nothing before it is skipped.
        const qsizetype eq = line.indexOf(u'=');
        if (eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        if (!values.contains(key))
            values.insert(key, line.mid(eq + 1).trimmed());
    }
    return values;
}

QString localized(const QHash<QString, QString> &entry, const QString &key)
{
    const QString locale = QLocale().name(); // "zh_CN"
    // For "zh_CN" this tries "Name[zh_CN]", then "Name[zh]", and the plain "Name" after the loop.
    for (const QString &k : {key + u'[' + locale + u']', key + u'[' + locale.section(u'_', 0, 0) + u']'})
        if (entry.contains(k))
            return entry.value(k);
    return entry.value(key);
}

// An icon name of the theme looked up in the usual places; an absolute path taken as it is.
QString iconFile(const QString &icon)
{
    if (icon.isEmpty())
        return {};
    if (QDir::isAbsolutePath(icon))
        return QFileInfo(icon).isFile() ? icon : QString();
    // A relative path is no icon name, and joining it could lead out of the icon folders.
    if (icon.contains(u'/'))
        return {};
    QStringList roots;
    for (const QString &data : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation))
        roots << data + QStringLiteral("/icons/hicolor/48x48/apps") << data + QStringLiteral("/icons/hicolor/scalable/apps")
              << data + QStringLiteral("/pixmaps");
    // Folders come before extensions: an .xpm in an earlier folder beats a .png in a later one.
    for (const QString &root : roots)
        for (const QString &ext : {QStringLiteral(".png"), QStringLiteral(".svg"), QStringLiteral(".xpm")})
            if (QFileInfo(root + u'/' + icon + ext).isFile())
                return root + u'/' + icon + ext;
    return {};
}

} // namespace

namespace DesktopEntries {

std::vector<InstalledProgram> read(const QStringList &folders)
{
    std::vector<InstalledProgram> out;
    QSet<QString> seen;
    for (const QString &folder : folders) {
        QDirIterator it(folder, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // The desktop-file id: the path below the folder with "/" as "-", without ".desktop".
            QString id = QDir(folder).relativeFilePath(path);
            // Drops the eight characters of ".desktop", so "kde/foo.desktop" becomes "kde-foo".
            id.chop(8);
            id.replace(u'/', u'-');
            if (seen.contains(id))
                continue;
            // Recorded before the entry is read or filtered, so a hidden entry in an earlier
            // folder also suppresses the same program in a later one.
            seen.insert(id);
            const auto entry = readEntry(path);
            // A missing "Type" reads as empty and is skipped as well.
            if (entry.value(QStringLiteral("Type")) != QLatin1String("Application")
                || entry.value(QStringLiteral("NoDisplay")) == QLatin1String("true")
                || entry.value(QStringLiteral("Hidden")) == QLatin1String("true"))
                continue;
            const QString name = localized(entry, QStringLiteral("Name"));
            if (name.isEmpty())
                continue;
            // A program without a findable icon is still listed, with an empty icon path.
            out.push_back({name.toStdString(), id.toStdString(), iconFile(entry.value(QStringLiteral("Icon"))).toStdString()});
        }
    }
    return out;
}

} // namespace DesktopEntries
