/*
 * Drives a purchase: it loads plans and payment methods, keeps the chosen plan, method and coupon
 * in m_sel, places the order and later asks whether it was paid. load selects the first plan and
 * then queries its coupons, and each later plan selection repeats that query. The answer to an
 * order opens either the QR dialog or the confirmation dialog, and closing one by a button leads
 * to queryOrder. The coroutines hold a QPointer to the page and test it after their waits, because
 * the page can be destroyed meanwhile.
 */
#include "plan_page.h"

#include "account/user_center.h"
#include "backend/logging.h"
#include "backend/record_reader.h"
#include "backend/runtime_values.h"
#include "commerce/money.h"
#include "commerce/order_query.h"
#include "commerce/plan_service.h"
#include "commerce/qr_code.h"
#include "shell/app_tool.h"
#include "shell/loading_view.h"
#include "shell/shared_models.h"
#include "shell/url_launcher.h"

#include <QBuffer>
#include <QPointer>

namespace {

// Nobody receives the result of a task started here, so each flow has to catch and show its own
// errors.
template<typename Owner>
void startDetached(QCoro::Task<> &&task, Owner *owner)
{
    QCoro::connect(std::move(task), owner, [] {});
}

void toastError(const QString &text)
{
    AppTool::showTopToast(text, true);
}

// Puts the image into the URL itself, so it can be shown without a file. The buffer writes into
// png, which is declared first and therefore outlives it.
QString pngDataUrl(const QImage &image)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

} // namespace

PlanPageModel::PlanPageModel(QObject *parent) : QObject(parent) {}

// A code other than "100200", the empty one included, gets the WeChat text. payImageFor splits the
// codes the same way, and the two must stay in step or text and picture would disagree.
QString PlanPageModel::payTextFor(const QString &busiCode)
{
    return busiCode == QLatin1String("100200") ? QStringLiteral("请使用支付宝app扫码支付 ")
                                               : QStringLiteral("请使用微信app扫码支付 ");
}

QString PlanPageModel::payImageFor(const QString &busiCode)
{
    return busiCode == QLatin1String("100200") ? QStringLiteral("alipay") : QStringLiteral("wxpay");
}

QVariantList PlanPageModel::plans() const
{
    QVariantList out;
    for (const PlanEntity &p : m_sel.plans) {
        // Stays empty when the plan has no monthly price or the price cannot be calculated with.
        QString perDay;
        if (p.monAvgPrice) {
            try {
                perDay = QStringLiteral("每天仅需") + Money::perDay(*p.monAvgPrice) + QStringLiteral("美元");
            } catch (const MoneyError &e) {
                // A malformed monthly price loses its line, not the card.
                qCDebug(lcCommerce) << "per-day price:" << e.what();
            }
        }
        out.append(QVariantMap{
            {QStringLiteral("name"), p.name},
            {QStringLiteral("perDayLine"), perDay},
            {QStringLiteral("priceText"), QStringLiteral("$") + p.price.value_or(QString())},
            {QStringLiteral("salePriceText"), QStringLiteral("$") + p.salePrice.value_or(QString())},
            {QStringLiteral("selected"), p.setMealNo.value_or(QString()) == m_sel.setmealNo},
        });
    }
    return out;
}

QVariantList PlanPageModel::methods() const
{
    QVariantList out;
    for (const PayEntity &m : m_sel.methods) {
        const QString code = m.busiCode.value_or(QString());
        // "isDefault" comes from the record and "checked" from the current selection, so they part
        // once the user picks another method.
        out.append(QVariantMap{
            {QStringLiteral("name"), m.name},
            {QStringLiteral("iconUrl"), m.iconUrl.value_or(QString())},
            {QStringLiteral("busiCode"), code},
            {QStringLiteral("isDefault"), m.isDefault == 1},
            {QStringLiteral("checked"), code == m_sel.busiCode},
        });
    }
    return out;
}

// Unusable coupons are listed too, with "usable" false; chooseCoupon is what refuses them. Amount
// "5" and threshold "20" read "$5" and "满20美元可用".
QVariantList PlanPageModel::coupons() const
{
    QVariantList out;
    for (const CouponEntity &c : m_sel.coupons) {
        out.append(QVariantMap{
            {QStringLiteral("amountText"), QStringLiteral("$") + c.amount.value_or(QString())},
            {QStringLiteral("thresholdLine"), QStringLiteral("满") + c.thresholdAmount + QStringLiteral("美元可用")},
            {QStringLiteral("couponName"), c.couponName},
            {QStringLiteral("endLine"), c.endTime.value_or(QString()) + QStringLiteral("到期")},
            {QStringLiteral("usable"), c.usable == 1},
            {QStringLiteral("selected"), c.memberCouponNo.value_or(QString()) == m_sel.couponNos},
        });
    }
    return out;
}

void PlanPageModel::start()
{
    if (!m_firstLoad)
        return;
    startDetached(load(), this);
}

