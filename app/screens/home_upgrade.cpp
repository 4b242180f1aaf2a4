/*
 * Checks for a newer version, offers it, downloads the installer and hands it over before the
 * program ends; it also starts the run's one automatic connect. A tick leads to versionUpgrade(),
 * which validates the offer and stores its link, text and target path before it opens a dialog.
 * Confirming the dialog starts the download, and a finished download goes through installClicked()
 * to toSetup(). The static flags outlive the object, so a rebuilt home view repeats neither the
 * offer nor the auto-connect, while m_checkRunning and m_setupRunning guard one object only.
 */
#include "home_upgrade.h"

#include "backend/logging.h"
#include "backend/shared_preferences_util.h"
#include "backend/sleep.h"
#include "screens/upgrade_download.h"
#include "screens/upgrade_model.h"
#include "shell/app_tool.h"
#include "shell/loading_view.h"
#include "shell/my_app.h"
#include "shell/shared_models.h"
#include "shell/installer_handover.h"
#include "tunnel/app_model.h"
#include "tunnel/server_model.h"

#include <QDir>
#include <QPointer>
#include <QStandardPaths>

namespace {
// Set once the question is settled for this run: the setting is off, the store failed, the tunnel
// is already up or busy, or the connect was started.
bool s_autoConnectDone = false;
// An auto-connect is reading its setting and the stored node.
bool s_autoConnectRunning = false;
// The auto-connect found no stored node and waits for one.
bool s_autoConnectWaiting = false;
// Set with the first offer dialog of the run. A later check still refreshes the link and text but
// opens nothing.
bool s_offered = false;
} // namespace

void HomeUpgrade::resetForTest()
{
    s_autoConnectDone = false;
    s_autoConnectRunning = false;
    s_autoConnectWaiting = false;
    s_offered = false;
}

HomeUpgrade::HomeUpgrade(QObject *parent) : QObject(parent), m_download(new UpgradeDownload(this))
{
    m_download->setDestPath(QStringLiteral("~/Download"));
    // Confirming the retry dialog downloads from the stored m_link again, so no new check is
    // needed.
    connect(m_download, &UpgradeDownload::sizeUnknown, this, [this] { setDialog(RetryDialog); });
    connect(m_download, &UpgradeDownload::failed, this, [](const QString &) {
        AppTool::showTopToast(QStringLiteral("[网络错误]下载失败"), true);
    });
    // A waiting auto-connect goes ahead once a node is stored (the node list stores its first
    // node when none was chosen before).
    if (ServerModel *servers = SharedModels::instance().serverModel) {
        connect(servers, &ServerModel::nodesChanged, this, [this] {
            const ServerModel *servers = SharedModels::instance().serverModel;
            if (s_autoConnectWaiting && servers && servers->selectServerEntity())
                autoConnect();
        });
    }
}

QString HomeUpgrade::dialogTitle() const
{
    switch (m_dialog) {
    case OptionalDialog: return QStringLiteral("有更新的版本可用");
    case ForcedDialog: return QStringLiteral("需要更新才能使用");
    case RetryDialog: return QStringLiteral("下载提示");
    default: return {};
    }
}

QString HomeUpgrade::dialogText() const
{
    if (m_dialog == RetryDialog)
        return QStringLiteral("获取文件失败，是否重试？");
    return m_dialog == NoDialog ? QString() : m_offerText;
}

void HomeUpgrade::setDialog(Dialog d)
{
    if (d == m_dialog)
        return;
    m_dialog = d;
    emit dialogChanged();
}

void HomeUpgrade::checkTick()
{
    UpgradeModel *model = UpgradeModel::shared();
    // Once the model holds an answer the ticks stop asking. Until then a failed check clears
    // m_checkRunning, and a later tick tries again.
    if (!model || model->mandatoryUpgrade() || m_checkRunning)
        return;
    m_checkRunning = true;
    QCoro::connect(versionUpgrade(), this, [] {});
}

void HomeUpgrade::autoConnect()
{
    // Both a version check and a node change can call this while the store is still answering; the
    // running flag lets only the first one go on.
    if (s_autoConnectDone || s_autoConnectRunning)
        return;
    s_autoConnectRunning = true;
    // The lambda captures nothing on purpose: it is destroyed when autoConnect() returns, while
    // its coroutine may still be suspended and would then read captures that no longer exist.
    auto run = []() -> QCoro::Task<> {
        std::optional<qint64> on;
        QVariantMap node;
        try {
            auto &store = SharedPreferencesUtil::getInstance();
            on = co_await store.getInt(QStringLiteral("QEL_AUTO_CONNECT"));
            node = co_await store.getMap(QStringLiteral("QEL_SELECT_SERVER"));
        } catch (const std::exception &e) {
            qCWarning(lcScreens) << "auto-connect setting:" << e.what();
            s_autoConnectRunning = false;
            s_autoConnectDone = true;
            co_return;
        }
        s_autoConnectRunning = false;
        AppModel *app = SharedModels::instance().appModel;
        // A missing setting counts as 0, so only a stored 1 connects. The state is read after the
        // store has answered, because the power button is a toggle and would act against a
        // connection the user started meanwhile.
        if (on.value_or(0) != 1 || !app || app->status() || app->isCollecting()) {
            s_autoConnectDone = true;
            co_return;
        }
        // Nothing to connect to yet (a fresh profile): the connect would only be refused. It
        // stays due until a node is stored in this run.
        if (node.isEmpty()) {
            qCDebug(lcScreens) << "auto-connect waits for a stored node";
            s_autoConnectWaiting = true;
            co_return;
        }
        // Set before the wait, so that a check or node change arriving during the connect cannot
        // toggle a second time.
        s_autoConnectDone = true;
        s_autoConnectWaiting = false;
        qCDebug(lcScreens) << "auto-connect";
        co_await app->togglePowerButton();
    };
    QCoro::connect(run(), this, [] {});
}

