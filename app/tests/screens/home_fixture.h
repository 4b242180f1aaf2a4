#pragma once

#include "account/user_model.h"
#include "shell/app_tool.h"
#include "shell/shared_models.h"
#include "tunnel/app_model.h"
#include "tunnel/my_ip_model.h"
#include "tunnel/proxy_service.h"
#include "tunnel/server_model.h"

#include "support/quick_probe.h"

// The five shared models made for a test and installed where the screens look them up.
struct HomeModels
{
    ProxyService *relay = nullptr;
    AppModel *app = nullptr;
    ServerModel *servers = nullptr;
    UserModel *user = nullptr;
    MyIpModel *ip = nullptr;

    void install(QObject *owner)
    {
        relay = new ProxyService(owner);
        app = new AppModel(relay, owner);
        servers = new ServerModel(owner);
        user = new UserModel(owner);
        ip = new MyIpModel(owner);
        SharedModels &models = SharedModels::instance();
        models.appModel = app;
        models.serverModel = servers;
        models.userModel = user;
        models.myIpModel = ip;
        models.proxyService = relay;
    }
};

// The texts of the toasts shown now, oldest first.
inline QStringList toastTexts()
{
    QStringList out;
    ToastModel *t = AppTool::instance()->toasts();
    for (int i = 0; i < t->rowCount(); ++i)
        out << t->messageAt(i);
    return out;
}
