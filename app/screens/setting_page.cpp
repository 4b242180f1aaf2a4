/*
 * Reads the stored switch positions, shows them to QML and writes changes back, and also sends the
 * account-link request. start() launches load() once; until load() has read every value, m_loaded
 * keeps flip() and rowClicked() from acting on the placeholder positions in m_values. Preference
 * switches change on screen first and are stored in the background through store(). Autostart goes
 * the other way: storeAutostart() must succeed before the new position is shown.
 */
#include "setting_page.h"

#include "tunnel/app_model.h"

#include "account/user_model.h"
#include "account/user_service.h"
#include "backend/http_util.h"
#include "backend/logging.h"
#include "backend/shared_preferences_util.h"
#include "shell/app_tool.h"
#include "shell/loading_view.h"
#include "shell/shared_models.h"
#include "platform/login_entries.h"
#include "tunnel/system_proxy_switch.h"

#include <QPointer>

SettingPageModel::SettingPageModel(QObject *parent) : QObject(parent) {}

void SettingPageModel::setLinkText(const QString &text)
{
    if (text == m_linkText)
        return;
    m_linkText = text;
    emit linkTextChanged();
}

// The same stored number can read differently per switch: a stored 2 shows NetTest off but
// ToBackground on. With nothing stored, AutoReconnect is on through value_or(1), while the others
// are off.
bool SettingPageModel::shownOn(Switch which, std::optional<qint64> stored)
{
    if (which == NetTest)
        return stored == 1;
    if (which == AutoReconnect)
        return stored.value_or(1) != 0; // on until turned off
    return stored.has_value() && *stored != 0;
}

QString SettingPageModel::keyOf(Switch which)
{
    switch (which) {
    case NetTest: return QStringLiteral("QEL_NET_TEST");
    case ToBackground: return QStringLiteral("QEL_TO_BACK_GROUND");
    case AutoConnect: return QStringLiteral("QEL_AUTO_CONNECT");
    case AutoReconnect: return AppModel::kAutoReconnectKey;
    case SystemProxy: return SystemProxySwitch::kPreferenceKey;
    // Autostart has no preference key, since its state is the login entry itself. It gets the
    // empty string, so callers must branch off to storeAutostart() before they reach store().
    case Autostart: break;
    }
    return {};
}

void SettingPageModel::start()
{
    if (m_started)
        return;
    m_started = true;
    QCoro::connect(load(), this, [] {});
}

QCoro::Task<> SettingPageModel::load()
{
    // The screen can be destroyed while a read is pending, and the coroutine still resumes then.
    // Each co_await is therefore followed by a check of self before a member is touched.
    QPointer<SettingPageModel> self(this);
    auto &prefs = SharedPreferencesUtil::getInstance();
    try {
        // Only the switches stored as integers are read here; SystemProxy is kept as a bool and
        // Autostart outside the store, so both follow the loop. Each value is shown as soon as it
        // arrives, but clicks stay without effect until m_loaded is set.
        for (Switch which : {NetTest, ToBackground, AutoConnect, AutoReconnect}) {
            const auto stored = co_await prefs.getInt(keyOf(which));
            if (!self)
                co_return;
            m_values[which] = shownOn(which, stored);
            emit switchesChanged();
        }
        // On unless turned off, as the switch reads it at each connect.
        const std::optional<bool> proxy = co_await prefs.getBool(SystemProxySwitch::kPreferenceKey);
        if (!self)
            co_return;
        m_values[SystemProxy] = proxy.value_or(true);
        // The entry itself is the truth: one removed by hand shows off.
        m_values[Autostart] = LoginEntries::create()->autostartOn();
        m_loaded = true;
        emit switchesChanged();
    } catch (const std::exception &e) {
        // m_loaded stays false after a failed read, so no click can overwrite stored values with
        // the defaults shown.
        qCWarning(lcScreens) << "settings: the stored values cannot be read:" << e.what();
    }
}