QCoro::Task<> HomeUpgrade::versionUpgrade()
{
    QPointer<HomeUpgrade> self(this);
    m_checkRunning = true;
    qCDebug(lcScreens) << "getUpgradeInfo=======1";
    // Started before the model is tested and not awaited, so the connect does not depend on the
    // update check's outcome.
    autoConnect();
    UpgradeModel *model = UpgradeModel::shared();
    try {
        if (!model)
            throw std::runtime_error("no update model");
        co_await model->getUpgradeInfo();
        // The home view may have been destroyed during the request; members are off limits then.
        if (!self)
            co_return;
        // Nothing below waits again, so the flag can go as soon as the answer is in. The catch
        // clears it for a request that threw.
        m_checkRunning = false;
        const int mandatory = model->mandatoryUpgradeOrZero();
        qCDebug(lcScreens) << "=============mandatoryUpgrade:" << mandatory;
        if (mandatory == UpgradeModel::UpToDate) {
            qCDebug(lcScreens) << "是最新版本";
            co_return;
        }
        if (mandatory != UpgradeModel::Forced && mandatory != UpgradeModel::Optional) {
            qCDebug(lcScreens) << "========状态错误========";
            co_return;
        }
        if (model->downloadLink().isEmpty())
            throw std::runtime_error("the offer has no download link");
        const auto fileName = UpgradeModel::installerFileName(model->downloadLink());
        if (!fileName)
            throw std::runtime_error("the download link is refused (https only, a usable file name)");
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        if (folder.isEmpty() || !QDir().mkpath(folder))
            throw std::runtime_error("no Downloads folder");
        // Reached only after link, file name and folder have passed, so a rejected offer leaves
        // the earlier link, text and path as they were.
        m_link = model->downloadLink();
        m_offerText = UpgradeModel::offerText(model->appName(), model->versionNumber(), *fileName,
                                              model->releaseDate());
        // On Windows the folder D:/Downloads and the name setup.exe are kept as
        // D:\Downloads\setup.exe; toSetup() turns the separators back for the hand-over.
        m_download->setDestPath(QDir::toNativeSeparators(QDir(folder).filePath(*fileName)));
        if (s_offered)
            co_return;
        s_offered = true;
        setDialog(mandatory == UpgradeModel::Forced ? ForcedDialog : OptionalDialog);
    } catch (const std::exception &e) {
        qCWarning(lcScreens) << "[网络错误]版本信息获取失败" << e.what();
        if (self)
            m_checkRunning = false;
    }
}

void HomeUpgrade::upgradeDeal()
{
    if (m_download->isRunning())
        return;
    AppTool::showTopToast(QStringLiteral("准备下载，关注底部进度条..."), false);
    m_download->start(m_link);
}

void HomeUpgrade::dialogConfirm()
{
    // Copied first, because setDialog() overwrites m_dialog and the choice below depends on which
    // dialog was open.
    const Dialog shown = m_dialog;
    setDialog(NoDialog);
    if (shown != NoDialog)
        upgradeDeal();
}

void HomeUpgrade::dialogCancel()
{
    const Dialog shown = m_dialog;
    setDialog(NoDialog);
    // Declining a forced update ends the program; declining the optional or the retry dialog only
    // puts the download back to idle.
    if (shown == ForcedDialog)
        MyApp::instance()->refuseAndExit();
    else if (shown != NoDialog)
        m_download->setIdle();
}

void HomeUpgrade::dialogDismiss()
{
    setDialog(NoDialog);
}

void HomeUpgrade::installClicked()
{
    if (m_download->downloadState() == UpgradeDownload::Finished)
        QCoro::connect(toSetup(), this, [] {});
}

void HomeUpgrade::dependencyChanged()
{
    installClicked();
}

QCoro::Task<> HomeUpgrade::toSetup()
{
    // A click and several model signals can arrive for the same finished download. m_setupRunning
    // is not cleared again, so one object hands over at most once.
    if (m_setupRunning || m_download->downloadState() != UpgradeDownload::Finished)
        co_return;
    m_setupRunning = true;
    m_download->setIdle();
    LoadingView::singleton()->show();
    const QString path = QDir::fromNativeSeparators(m_download->destPath());
    try {
        qCDebug(lcScreens) << "_openFile";
        qCDebug(lcScreens).noquote() << "installFile :" << m_download->destPath();
        InstallerHandOver::handOver(path);
        AppModel *app = SharedModels::instance().appModel;
        // Not awaited: the request proceeds during the wait below. Its context is the app model,
        // so it does not hang on this view.
        if (app && app->status())
            QCoro::connect(app->request(AppModel::Request::InstallerHandOver), app, [](int) {});
        // A hand-over that throws skips this wait of 3000 ms and goes straight on to the exit.
        co_await qel::sleepMs(kSetupWaitMs);
    } catch (const std::exception &e) {
        qCWarning(lcScreens) << "======setup error:" << e.what();
    }
    LoadingView::singleton()->dismiss();
    // The program ends whatever became of the hand-over: the exit sequence stops both cores.
    MyApp::instance()->refuseAndExit();
}
