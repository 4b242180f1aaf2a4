/*
 * Runs the order history: it loads the orders, copies an order number, cancels an open order and
 * resumes its payment. The row actions take an index into m_list and check it before use. Requests
 * run in coroutines that hold a QPointer to the page, because the page can be destroyed during a
 * wait, and test it before touching members again. A cancel that got an answer and a payment
 * dialog closed by a button both lead to reloadList, so rows come from the backend and are not
 * edited here. resume leaves the order number in m_orderNo for the later queryOrder.
 */
#include "my_order_page.h"

#include "backend/logging.h"
#include "backend/runtime_values.h"
#include "commerce/order_query.h"
#include "commerce/plan_selection.h"
#include "commerce/plan_service.h"
#include "shell/app_tool.h"
#include "shell/loading_view.h"
#include "shell/url_launcher.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>

namespace {

// Starts a coroutine from a plain function without waiting for it. The owner is merely the context
// of the empty callback: its destruction does not stop the coroutine, which is why the flows guard
// `this` themselves.
template<typename Owner>
void startDetached(QCoro::Task<> &&task, Owner *owner)
{
    QCoro::connect(std::move(task), owner, [] {});
}

} // namespace

MyOrderPageModel::MyOrderPageModel(QObject *parent) : QObject(parent) {}

// Rows keep the order of the list, so a row's index also finds its order in m_list. With sign "$",
// amount "9.00" and state 1 a row has amountText "$9.00", an empty payLine and showButtons true.
QVariantList MyOrderPageModel::rows(const QList<MyOrderEntity> &list)
{
    QVariantList out;
    for (const MyOrderEntity &o : list) {
        out.append(QVariantMap{
            {QStringLiteral("orderNo"), o.orderNo},
            {QStringLiteral("setMealName"), o.setMealName},
            {QStringLiteral("createLine"), QStringLiteral("下单时间：") + o.createTime},
            {QStringLiteral("payLine"), o.state == 3 ? QStringLiteral("支付时间：") + o.payTime : QString()},
            {QStringLiteral("amountText"), o.currencySymbol + o.orderAmount},
            {QStringLiteral("showButtons"), MyOrderEntity::isOpen(o.state)},
            {QStringLiteral("badge"), MyOrderEntity::badgeFor(o.state)},
        });
    }
    return out;
}

void MyOrderPageModel::start()
{
    if (!m_firstLoad)
        return;
    startDetached(load(), this);
}

QCoro::Task<> MyOrderPageModel::load()
{
    QPointer<MyOrderPageModel> self(this);
    // Cleared before the first wait, so a second start() during the request returns at once.
    m_firstLoad = false;
    LoadingView::singleton()->show();
    try {
        const QList<MyOrderEntity> list = co_await PlanService().orderList();
        if (self) {
            m_list = list;
            if (list.isEmpty())
                m_message = QStringLiteral("暂无订单记录");
            emit changed();
        }
    } catch (const std::exception &e) {
        qCDebug(lcCommerce).noquote() << "order list error:" << e.what();
        if (self)
            AppTool::showTopToast(QStringLiteral("[网络错误]订单列表查询失败"), true);
    }
    // Reached after success, after an error and when the page is gone. The loading view is shared,
    // so it has to be dismissed even without a page.
    LoadingView::singleton()->dismiss();
}

void MyOrderPageModel::copy(int index)
{
    if (index < 0 || index >= m_list.size())
        return;
    QGuiApplication::clipboard()->setText(m_list.at(index).orderNo);
    AppTool::showTopToast(QStringLiteral("复制成功"), false);
}

void MyOrderPageModel::cancel(int index)
{
    // The state is tested here and not in cancelFlow, so code that calls the flow directly must
    // pass an open order.
    if (index < 0 || index >= m_list.size() || !MyOrderEntity::isOpen(m_list.at(index).state))
        return;
    startDetached(cancelFlow(index), this);
}

