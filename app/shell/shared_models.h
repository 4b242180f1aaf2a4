#pragma once

class AppModel;
class MyIpModel;
class ProxyService;
class ServerModel;
class UserModel;

// The models the start screen creates once and every screen shares for the life of the program.
// Screens and view models look them up here; they are null until the start screen has run.
struct SharedModels
{
    AppModel *appModel = nullptr;
    MyIpModel *myIpModel = nullptr;
    ServerModel *serverModel = nullptr;
    UserModel *userModel = nullptr;
    ProxyService *proxyService = nullptr; // the relay, owned with the models
    // UpgradeModel (the update check) joins here when updates are built.

    static SharedModels &instance();
};