QCoro::Task<> PlanPageModel::load()
{
    QPointer<PlanPageModel> self(this);
    m_firstLoad = false;
    LoadingView::singleton()->show();
    try {
        // The cached methods fill the page while the catalogue request runs, and the catalogue's
        // own list then replaces them.
        const QList<PayEntity> cached = co_await cachedPayList();
        // Evaluates the dismiss() call and ends the coroutine, so leaving early does not keep the
        // shared loading view up.
        if (!self)
            co_return LoadingView::singleton()->dismiss();
        m_sel.methods = cached;
        emit changed();

        const PlanCatalogue catalogue = co_await PlanService().plan();
        if (!self)
            co_return LoadingView::singleton()->dismiss();
        m_sel.methods = catalogue.pay;
        // Plans are taken over when at least one payment method came with them. Otherwise the
        // earlier plans stay, and a page that had none ends in the error below.
        if (!catalogue.pay.isEmpty())
            m_sel.plans = catalogue.meal;
        // Stored before the plans are checked, so the new methods are kept even when no plan can
        // be selected.
        co_await storePayList(m_sel.methods);
        if (!self)
            co_return LoadingView::singleton()->dismiss();
        if (m_sel.plans.isEmpty()) {
            emit changed();
            throw RecordError("no plan to select");
        }
        try {
            m_sel.selectPlan(m_sel.plans.first());
        } catch (...) {
            // The lists have already been replaced, so the view is told before the error travels
            // on to the outer handler and its toast.
            emit changed();
            throw;
        }
        m_sel.preselectMethod();
        emit changed();
        // Catches its own request errors, so a failed coupon query shows its own toast and leaves
        // the loaded plans in place.
        co_await queryCouponList();
    } catch (const std::exception &e) {
        qCDebug(lcCommerce).noquote() << "套餐信息获取失败" << e.what();
        if (self)
            toastError(QStringLiteral("套餐信息获取失败"));
    }
    LoadingView::singleton()->dismiss();
}

QCoro::Task<> PlanPageModel::queryCouponList()
{
    QPointer<PlanPageModel> self(this);
    // The user may select another plan during the wait, so the answer is matched against the plan
    // it was asked for. If the first plan's answer arrives after the second was selected, it is
    // dropped and the second plan's own query fills the list.
    const QString forPlan = m_sel.setmealNo;
    // Done before the request and not on its answer, so the earlier coupon choice does not survive
    // a failed query.
    m_sel.clearCoupon();
    emit changed();
    try {
        HttpParams params;
        params.set(QStringLiteral("operType"), QStringLiteral("2"));
        params.set(QStringLiteral("setmealNo"), forPlan);
        const QVariantMap answer = co_await PlanService().couponList(params);
        if (!self)
            co_return;
        if (!m_sel.applyCouponAnswer(forPlan, answer))
            qCDebug(lcCommerce).noquote() << "coupon answer for a plan no longer selected dropped";
        emit changed();
    } catch (const std::exception &e) {
        qCDebug(lcCommerce).noquote() << "coupon query error:" << e.what();
        if (self)
            toastError(QStringLiteral("[网络错误]更新失败"));
    }
}

void PlanPageModel::selectPlan(int index)
{
    // selectPlanFlow reads plans.at(index) without a check of its own and relies on this one. The
    // task runs at once up to its first wait, so the index is still valid there.
    if (index < 0 || index >= m_sel.plans.size())
        return;
    startDetached(selectPlanFlow(index), this);
}

QCoro::Task<> PlanPageModel::selectPlanFlow(int index)
{
    QPointer<PlanPageModel> self(this);
    LoadingView::singleton()->show();
    try {
        try {
            m_sel.selectPlan(m_sel.plans.at(index));
        } catch (...) {
            // Publishes whatever the failed selection left in m_sel before the outer handler shows
            // the toast.
            emit changed();
            throw;
        }
        emit changed();
        co_await queryCouponList();
    } catch (const std::exception &e) {
        qCDebug(lcCommerce).noquote() << "plan selection error:" << e.what();
        if (self)
            toastError(QStringLiteral("[网络错误]优惠券获取失败"));
    }
    LoadingView::singleton()->dismiss();
}

void PlanPageModel::onChange(const QString &code)
{
    m_sel.busiCode = code;
    emit changed();
}

void PlanPageModel::openCouponSheet()
{
    m_couponSheetOpen = true;
    emit dialogsChanged();
}

void PlanPageModel::closeCouponSheet()
{
    m_couponSheetOpen = false;
    emit dialogsChanged();
}

void PlanPageModel::chooseCoupon(int index)
{
    if (index < 0 || index >= m_sel.coupons.size())
        return;
    // The sheet stays open after a refusal, so another coupon can be picked.
    if (m_sel.coupons.at(index).usable != 1) {
        toastError(QStringLiteral("此套餐不可使用该优惠券"));
        return;
    }
    try {
        m_sel.chooseCoupon(index);
    } catch (const MoneyError &e) {
        // A coupon whose amount cannot be calculated with is treated like an unusable one, and the
        // sheet stays open.
        qCDebug(lcCommerce).noquote() << "coupon amount:" << e.what();
        toastError(QStringLiteral("此套餐不可使用该优惠券"));
        return;
    }
    emit changed();
    closeCouponSheet();
}

