/*
 * Holds the mode and label shown on the home view and keeps them in step with the stored
 * preference. Construction restores the stored value; choose() shows the new mode, stores it, and
 * reconnects if the app model's status is set.
 */
#include "home_mode.h"

#include "home_node.h"
#include "backend/logging.h"
#include "backend/shared_preferences_util.h"
#include "shell/shared_models.h"
#include "tunnel/app_model.h"
#include "tunnel/status_text.h"

#include <QPointer>

HomeMode::HomeMode(QObject *parent) : QObject(parent)
{
    QCoro::connect(restore(), this, [] {});
}

QString HomeMode::labelFor(bool global)
{
    return StatusText::modeLabel(global);
}

void HomeMode::show(bool global)
{
    m_isGlobal = global;
    m_modeLabel = labelFor(global);
    emit changed();
}

QCoro::Task<> HomeMode::restore()
{
    QPointer<HomeMode> self(this);
    auto &store = SharedPreferencesUtil::getInstance();
    const auto stored = co_await store.getInt(QStringLiteral("QEL_GLOBAL_MODE"));
    if (!stored)
        co_await store.setInt(QStringLiteral("QEL_GLOBAL_MODE"), 0);
    // Only 1 means global; a missing value or any other number gives the other mode.
    if (self)
        show(stored.value_or(0) == 1);
}

void HomeMode::choose(bool global)
{
    // Shown at once so the view does not wait for the write; the coroutine shows it again once
    // stored.
    show(global);
    QCoro::connect(setGlobalModeBool(global), this, [] {});
}

QCoro::Task<> HomeMode::setGlobalModeBool(bool global)
{
    QPointer<HomeMode> self(this);
    // The write must finish before the reconnect below, or the connect could read the old mode.
    co_await SharedPreferencesUtil::getInstance().setInt(QStringLiteral("QEL_GLOBAL_MODE"),
                                                         global ? 1 : 0);
    if (!self)
        co_return;
    show(global);
    AppModel *app = SharedModels::instance().appModel;
    if (!app || !app->status())
        co_return;
    // The connect reads the new mode; the controller takes the tunnel down and up as one step.
    const int code = co_await app->reconnect();
    if (self)
        HomeReaction::showCode(code);
}