void SettingPageModel::store(Switch which, bool on)
{
    // Key and value are taken by value because the coroutine outlives store(): its frame needs its
    // own copies. The lambda captures nothing, so it may go away while the write is pending.
    auto write = [](QString key, bool value) -> QCoro::Task<> {
        try {
            co_await SharedPreferencesUtil::getInstance().setInt(key, value ? 1 : 0);
        } catch (const std::exception &e) {
            qCWarning(lcScreens) << "settings: storing" << key << "failed:" << e.what();
        }
    };
    auto writeBool = [](QString key, bool value) -> QCoro::Task<> {
        try {
            co_await SharedPreferencesUtil::getInstance().setBool(key, value);
        } catch (const std::exception &e) {
            qCWarning(lcScreens) << "settings: storing" << key << "failed:" << e.what();
        }
    };
    // The type must match the one load() reads: getBool for SystemProxy, getInt for the rest.
    if (which == SystemProxy)
        QCoro::connect(writeBool(keyOf(which), on), this, [] {});
    else
        QCoro::connect(write(keyOf(which), on), this, [] {});
}

bool SettingPageModel::storeAutostart(bool on)
{
    QString why;
    if (LoginEntries::create()->setAutostart(on, &why))
        return true;
    qCWarning(lcScreens).noquote() << "settings: 开机自启 could not be" << (on ? "turned on:" : "turned off:") << why;
    AppTool::showTopToast(on ? QStringLiteral("开机自启设置失败") : QStringLiteral("开机自启未能关闭"), true);
    return false;
}

void SettingPageModel::flip(int which)
{
    // `which` comes from QML as a plain int and becomes an index into the six-element m_values, so
    // the range 0 to 5 is checked before the cast.
    if (!m_loaded || which < NetTest || which > SystemProxy)
        return;
    const auto s = static_cast<Switch>(which);
    if (s == Autostart) {
        // Shown in its new position only once the desktop has the entry (or has it no more).
        if (storeAutostart(!m_values[s])) {
            m_values[s] = !m_values[s];
            emit switchesChanged();
        }
        return;
    }
    m_values[s] = !m_values[s];
    emit switchesChanged();
    store(s, m_values[s]);
}

void SettingPageModel::rowClicked(int which)
{
    if (!m_loaded || which <= NetTest || which > SystemProxy)
        return;
    const auto s = static_cast<Switch>(which);
    if (s == Autostart) {
        // A row click writes the entry again only while the switch is on. If that fails, the
        // position is read back from the desktop, because the entry may or may not still be there.
        if (m_values[s] && !storeAutostart(true)) {
            m_values[s] = LoginEntries::create()->autostartOn();
            emit switchesChanged();
        }
        return;
    }
    store(s, m_values[s]);
}

void SettingPageModel::syncAccount()
{
    QCoro::connect(syncFlow(), this, [] {});
}

QCoro::Task<> SettingPageModel::syncFlow()
{
    QPointer<SettingPageModel> self(this);
    LoadingView::singleton()->show();
    // This return leaves before the dismiss() at the end, so it has to take down the loading view
    // itself.
    if (m_linkText.isEmpty()) {
        AppTool::showTopToast(QStringLiteral("请输入要关联的老账号"), true);
        LoadingView::singleton()->dismiss();
        co_return;
    }
    const UserModel *user = SharedModels::instance().userModel;
    HttpParams params;
    params.set(QStringLiteral("vdqDigitalId"), m_linkText);
    if (user && user->userInfo())
        params.set(QStringLiteral("email"), user->userInfo()->email);
    try {
        const QVariant answer = co_await UserService().syncDigitalId(params);
        // A failed GET comes back as "{}": no envelope, so a network error, not an empty msg.
        const QVariantMap envelope = HttpUtil::asMap(answer);
        // An answer of "{}" has neither key, so it throws into the handler below and shows the
        // network-error toast. An envelope with a code but no success goes on and shows its own
        // msg.
        if (!envelope.contains(QStringLiteral("success")) && !envelope.contains(QStringLiteral("code")))
            throw std::runtime_error("no envelope");
        if (HttpUtil::isSuccess(envelope))
            AppTool::showTopToast(QStringLiteral("同步成功"), false);
        else
            AppTool::showTopToast(envelope.value(QStringLiteral("msg")).toString(), true);
    } catch (const std::exception &e) {
        qCWarning(lcScreens) << "account link:" << e.what();
        AppTool::showTopToast(QStringLiteral("[网络错误]同步失败"), true);
    }
    LoadingView::singleton()->dismiss();
}
