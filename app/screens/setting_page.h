#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <optional>

#include <qcoro/qcorotask.h>

// The settings screen ("/settingPage"): four switches kept in the store, "开机自启" (an entry the
// desktop runs at login), "系统代理" (QEL_SYSTEM_PROXY, read at each connect), and the account-link
// dialog. The switches stay off, and clicks on them do nothing, until the stored values are read.
class SettingPageModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool netTest READ netTest NOTIFY switchesChanged)
    Q_PROPERTY(bool toBackground READ toBackground NOTIFY switchesChanged)
    Q_PROPERTY(bool autoConnect READ autoConnect NOTIFY switchesChanged)
    Q_PROPERTY(bool autoReconnect READ autoReconnect NOTIFY switchesChanged)
    Q_PROPERTY(bool autostart READ autostart NOTIFY switchesChanged)
    Q_PROPERTY(bool systemProxy READ systemProxy NOTIFY switchesChanged)
    Q_PROPERTY(bool loaded READ loaded NOTIFY switchesChanged)
    // The account-link field; kept while the screen is open.
    Q_PROPERTY(QString linkText READ linkText WRITE setLinkText NOTIFY linkTextChanged)
public:
    enum Switch { NetTest = 0, ToBackground = 1, AutoConnect = 2, AutoReconnect = 3, Autostart = 4, SystemProxy = 5 };
    Q_ENUM(Switch)

    explicit SettingPageModel(QObject *parent = nullptr);

    bool netTest() const { return m_values[NetTest]; }
    bool toBackground() const { return m_values[ToBackground]; }
    bool autoConnect() const { return m_values[AutoConnect]; }
    bool autoReconnect() const { return m_values[AutoReconnect]; }
    bool autostart() const { return m_values[Autostart]; }
    bool systemProxy() const { return m_values[SystemProxy]; }
    bool loaded() const { return m_loaded; }
    QString linkText() const { return m_linkText; }
    void setLinkText(const QString &text);

    // The stored value as its switch shows it: "连接测试" is on only for 1, "自动重连" unless 0
    // is stored, the others for any stored value but 0.
    static bool shownOn(Switch which, std::optional<qint64> stored);
    static QString keyOf(Switch which);

    Q_INVOKABLE void start();
    QCoro::Task<> load();
    // The switch itself was flipped: the new position is shown and stored (1 on, 0 off).
    Q_INVOKABLE void flip(int which);
    // A click on the row beside the switch: "连接测试" does nothing, the others store their
    // current value again.
    Q_INVOKABLE void rowClicked(int which);
    // "确认同步" of the account-link dialog.
    Q_INVOKABLE void syncAccount();
    QCoro::Task<> syncFlow();

signals:
    void switchesChanged();
    void linkTextChanged();

private:
    void store(Switch which, bool on);
    // "开机自启": the entry written or removed; false (after a toast) when that failed.
    bool storeAutostart(bool on);

    bool m_values[6] = {false, false, false, false, false, false};
    bool m_loaded = false;
    bool m_started = false;
    QString m_linkText;
};
