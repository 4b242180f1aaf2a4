#include "home_page.h"

#include "backend/logging.h"
#include "shell/shared_models.h"
#include "tunnel/app_model.h"
#include "tunnel/my_ip_model.h"

#include <QGuiApplication>
#include <QMetaEnum>
#include <QPointer>

bool HomePageModel::s_firstLoaded = false;

HomePageModel::HomePageModel(QObject *parent) : QObject(parent)
{
    const SharedModels &models = SharedModels::instance();
    if (models.appModel)
        connect(models.appModel, &AppModel::changed, this, &HomePageModel::syncStatus);
    if (models.myIpModel)
        connect(models.myIpModel, &MyIpModel::changed, this, &HomePageModel::syncStatus);
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) {
                    qCDebug(lcScreens).noquote()
                        << "state = "
                               + QString::fromLatin1(
                                   QMetaEnum::fromType<Qt::ApplicationState>().valueToKey(state));
                    if (state == Qt::ApplicationActive)
                        syncStatus();
                });
    }
}

void HomePageModel::start()
{
    if (s_firstLoaded) {
        syncStatus();
        return;
    }
    QCoro::connect(firstLoad(), this, [] {});
}

QCoro::Task<> HomePageModel::firstLoad()
{
    QPointer<HomePageModel> self(this);
    qCDebug(lcScreens) << "getServerList=======1";
    s_firstLoaded = true;
    emit firstLoadedChanged();
    if (MyIpModel *ip = SharedModels::instance().myIpModel) {
        try {
            co_await ip->getIPInfo();
        } catch (const std::exception &e) {
            qCWarning(lcScreens) << "region detection:" << e.what();
        }
    }
    if (!self)
        co_return;
    loadOneTimeNotices();
    qCDebug(lcScreens) << "_initialStatus:";
    syncStatus();
}

void HomePageModel::syncStatus()
{
    if (AppModel *app = SharedModels::instance().appModel)
        app->getStatus();
}

void HomePageModel::loadOneTimeNotices()
{
    qCDebug(lcScreens) << "one-time notices, banners and coupons: not available yet";
}
