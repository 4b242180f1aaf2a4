#pragma once

#include <QObject>
#include <QPointer>
#include <memory>

class Router;
class ShellServices;

// The two process-wide values of the shell and the services it runs on.
//  - router: the one route table; navigation does nothing while it is absent.
//  - navigatorKey: the navigator (a StackView) of the inner application, where every screen
//    reached by route is pushed. Set by the start screen.
class Application
{
public:
    static Router *router();
    static void setRouter(Router *router);

    static QObject *navigatorKey();
    static void setNavigatorKey(QObject *navigator);

    // Never null: an unwired ShellServices until the application installs its own.
    static ShellServices &services();
    static void setServices(std::unique_ptr<ShellServices> services);

private:
    static QPointer<Router> s_router;
    static QPointer<QObject> s_navigator;
};