void PlanPageModel::setBusy(bool busy)
{
    m_busy = busy;
    emit changed();
}

void PlanPageModel::doPay()
{
    if (m_busy)
        return;
    if (m_sel.busiCode.isEmpty()) {
        toastError(QStringLiteral("未选择支付方式"));
        return;
    }
    // Busy from here, before anything is waited for, so a second press starts nothing.
    setBusy(true);
    startDetached(doPayFlow(), this);
}

QCoro::Task<> PlanPageModel::doPayFlow()
{
    QPointer<PlanPageModel> self(this);
    // doPay has already set the flag; this covers a caller that awaits the flow directly and
    // avoids a second changed() otherwise.
    if (!m_busy)
        setBusy(true);
    LoadingView::singleton()->show();
    try {
        co_await UserCenterModel::bringTunnelDown(SharedModels::instance().appModel);
        if (!self)
            co_return LoadingView::singleton()->dismiss();
        // The parameters are read after the tunnel wait, so the order takes the selection as it
        // stands now, not as it stood when the button was pressed.
        const QVariantMap answer = co_await PlanService().buy(m_sel.orderParams());
        if (!self)
            co_return LoadingView::singleton()->dismiss();
        if (!HttpUtil::isSuccess(answer)) {
            toastError(answer.value(QStringLiteral("msg")).toString());
        } else {
            const QVariantMap data = answer.value(QStringLiteral("data")).toMap();
            const QVariant orderNo = data.value(QStringLiteral("orderNo"));
            // Without an order number queryOrder would have nothing to ask about, so the flow
            // stops before a dialog opens. A number that is not a string is rejected too.
            if (orderNo.typeId() != QMetaType::QString)
                throw RecordError("the order answer carries no order number");
            m_sel.orderNo = orderNo.toString();
            emit changed();
            const PayTarget target = PayTarget::of(data.value(QStringLiteral("payUrl")),
                                                   data.value(QStringLiteral("isQRCode")), qel::baseUrl());
            if (target.kind == PayTarget::Refused) {
                qCWarning(lcCommerce) << "refused a payment address that is neither http(s) nor a path";
                toastError(QStringLiteral("支付地址无效"));
            } else if (target.kind == PayTarget::QrCode) {
                const QrCode code = QrCode::encode(target.url.toUtf8());
                // The throw leads to the error toast below instead of a dialog without a picture.
                if (code.isNull())
                    throw std::runtime_error("the payment address does not fit a QR code");
                m_qrSource = pngDataUrl(code.image(8));
                // The dialog gets its own copies, so a payment method chosen later does not change
                // the text or picture of a code already shown.
                m_qrUrl = target.url;
                m_qrOrderNo = m_sel.orderNo;
                m_qrPayText = payTextFor(m_sel.busiCode);
                m_qrPayImage = payImageFor(m_sel.busiCode);
                m_qrDialogOpen = true;
                // Both flags are set before the one signal, so the view does not see two dialogs
                // open at once.
                m_confirmDialogOpen = false;
                emit dialogsChanged();
            } else {
                // The dialog opens before the browser is called, so it is already waiting when the
                // user comes back.
                m_confirmDialogOpen = true;
                m_qrDialogOpen = false;
                emit dialogsChanged();
                UrlLauncher::instance()->openExternal(target.url);
            }
        }
    } catch (const std::exception &e) {
        qCDebug(lcCommerce).noquote() << "order error:" << e.what();
        if (self)
            toastError(QStringLiteral("[网络错误]订单创建失败"));
    }
    LoadingView::singleton()->dismiss();
    // Success, refusal and error all pass here while the page exists; if the flag stayed set,
    // doPay would ignore every further press.
    if (self)
        setBusy(false);
}

void PlanPageModel::closePayDialog(bool byButton)
{
    // One opening leads to at most one query, since a second close finds both flags cleared.
    if (!m_confirmDialogOpen && !m_qrDialogOpen)
        return;
    m_confirmDialogOpen = false;
    m_qrDialogOpen = false;
    emit dialogsChanged();
    if (byButton)
        startDetached(queryOrder(), this);
}

QCoro::Task<> PlanPageModel::queryOrder()
{
    QPointer<PlanPageModel> self(this);
    // The coupons are refreshed whatever the payment's outcome. A failure there is handled inside,
    // so the order is still asked about.
    co_await queryCouponList();
    if (!self)
        co_return;
    try {
        const bool paid = co_await queryOrderPaid(m_sel.orderNo);
        if (!self)
            co_return;
        if (paid)
            AppTool::showTopToast(QStringLiteral("支付成功"), false);
        else
            toastError(QStringLiteral("支付未成功，如有疑问，请联系客服"));
    } catch (const std::exception &e) {
        qCDebug(lcCommerce).noquote() << "order query error:" << e.what();
        // A failed query gets its own text, because it does not tell whether the payment went
        // through.
        if (self)
            toastError(QStringLiteral("[网络错误]订单查询失败"));
    }
}