QCoro::Task<> MyOrderPageModel::cancelFlow(int index)
{
    // A second press while a cancel runs would send it again.
    if (m_cancelling || index < 0 || index >= m_list.size())
        co_return;
    QPointer<MyOrderPageModel> self(this);
    m_cancelling = true;
    // Copied before the wait: a reload may replace m_list meanwhile, and the index could then mean
    // another order.
    const QString orderNo = m_list.at(index).orderNo;
    LoadingView::singleton()->show();
    QVariantMap answer;
    // Tells a refusal by the backend from a call that raised. Without it the code below would
    // judge an empty answer after an error and show a second toast.
    bool answered = false;
    try {
        HttpParams params;
        params.set(QStringLiteral("orderNo"), orderNo);
        answer = co_await PlanService().cancelPay(params);
        answered = true;
    } catch (const std::exception &e) {
        qCDebug(lcCommerce).noquote() << "cancel error:" << e.what();
        if (self)
            AppTool::showTopToast(QStringLiteral("[网络错误]取消支付失败"), true);
    }
    if (answered && self) {
        // The cancel's own outcome is reported whatever the reload after it does.
        if (HttpUtil::isSuccess(answer)) {
            AppTool::showTopToast(QStringLiteral("取消支付成功"), false);
        } else {
            const QString msg = answer.value(QStringLiteral("msg")).toString();
            AppTool::showTopToast(msg.isEmpty() ? QStringLiteral("取消支付失败") : msg, true);
        }
        // The backend's view either way: a refused cancel leaves the order as it is.
        co_await reloadList();
    }
    LoadingView::singleton()->dismiss();
    // Cleared after the reload has ended, so another cancel is refused until then.
    if (self)
        m_cancelling = false;
}

void MyOrderPageModel::resume(int index)
{
    if (index < 0 || index >= m_list.size() || !MyOrderEntity::isOpen(m_list.at(index).state))
        return;
    const MyOrderEntity order = m_list.at(index);
    if (order.payUrl.isEmpty())
        return;
    // The payment continues in the browser, whatever way it was first offered.
    const PayTarget target = PayTarget::of(order.payUrl, QStringLiteral("false"), qel::baseUrl());
    if (target.kind == PayTarget::Refused) {
        qCWarning(lcCommerce) << "pay error: the payment address is neither http(s) nor a path";
        AppTool::showTopToast(QStringLiteral("支付地址无效"), true);
        return;
    }
    // Kept for queryOrder, which runs after the dialog closes and has no row index. It is set
    // before the dialog opens, so the dialog finds the right number.
    m_orderNo = order.orderNo;
    emit changed();
    m_confirmDialogOpen = true;
    emit dialogsChanged();
    // The dialog stays open when the browser refuses the address.
    if (!UrlLauncher::instance()->openExternal(target.url))
        qCDebug(lcCommerce) << "pay error: the browser did not take the address";
}

void MyOrderPageModel::closePayDialog(bool byButton)
{
    // A repeated close returns here, so one opening of the dialog starts at most one query.
    if (!m_confirmDialogOpen)
        return;
    m_confirmDialogOpen = false;
    emit dialogsChanged();
    if (byButton)
        startDetached(queryOrder(), this);
}

// Handles its request errors itself. cancelFlow depends on this, because its cleanup comes after
// the wait for this reload.
QCoro::Task<> MyOrderPageModel::reloadList()
{
    QPointer<MyOrderPageModel> self(this);
    try {
        const QList<MyOrderEntity> list = co_await PlanService().orderList();
        if (self) {
            m_list = list;
            emit changed();
        }
    } catch (const std::exception &e) {
        qCDebug(lcCommerce).noquote() << "order list reload error:" << e.what();
        if (self)
            AppTool::showTopToast(QStringLiteral("[网络错误]订单更新失败"), true);
    }
}

QCoro::Task<> MyOrderPageModel::queryOrder()
{
    QPointer<MyOrderPageModel> self(this);
    qCDebug(lcCommerce).noquote() << "queryOrder" << m_orderNo;
    try {
        const bool paid = co_await queryOrderPaid(m_orderNo);
        if (self) {
            if (paid)
                AppTool::showTopToast(QStringLiteral("支付成功"), false);
            else
                AppTool::showTopToast(QStringLiteral("支付未成功，如有疑问，请联系客服"), true);
        }
    } catch (const std::exception &e) {
        qCDebug(lcCommerce).noquote() << "order query error:" << e.what();
        if (self)
            AppTool::showTopToast(QStringLiteral("[网络错误]订单查询失败"), true);
    }
    // The reload follows a paid, an unpaid and a failed query alike; a destroyed page is what
    // skips it.
    if (!self)
        co_return;
    co_await reloadList();
}
