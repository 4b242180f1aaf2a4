/*
 * Passes an installer's path to a replaceable handler and reports whether it was taken. The
 * default handler acts on the signature verdict: a verified file is started, a refused or foreign
 * one ends in an error toast, and an unchecked one only has its folder opened. Swapping the
 * handler changes what the next hand-over calls.
 */
#include "installer_handover.h"

#include "app_tool.h"
#include "backend/app_settings.h"
#include "backend/logging.h"
#include "platform/system_installer.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace {

bool handOverWithSystem(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return false;
    // Going through UTF-16 keeps non-ASCII file names intact, whatever the system's narrow code
    // page is.
    const std::filesystem::path file(info.absoluteFilePath().toStdU16String());
    std::vector<std::string> publishers;
    for (const QString &p : AppSettings::instance().updatePublishers)
        publishers.push_back(p.toStdString());
    switch (SystemInstaller::checkSignature(file, publishers)) {
    case SystemInstaller::Signature::Verified:
        return SystemInstaller::start(file);
    case SystemInstaller::Signature::Refused:
        qCWarning(lcShell) << "the installer's signature does not verify; it is not run";
        AppTool::showTopToast(QStringLiteral("安装包签名无效，已取消安装"), true);
        return false;
    case SystemInstaller::Signature::OtherPublisher:
        qCWarning(lcShell) << "the installer is signed by a publisher that is not ours; it is not run";
        AppTool::showTopToast(QStringLiteral("安装包签名无效，已取消安装"), true);
        return false;
    case SystemInstaller::Signature::NotChecked:
        // Leaves the switch for the folder fallback, so true can also mean that only the folder
        // was opened.
        break;
    }
    // Shown, never run: the folder opens in the file manager.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(info.absolutePath()));
}

InstallerHandOver::Handler &current()
{
    static InstallerHandOver::Handler handler = handOverWithSystem;
    return handler;
}

} // namespace

namespace InstallerHandOver {

bool handOver(const QString &path)
{
    if (!current()(path)) {
        qCWarning(lcShell) << "the installer was not handed over";
        return false;
    }
    return true;
}

void setHandler(Handler handler)
{
    // std::function cannot be called while empty, hence the fallback to the default handler.
    current() = handler ? std::move(handler) : Handler(handOverWithSystem);
}

} // namespace InstallerHandOver
