/*
 * Keeps the shell's process-wide router, navigator and services. Router and navigator sit in
 * QPointers, so they read as null once destroyed, while the services object is owned here.
 */
#include "application.h"

#include "routers.h"
#include "shell_services.h"

QPointer<Router> Application::s_router;
QPointer<QObject> Application::s_navigator;

namespace {
std::unique_ptr<ShellServices> &servicesSlot()
{
    static std::unique_ptr<ShellServices> services = std::make_unique<ShellServices>();
    return services;
}
} // namespace

Router *Application::router()
{
    return s_router.data();
}

void Application::setRouter(Router *router)
{
    s_router = router;
}

QObject *Application::navigatorKey()
{
    return s_navigator.data();
}

void Application::setNavigatorKey(QObject *navigator)
{
    s_navigator = navigator;
}

ShellServices &Application::services()
{
    return *servicesSlot();
}

void Application::setServices(std::unique_ptr<ShellServices> services)
{
    // The old services object is destroyed by this assignment, so a reference taken earlier from
    // services() must not be used afterwards.
    servicesSlot() = services ? std::move(services) : std::make_unique<ShellServices>();
}
