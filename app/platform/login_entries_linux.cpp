// Linux: XDG autostart entries, which a desktop session starts at login.
#include "login_entries.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

QString folder()
{
    // $XDG_CONFIG_HOME/autostart, ~/.config/autostart when it is not set.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
}

QString fileName(LoginEntries::Entry entry)
{
    // write, remove and commandLine all find an entry by this name, so a changed name would leave
    // entries already on disk out of their reach.
    return entry == LoginEntries::Entry::RestoreProxy ? QStringLiteral("qel-restore-proxy.desktop")
                                                      : QStringLiteral("qel.desktop");
}

QByteArray contents(LoginEntries::Entry entry, const QString &program, const QString &argument)
{
    const bool restore = entry == LoginEntries::Entry::RestoreProxy;
    QString text = QStringLiteral("[Desktop Entry]\nType=Application\n");
    text += restore ? QStringLiteral("Name=Qel 恢复系统代理\n"
                                     "Comment=Puts the desktop proxy back after Qel ended without doing so\n")
                    : QStringLiteral("Name=Qel\nComment=Starts Qel in the tray\n");
    // Both parts are quoted by join: /opt/qel/qel with --autostart becomes Exec="/opt/qel/qel"
    // "--autostart".
    text += QStringLiteral("Exec=") + DesktopExec::join({program, argument}) + u'\n';
    // Not an application of the menus, and nothing to show while it runs.
    text += QStringLiteral("Terminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n");
    return text.toUtf8();
}

class LinuxLoginEntries final : public LoginEntries
{
public:
    bool write(Entry entry, const QString &program, const QString &argument, QString *why) override
    {
        auto fail = [why](const QString &text) {
            if (why)
                *why = text;
            return false;
        };
        // QSaveFile does not create folders, and a new account may have no autostart folder yet.
        // mkpath also succeeds when it exists.
        if (!QDir().mkpath(folder()))
            return fail(QStringLiteral("cannot make the folder ") + folder());
        QSaveFile f(location(entry));
        if (!f.open(QIODevice::WriteOnly))
            return fail(f.errorString());
        // The result needs no check here: QSaveFile remembers a failed write and commit then
        // returns false. Until commit renames the new file into place, the old entry stays
        // untouched.
        f.write(contents(entry, program, argument));
        if (!f.commit())
            return fail(location(entry) + QStringLiteral(": ") + f.errorString());
        return true;
    }

    bool remove(Entry entry, QString *why) override
    {
        QFile f(location(entry));
        // The existence test comes first because QFile::remove fails on a missing file, which
        // counts as success here.
        if (!f.exists() || f.remove())
            return true;
        if (why)
            *why = location(entry) + QStringLiteral(": ") + f.errorString();
        return false;
    }

    std::optional<QString> commandLine(Entry entry) const override
    {
        QFile f(location(entry));
        if (!f.open(QIODevice::ReadOnly))
            return std::nullopt;
        // The first Exec line wins, and it is returned still quoted and escaped;
        // DesktopExec::split takes it apart. A file without such a line counts as no entry, so
        // autostartOn is then false.
        for (const QByteArray &line : f.readAll().split('\n'))
            if (line.startsWith("Exec="))
                return QString::fromUtf8(line.mid(5));
        return std::nullopt;
    }

    QString location(Entry entry) const override { return folder() + u'/' + fileName(entry); }
};

} // namespace

std::unique_ptr<LoginEntries> LoginEntries::create()
{
    return std::make_unique<LinuxLoginEntries>();
}
