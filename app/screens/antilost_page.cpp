/*
 * Offers QML the picture link from the current configuration and saves that picture on request.
 * The link is not stored here: link() reads it afresh, and the server model's change signal is
 * passed on so that bindings read it again.
 */
#include "antilost_page.h"

#include "backend/logging.h"
#include "screens/img_util.h"
#include "shell/app_tool.h"
#include "shell/shared_models.h"
#include "tunnel/server_model.h"

#include <QPointer>

AntiLostPageModel::AntiLostPageModel(QObject *parent) : QObject(parent)
{
    if (ServerModel *servers = SharedModels::instance().serverModel)
        connect(servers, &ServerModel::configEntityChanged, this, &AntiLostPageModel::linkChanged);
}

QString AntiLostPageModel::link() const
{
    const ServerModel *servers = SharedModels::instance().serverModel;
    if (!servers || !servers->configEntity())
        return {};
    return servers->configEntity()->antiLostLink;
}

void AntiLostPageModel::save()
{
    QCoro::connect(saveFlow(), this, [] {});
}

QCoro::Task<> AntiLostPageModel::saveFlow()
{
    // A copy held in the coroutine frame, so a configuration change during the download cannot
    // alter the address in use.
    const QString url = link();
    if (url.isEmpty())
        co_return;
    QPointer<AntiLostPageModel> self(this);
    try {
        co_await GalleryUtil::saveNetworkImage(url);
        if (self)
            AppTool::showTopToast(QStringLiteral("保存二维码到相册成功"), false);
    } catch (const std::exception &e) {
        qCWarning(lcScreens) << "anti-loss picture:" << e.what();
        // The exception's own text is what the user sees, read as UTF-8.
        if (self)
            AppTool::showTopToast(QString::fromUtf8(e.what()), true);
    }
}
