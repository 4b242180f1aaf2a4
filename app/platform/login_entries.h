#pragma once

#include <QString>

#include <memory>
#include <optional>

// Commands the desktop runs when the user logs in. Windows: values of the user's Run and RunOnce
// keys; Linux: XDG autostart entries in $XDG_CONFIG_HOME/autostart. Each write replaces the
// entry whole (a registry value write; a desktop file written aside and renamed), so a power cut
// leaves the old entry or the new one, never half of one.
class LoginEntries
{
public:
    enum class Entry {
        // Puts the desktop proxy back at the next login: qel-cli restore-proxy, once.
        RestoreProxy,
        // Starts the client at every login: qel --autostart.
        Autostart,
    };

    virtual ~LoginEntries() = default;

    // Writes the entry to run `program` (an absolute path) with one argument. False with a
    // one-line reason in *why.
    virtual bool write(Entry entry, const QString &program, const QString &argument, QString *why) = 0;
    // Removes the entry; one that is not there counts as removed.
    virtual bool remove(Entry entry, QString *why) = 0;
    // The command line the entry holds (Windows: the value; Linux: the Exec line), or nothing.
    virtual std::optional<QString> commandLine(Entry entry) const = 0;
    // Where the entry lives, for log lines and messages.
    virtual QString location(Entry entry) const = 0;

    // The form for this platform.
    static std::unique_ptr<LoginEntries> create();
    // The program the entry runs: `baseName` (".exe" added on Windows) beside this executable.
    static QString sibling(const QString &baseName);

    // "开机自启": qel --autostart at every login, or no such entry. False with a reason when
    // the entry could not be written or removed (then it is as it was).
    bool setAutostart(bool on, QString *why);
    bool autostartOn() const { return commandLine(Entry::Autostart).has_value(); }
};

// A desktop entry's Exec value for a program and its arguments, quoted and escaped the way the
// session's launcher reads it back (every argument quoted; '"', '`', '$' and '\' escaped inside
// the quotes, '%' doubled; then the string escapes of the file format), and the reverse.
namespace DesktopExec {
QString join(const QStringList &argv);
// Nothing when the value is not a well-formed Exec line (an unclosed quote, say).
std::optional<QStringList> split(const QString &value);
} // namespace DesktopExec
