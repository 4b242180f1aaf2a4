/*
 * Lists the devices logged in to the account and lets the user unbind one that is not this
 * machine. Opening the page runs load(), and an unbind request is followed by the same reload(),
 * so the rows come from the backend's list and are not edited locally. Each flow holds a guarded
 * pointer, because the page may close during a wait, and one flag keeps unbind flows from
 * overlapping.
 */
#include "my_device_page.h"

#include "backend/http_util.h"
#include "backend/logging.h"
#include "backend/shared_preferences_util.h"
#include "devices/device_service.h"
#include "shell/app_tool.h"
#include "shell/loading_view.h"

#include <QPointer>

namespace {

// Runs a flow without a caller awaiting it. No one receives its exceptions, so the flows started
// this way catch std::exception themselves.
template<typename Owner>
void startDetached(QCoro::Task<> &&task, Owner *owner)
{
    QCoro::connect(std::move(task), owner, [] {});
}

} // namespace

MyDevicePageModel::MyDevicePageModel(QObject *parent) : QObject(parent) {}

QString MyDevicePageModel::headerFor(qsizetype count)
{
    // A count equal to kMaxDevices is still within the limit and gets the plain text.
    return count > kMaxDevices ? QStringLiteral("只能同时在4个设备上登录，您登录的\n设备过多，请解绑个别设备")
                               : QStringLiteral("可同时在4个设备上登录");
}

bool MyDevicePageModel::isThisMachine(const MyDeviceEntity &device, const QString &thisMachine)
{
    // Without the first test, an unknown machine id would match a device whose own id is empty.
    return !thisMachine.isEmpty() && device.deviceId == thisMachine;
}

QString MyDevicePageModel::nameLine(const MyDeviceEntity &device, const QString &thisMachine)
{
    QString line = QStringLiteral("设备名称：") + device.deviceName;
    if (isThisMachine(device, thisMachine))
        line += QStringLiteral("  (本机)");
    return line;
}

QVariantList MyDevicePageModel::rows(const QList<MyDeviceEntity> &list, const QString &thisMachine)
{
    QVariantList out;
    for (const MyDeviceEntity &d : list) {
        out.append(QVariantMap{
            {QStringLiteral("deviceName"), d.deviceName},
            {QStringLiteral("nameLine"), nameLine(d, thisMachine)},
            {QStringLiteral("createLine"), QStringLiteral("首次登录时间：") + d.createTime},
            {QStringLiteral("updateLine"), QStringLiteral("最后登录时间：") + d.updateTime},
            {QStringLiteral("isThisMachine"), isThisMachine(d, thisMachine)},
        });
    }
    return out;
}

void MyDevicePageModel::start()
{
    if (!m_firstLoad)
        return;
    startDetached(load(), this);
}

// Does not catch: load() and unbindFlow() each handle a failure in their own way. The list is
// replaced only after the request succeeded, so a failure keeps the old rows.
QCoro::Task<> MyDevicePageModel::reload()
{
    QPointer<MyDevicePageModel> self(this);
    const QList<MyDeviceEntity> list = co_await DeviceService().deviceList();
    // The stored count is the account's, whether or not the page is still shown.
    if (!co_await SharedPreferencesUtil::getInstance().setInt(QStringLiteral("QEL_NUM_DEVICES"), list.size()))
        qCDebug(lcCommerce) << "QEL_NUM_DEVICES could not be saved to disk";
    if (!self)
        co_return;
    m_list = list;
    emit devicesChanged();
}

QCoro::Task<> MyDevicePageModel::load()
{
    QPointer<MyDevicePageModel> self(this);
    m_firstLoad = false;
    emit devicesChanged();
    LoadingView::singleton()->show();
    try {
        // Set before the reload, so the rows can already mark this machine when the change is
        // signalled.
        m_thisMachine = HttpUtil::getDeviceId();
        co_await reload();
    } catch (const RefusedAnswer &e) {
        qCDebug(lcCommerce).noquote() << "device list refused:" << e.code() << e.msg();
        if (self)
            AppTool::showTopToast(e.msg().isEmpty() ? QStringLiteral("[网络错误]设备信息获取失败") : e.msg(), true);
    } catch (const std::exception &e) {
        qCDebug(lcCommerce).noquote() << "device list error:" << e.what();
        if (self)
            AppTool::showTopToast(QStringLiteral("[网络错误]设备信息获取失败"), true);
    }
    LoadingView::singleton()->dismiss();
}

void MyDevicePageModel::unbind(int index)
{
    // The index refers to the current list. A second press during a running unbind is dropped,
    // since the list is about to be replaced.
    if (index < 0 || index >= m_list.size() || m_unbinding)
        return;
    if (isThisMachine(m_list.at(index), m_thisMachine))
        return; // this machine's own row does nothing
    startDetached(unbindFlow(index), this);
}

QCoro::Task<> MyDevicePageModel::unbindFlow(int index)
{
    QPointer<MyDevicePageModel> self(this);
    // Copied before the first wait, because a reload may replace the list and the index could then
    // mean another device.
    const QString deviceId = m_list.at(index).deviceId;
    m_unbinding = true;
    LoadingView::singleton()->show();
    try {
        HttpParams params;
        params.set(QStringLiteral("deviceId"), deviceId);
        const QVariantMap answer = co_await DeviceService().unBound(params);
        if (!self) {
            // The page closed: its flow ends here.
        } else if (HttpUtil::isSuccess(answer)) {
            AppTool::showTopToast(QStringLiteral("解绑成功"), false);
        } else {
            const QString msg = answer.value(QStringLiteral("msg")).toString();
            AppTool::showTopToast(msg.isEmpty() ? QStringLiteral("解绑失败") : msg, true);
        }
    } catch (const std::exception &e) {
        qCDebug(lcCommerce).noquote() << "unBound error:" << e.what();
        if (self)
            AppTool::showTopToast(QStringLiteral("[网络错误]解绑失败"), true);
    }
    // Dismissed before the reload, which therefore runs without the loading view.
    LoadingView::singleton()->dismiss();
    if (!self)
        co_return;
    // The backend's view, whatever the answer was; a failed reload changes nothing.
    try {
        co_await reload();
    } catch (const std::exception &e) {
        qCDebug(lcCommerce).noquote() << "device list reload error:" << e.what();
    }
    // Released only after the reload, failed or not, so that no new unbind starts on rows that are
    // being replaced.
    if (self)
        m_unbinding = false;
}
