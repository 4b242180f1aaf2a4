// qel-cli's update and feedback commands, over the same models as the window's screens.
#include "cli_app.h"

#include "account/user_model.h"
#include "commerce/feedback_page.h"
#include "commerce/feedback_service.h"
#include "commerce/plan_service.h"

#include "backend/logging.h"
#include "platform/terminal.h"
#include "screens/upgrade_download.h"
#include "screens/upgrade_model.h"

#include <QDir>
#include <QFileInfo>

#include <cstdio>

#include <qcoro/qcorosignal.h>

namespace {

// Writes one result line as UTF-8. The flush hands it over at once, even when standard output is a
// pipe and would otherwise be buffered.
void out(const QString &line)
{
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// Usage texts, failures and the progress bar go to standard error, so a script that captures
// standard output gets results only.
void err(const QString &line)
{
    std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    std::fflush(stderr);
}

// "[#####.....]  42.17%" redrawn in place, only when standard error is a terminal.
class ProgressBar
{
public:
    ProgressBar() : m_tty(Terminal::isTerminal(stderr)) {}
    void draw(double fraction, const QString &percent)
    {
        if (!m_tty)
            return;
        constexpr int kWidth = 30;
        // The bound keeps both repeat counts below from going negative. A fraction of 0.4217 gives
        // 12.65, cut to 12 marks and 18 dots.
        const int filled = qBound(0, static_cast<int>(fraction * kWidth), kWidth);
        const QString bar = QString(filled, u'#') + QString(kWidth - filled, u'.');
        // The carriage return redraws over the previous bar, and the fixed width of seven for the
        // percentage lets a shorter text cover a longer one.
        std::fprintf(stderr, "\r[%s] %7s%%", bar.toUtf8().constData(), percent.toUtf8().constData());
        std::fflush(stderr);
        m_drawn = true;
    }
    void end()
    {
        // Without a drawn bar there is no open line to finish, so redirected output gets no stray
        // blank line.
        if (m_drawn)
            std::fprintf(stderr, "\n");
        m_drawn = false;
    }

private:
    bool m_tty;
    bool m_drawn = false;
};

} // namespace

// Returns the process exit code: 0 when up to date, when the offer was shown or when the download
// finished, 1 when the check or download fails, 2 for bad arguments or a bad folder.
QCoro::Task<int> CliApp::updateCheck(QStringList args)
{
    QString folder;
    // Two forms are accepted: no arguments, or the option with a non-empty folder. Everything else
    // falls to the usage text before any start-up work.
    if (args.size() == 2 && args.at(0) == QLatin1String("--download") && !args.at(1).isEmpty()) {
        folder = args.at(1);
    } else if (!args.isEmpty()) {
        err(QStringLiteral("usage: qel-cli update-check [--download DIR]"));
        co_return 2;
    }
    co_await startUp();
    UpgradeModel model;
    try {
        co_await model.getUpgradeInfo();
    } catch (const std::exception &e) {
        qCDebug(lcScreens) << "update check:" << e.what();
        err(QStringLiteral("[网络错误]版本信息获取失败"));
        co_return 1;
    }
    const int mandatory = model.mandatoryUpgradeOrZero();
    if (mandatory == UpgradeModel::UpToDate) {
        out(QStringLiteral("是最新版本"));
        co_return 0;
    }
    // Past the up-to-date case only two values make an offer. Any other value ends here, since the
    // text below treats everything but Forced as optional.
    if (mandatory != UpgradeModel::Forced && mandatory != UpgradeModel::Optional) {
        err(QStringLiteral("========状态错误========"));
        co_return 1;
    }
    // The name is derived from the link before anything is offered, so a link that yields none
    // ends the command without printing an offer.
    const auto fileName = UpgradeModel::installerFileName(model.downloadLink());
    if (!fileName) {
        err(QStringLiteral("安装包地址无效（只接受 https）"));
        co_return 1;
    }
    out(mandatory == UpgradeModel::Forced ? QStringLiteral("需要更新才能使用")
                                          : QStringLiteral("有更新的版本可用"));
    out(UpgradeModel::offerText(model.appName(), model.versionNumber(), *fileName, model.releaseDate()));
    if (folder.isEmpty())
        co_return 0;

    // Checked after the offer is printed, so a wrong folder still shows what is available. When
    // the program is up to date the folder is not looked at.
    if (!QFileInfo(folder).isDir()) {
        err(QStringLiteral("没有这个文件夹: ") + folder);
        co_return 2;
    }
    UpgradeDownload download;
    download.setDestPath(QDir(folder).absoluteFilePath(*fileName));
    ProgressBar bar;
    // The lambdas hold references to locals of this coroutine, which stay alive in its frame while
    // run() is awaited.
    QObject::connect(&download, &UpgradeDownload::progressChanged, &download,
                     [&] { bar.draw(download.progress(), download.percentText()); });
    // The final state only tells that the download did not finish. This flag keeps the reason, so
    // the right message can be chosen afterwards.
    bool sizeUnknown = false;
    QObject::connect(&download, &UpgradeDownload::sizeUnknown, &download, [&] { sizeUnknown = true; });
    co_await download.run(model.downloadLink());
    // Closes the bar's line first, so that the next message does not land behind the percentage.
    bar.end();
    if (download.downloadState() != UpgradeDownload::Finished) {
        err(sizeUnknown ? QStringLiteral("获取文件失败：无法获取文件大小") : QStringLiteral("[网络错误]下载失败"));
        co_return 1;
    }
    out(QDir::toNativeSeparators(download.destPath()));
    co_return 0;
}

// Arguments are taken off the front in order: types, text, then whatever remains is images.
// Argument and login checks all come before startUp().
QCoro::Task<int> CliApp::feedback(QStringList args)
{
    if (args.size() < 2) {
        err(QStringLiteral("usage: qel-cli feedback TYPE_INDEX TEXT [IMAGE...]"));
        co_return 2;
    }
    QList<bool> types(FeedbackPageModel::typeLabels().size(), false);
    // The types are label indexes counted from 0 and separated by commas. An empty part, as in
    // "0,", is not a number and is refused; a repeated index just sets the same flag again.
    for (const QString &part : args.takeFirst().split(u',')) {
        bool isNumber = false;
        const int index = part.trimmed().toInt(&isNumber);
        if (!isNumber || index < 0 || index >= types.size()) {
            err(QStringLiteral("没有这个反馈类型: ") + part);
            co_return 2;
        }
        types[index] = true;
    }
    const QString advise = args.takeFirst();
    if (advise.isEmpty()) {
        err(QStringLiteral("请描述您发现的问题或建议。"));
        co_return 2;
    }
    if (!m_user->isLogin() || !m_user->userInfo()) {
        err(QStringLiteral("登录失效，请重新登录"));
        co_return 1;
    }
    co_await startUp();
    const FeedbackService service;
    QStringList images;
    // Files are uploaded one after another, so the addresses keep the argument order. The first
    // failure ends the command, and no report is sent.
    for (const QString &file : args) {
        try {
            images << co_await service.uploadImage(file);
        } catch (const UploadRefused &e) {
            err((e.reason() == UploadRefused::TooLarge ? QStringLiteral("图片不能超过10MB: ")
                                                       : QStringLiteral("无法读取该文件: "))
                + file);
            co_return 2;
        } catch (const RefusedAnswer &e) {
            err(e.msg());
            co_return 1;
        } catch (const std::exception &e) {
            qCDebug(lcCommerce) << "upload error:" << e.what();
            err(QStringLiteral("[网络错误]上传失败"));
            co_return 1;
        }
    }
    const QString email = m_user->userInfo()->email;
    try {
        HttpParams params;
        params.set(QStringLiteral("image"), images.join(u'|'));
        params.set(QStringLiteral("email"), email);
        params.set(QStringLiteral("contact"), email);
        params.set(QStringLiteral("advise"), advise);
        // Turns ticked positions into backend codes. The argument "0,2" ticks the codes 1 and 3,
        // which are sent as "3|1".
        params.set(QStringLiteral("feedbackType"), FeedbackPageModel::typeText(types));
        const QVariantMap answer = co_await service.feedback(params);
        if (!HttpUtil::isSuccess(answer)) {
            err(answer.value(QStringLiteral("msg")).toString());
            co_return 1;
        }
    } catch (const std::exception &e) {
        qCDebug(lcCommerce) << "error:[网络错误]反馈失败" << e.what();
        err(QStringLiteral("[网络错误]反馈失败"));
        co_return 1;
    }
    out(QStringLiteral("反馈成功，我们会尽快解决您的问题"));
    co_return 0;
}
