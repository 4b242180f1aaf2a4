// Windows: the user's Run and RunOnce values (run_keys_windows.h).
#include "login_entries.h"

#include "run_keys_windows.h"

#include <QDir>

namespace {

RunKeys::Key keyOf(LoginEntries::Entry entry)
{
    // Restoring the proxy is wanted at one logon only, so it goes under RunOnce; autostart has to
    // stay under Run to work at every logon.
    return entry == LoginEntries::Entry::RestoreProxy ? RunKeys::Key::RunOnce : RunKeys::Key::Run;
}

std::wstring nameOf(LoginEntries::Entry entry)
{
    // The value name is what write, remove and commandLine share to reach the same entry.
    return entry == LoginEntries::Entry::RestoreProxy ? L"QelRestoreProxy" : L"Qel";
}

class WindowsLoginEntries final : public LoginEntries
{
public:
    bool write(Entry entry, const QString &program, const QString &argument, QString *why) override
    {
        // Qt paths use forward slashes, so C:/Qel/qel.exe becomes C:\Qel\qel.exe before it is
        // quoted into the command line.
        const std::wstring line = RunKeys::commandLine(QDir::toNativeSeparators(program).toStdWString(),
                                                       argument.toStdWString());
        std::string reason;
        if (RunKeys::set(keyOf(entry), nameOf(entry), line, &reason))
            return true;
        if (why)
            *why = location(entry) + QStringLiteral(": ") + QString::fromStdString(reason);
        return false;
    }

    bool remove(Entry entry, QString *why) override
    {
        std::string reason;
        if (RunKeys::remove(keyOf(entry), nameOf(entry), &reason))
            return true;
        if (why)
            *why = location(entry) + QStringLiteral(": ") + QString::fromStdString(reason);
        return false;
    }

    std::optional<QString> commandLine(Entry entry) const override
    {
        // The whole command line comes back, program and argument together, with its quotes.
        const auto value = RunKeys::get(keyOf(entry), nameOf(entry));
        if (!value)
            return std::nullopt;
        return QString::fromStdWString(*value);
    }

    QString location(Entry entry) const override
    {
        // Text for messages only: the registry calls use the paths in RunKeys, so a change of key
        // there must be repeated here.
        return QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\")
               + (keyOf(entry) == RunKeys::Key::Run ? QStringLiteral("Run\\") : QStringLiteral("RunOnce\\"))
               + QString::fromStdWString(nameOf(entry));
    }
};

} // namespace

std::unique_ptr<LoginEntries> LoginEntries::create()
{
    return std::make_unique<WindowsLoginEntries>();
}
