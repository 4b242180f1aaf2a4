#include "installer_handover.h"

#include "app_tool.h"
#include "backend/logging.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

#ifdef Q_OS_WIN
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>
#endif

namespace {

#ifdef Q_OS_WIN
// The file's Authenticode signature verifies against the machine's trust.
bool signatureVerifies(const QString &path)
{
    const std::wstring file = QDir::toNativeSeparators(path).toStdWString();
    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof(fileInfo);
    fileInfo.pcwszFilePath = file.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return status == ERROR_SUCCESS;
}
#endif

bool handOverWithSystem(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return false;
#ifdef Q_OS_WIN
    if (!signatureVerifies(info.absoluteFilePath())) {
        qCWarning(lcShell) << "the installer's signature does not verify; it is not run";
        AppTool::showTopToast(QStringLiteral("安装包签名无效，已取消安装"), true);
        return false;
    }
    return QDesktopServices::openUrl(QUrl::fromLocalFile(info.absoluteFilePath()));
#else
    // Shown, never run: the folder opens in the file manager.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(info.absolutePath()));
#endif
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
    current() = handler ? std::move(handler) : Handler(handOverWithSystem);
}

} // namespace InstallerHandOver
