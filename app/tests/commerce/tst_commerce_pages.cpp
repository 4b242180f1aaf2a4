/*
 * Runs the commerce view models in-process, without QML, against a dev server started once for the
 * whole run. Each test begins with a reset server and a fresh sign-in, drives a page model and
 * compares what a screen would show: texts, lists and dialog flags. Outside effects land in shared
 * recorders, toasts in m_toasts and opened addresses in m_opened, while the server's request log
 * tells what was sent. Faults are injected before the call they should hit. The awaited flows have
 * finished when the checks run; the plain calls return early, so their results are polled with
 * QTRY macros.
 */
#include "account/login_model.h"
#include "account/user_model.h"
#include "backend/http_util.h"
#include "backend/runtime_values.h"
#include "backend/shared_preferences_util.h"
#include "commerce/my_coupon_page.h"
#include "commerce/my_order_page.h"
#include "commerce/plan_page.h"
#include "commerce/plan_service.h"
#include "shell/shared_models.h"
#include "shell/url_launcher.h"

#include "account/account_fixture.h"
#include "account/account_screens_fixture.h"
#include "support/await_task.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QtTest>

using namespace accounttest;

namespace {

// The text of a QR image given as a PNG data address, read by an independent decoder.
QString decodeQr(const QString &dataUrl, const QString &dir)
{
    const QString prefix = QStringLiteral("data:image/png;base64,");
    // Any other kind of source gives "", which then fails the caller's comparison with the
    // expected address.
    if (!dataUrl.startsWith(prefix))
        return {};
    const QImage img = QImage::fromData(QByteArray::fromBase64(dataUrl.mid(prefix.size()).toLatin1()), "PNG");
    const QString file = dir + QStringLiteral("/qr.png");
    if (img.isNull() || !img.save(file))
        return {};
    QProcess z;
    // --raw prints the bare content without the symbol type in front, and -q keeps the statistics
    // out.
    z.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), file});
    z.waitForFinished(30000);
    // The decoder ends its output with a line break, which would spoil an exact comparison.
    return QString::fromUtf8(z.readAllStandardOutput()).trimmed();
}

// A JSON text written with single quotes, which keeps the test bodies readable.
QByteArray jsonBody(const char *text)
{
    // Replaces every single quote, so the text itself cannot contain an apostrophe.
    return QByteArray(text).replace('\'', '"');
}

// An index out of range gives an empty map instead of an assertion. Values read from it are then
// empty too, so compare the list size before expecting an empty value in a row.
QVariantMap rowAt(const QVariantList &rows, int i)
{
    return rows.value(i).toMap();
}

} // namespace

// The plan, order and coupon screens' view models against the real devserver: the first load,
// coupon defaults, a late coupon answer, the checkout with its busy flag and address check, both
// payment dialogs' query, and the order history's cancel and resume.
class TestCommercePages : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    DevServerProcess m_dev;
    // Registered in SharedModels by address, so it has to outlive every page model; as a member it
    // lasts for all tests.
    UserModel m_user;
    // Addresses the models asked to open, in order. The opener set in initTestCase fills it, and
    // no browser starts.
    QStringList m_opened;
    ToastRecorder m_toasts;

    // Waits for the whole load, including the coupons of the preselected plan, so callers can
    // compare at once without polling.
    std::unique_ptr<PlanPageModel> loadedPlanPage()
    {
        auto page = std::make_unique<PlanPageModel>();
        awaitTask(page->load());
        return page;
    }

    // Counts what the server has logged for a path since its last reset or clearRequests(), so the
    // expected numbers include requests made by the page load.
    int requestCount(const QString &path) { return int(m_dev.requests(path).size()); }

private slots:
    void initTestCase()
    {
        // Checked up front, since a missing decoder would otherwise only show up as an empty text
        // in the QR test.
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty(), "zbarimg (zbar-tools) is needed");
        const QString error = startBackend(m_home, m_dev);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        SharedModels::instance().userModel = &m_user;
        // Returning true tells the launcher that the address was opened, so the checkout goes on
        // as it would with a browser.
        UrlLauncher::instance()->setOpener([this](const QUrl &url) {
            m_opened << url.toString();
            return true;
        });
    }

    void init()
    {
        // Orders, faults and request counts of the previous test must be gone before the sign-in,
        // as the tests compare exact numbers.
        m_dev.reset();
        QVERIFY(HttpUtil::isSuccess(awaitTask(LoginModel().signIn(&m_user, kDemoEmail, kDemoPassword))));
        m_opened.clear();
        // Cleared after the sign-in so that nothing it recorded counts towards the test.
        m_toasts.clear();
    }

    // Nothing cached: no methods until the answer; the next page shows the cached ones at once.
    void firstLoadThenCachedMethods()
    {
        // An empty list stands for no cached methods; the load below fills the cache that the
        // second page relies on.
        awaitTask(SharedPreferencesUtil::getInstance().setMap(QStringLiteral("QEL_PAY_LIST"), QVariantList()));
        auto page = loadedPlanPage();
        QCOMPARE(page->plans().size(), 3);
        QCOMPARE(page->methods().size(), 4);
        QCOMPARE(page->busiCode(), QStringLiteral("100200"));
        QVERIFY(rowAt(page->plans(), 0).value(QStringLiteral("selected")).toBool());
        QCOMPARE(rowAt(page->plans(), 1).value(QStringLiteral("perDayLine")).toString(), QStringLiteral("每天仅需0.30美元"));
        // The month plan reaches no coupon's threshold.
        QCOMPARE(page->couponLabel(), QStringLiteral("暂无可用优惠券"));
        QCOMPARE(page->payButtonText(), QStringLiteral("$9.99 立即购买"));

        // Holds only the next catalogue answer for 1500 ms, which leaves a window in which the
        // second page has nothing but the cache.
        m_dev.injectFault({{"path", "/setmeal/list"}, {"mode", "hang"}, {"holdMs", 1500}, {"answerAfterHold", true}, {"times", 1}});
        PlanPageModel second;
        second.start();
        QTRY_COMPARE(second.methods().size(), 4);
        QCOMPARE(second.plans().size(), 0); // still waiting for the catalogue
        // Cached methods are listed without one being chosen; the choice comes with the catalogue
        // answer.
        QCOMPARE(second.busiCode(), QString());
        QTRY_COMPARE_WITH_TIMEOUT(second.plans().size(), 3, 10000);
        QTRY_COMPARE(second.busiCode(), QStringLiteral("100200"));
    }

    void catalogueWithoutPlans()
    {
        // The answer is a success but has no setMealList, and neither method is marked as default.
        // The methods are still taken, the missing plans are reported, and no method ends up
        // chosen.
        m_dev.injectFault(answerFault(QStringLiteral("/setmeal/list"),
                                      jsonBody("{'code':200,'msg':'','success':true,'data':{'paySettingList':[{'id':1,'name':'A','busiCode':'1','isDefault':0},{'id':2,'name':'B','busiCode':'2','isDefault':0}]}}")));
        auto page = loadedPlanPage();
        QCOMPARE(m_toasts.shown(), QStringList{errorToast(QStringLiteral("套餐信息获取失败"))});
        QCOMPARE(page->methods().size(), 2);
        QCOMPARE(page->plans().size(), 0);
        // Refused before anything is sent: the toast is there as soon as the call returns and the
        // server sees no order.
        page->doPay();
        QCOMPARE(m_toasts.shown().last(), errorToast(QStringLiteral("未选择支付方式")));
        QCOMPARE(requestCount(QStringLiteral("/payin/order")), 0);
    }

    void malformedSalePrice()
    {
        // "9.9.9" is text but not a number, so the load fails with the same toast as a catalogue
        // without plans.
        m_dev.injectFault(answerFault(QStringLiteral("/setmeal/list"),
                                      jsonBody("{'code':200,'msg':'','success':true,'data':{'setMealList':[{'id':1,'name':'M','salePrice':'9.9.9','setMealNo':'SM-MONTH'}],'paySettingList':[{'id':1,'name':'A','busiCode':'100200','isDefault':1}]}}")));
        auto page = loadedPlanPage();
        QCOMPARE(m_toasts.shown(), QStringList{errorToast(QStringLiteral("套餐信息获取失败"))});
        // The price on the button stays at zero instead of showing the malformed text.
        QCOMPARE(page->payButtonText(), QStringLiteral("$0.00 立即购买"));
    }

    void planChoiceAndLateCouponAnswer()
    {
        auto page = loadedPlanPage();
        awaitTask(page->selectPlanFlow(2)); // the year plan: its best coupon comes with it
        QCOMPARE(page->couponLabel(), QStringLiteral("$ 10.00"));
        QCOMPARE(page->payButtonText(), QStringLiteral("$79.99 优惠券减$10.00 立即购买"));
        QCOMPARE(page->coupons().size(), 2);

        // The user picks the year plan, whose coupons are slow, then the month plan at once.
        m_dev.injectFault({{"path", "/member-coupon/list/setmeal"}, {"mode", "hang"}, {"holdMs", 1500},
                           {"answerAfterHold", true}, {"times", 1}});
        // Index 1 is the plan whose coupon answer the fault holds back.
        page->selectPlan(1);
        // The third request: one came from the page load and one from choosing plan 2. Waiting for
        // it makes sure the held answer belongs to plan 1 and not to the plan picked next.
        QTRY_COMPARE(requestCount(QStringLiteral("/member-coupon/list/setmeal")), 3);
        page->selectPlan(0);
        // The fault applied once, so this fourth request is answered at once and the older one
        // arrives after it. The late coupons must not replace those of the current plan.
        QTRY_COMPARE(requestCount(QStringLiteral("/member-coupon/list/setmeal")), 4);
        QTest::qWait(2500); // the held answer for the quarter plan has come and gone
        QCOMPARE(page->selection().setmealNo, QStringLiteral("SM-MONTH"));
        QCOMPARE(page->couponLabel(), QStringLiteral("暂无可用优惠券"));
        QCOMPARE(page->payButtonText(), QStringLiteral("$9.99 立即购买"));

        // The sheet: an unusable coupon is refused, a usable one taken.
        awaitTask(page->selectPlanFlow(1));
        QCOMPARE(page->couponLabel(), QStringLiteral("$ 5.00"));
        page->openCouponSheet();
        const QVariantList offered = page->coupons();
        // Found by its flag and not by a fixed position, so the test does not depend on the order
        // in which the sheet lists coupons.
        int unusable = -1;
        for (int i = 0; i < offered.size(); ++i)
            if (!rowAt(offered, i).value(QStringLiteral("usable")).toBool())
                unusable = i;
        QVERIFY(unusable >= 0); // the year coupon needs 50.00
        // A refusal leaves both the sheet and the earlier choice as they were: still open, still
        // "$ 5.00".
        page->chooseCoupon(unusable);
        QCOMPARE(m_toasts.shown().last(), errorToast(QStringLiteral("此套餐不可使用该优惠券")));
        QVERIFY(page->couponSheetOpen());
        QCOMPARE(page->couponLabel(), QStringLiteral("$ 5.00"));
    }

    // Browser payment: busy at once, one order for two presses, the address opened, and "确定"
    // after paying reports success and refreshes the user's record.
    void browserCheckout()
    {
        auto page = loadedPlanPage();
        page->onChange(QStringLiteral("100400"));
        page->doPay();
        // The flag has to be up when doPay() returns, before any answer, because it is what turns
        // away the second press below.
        QVERIFY(page->busy());
        page->doPay(); // a second press while the first order is on its way
        QTRY_VERIFY(!page->busy());
        QCOMPARE(requestCount(QStringLiteral("/payin/order")), 1);
        QVERIFY(page->confirmDialogOpen());
        QVERIFY(!page->qrDialogOpen());
        const QString orderNo = page->orderNo();
        QVERIFY(!orderNo.isEmpty());
        QCOMPARE(m_opened.size(), 1);
        QVERIFY(m_opened.first().endsWith(QStringLiteral("/pay/") + orderNo));
        const auto sent = DevServerProcess::formItems(m_dev.requests(QStringLiteral("/payin/order")).last());
        QCOMPARE(valueOf(sent, QStringLiteral("acqCode")), QStringLiteral("ghivtii"));
        // The month plan reaches no coupon's threshold, so the coupon number goes out empty.
        QCOMPARE(valueOf(sent, QStringLiteral("couponNos")), QString());

        // Closed beside the dialog: no query.
        page->closePayDialog(false);
        // Gives a stray query time to reach the server before the count is compared with zero.
        QTest::qWait(300);
        QCOMPARE(requestCount(QStringLiteral("/order/qrCode/orderInfo")), 0);

        // Again, then "取消" before paying, then paid and "确定".
        page->doPay();
        QTRY_VERIFY(page->confirmDialogOpen());
        // With true the page asks the server about the order; it is unpaid at this point, hence
        // the failure toast.
        page->closePayDialog(true);
        QTRY_COMPARE(m_toasts.shown().last(), errorToast(QStringLiteral("支付未成功，如有疑问，请联系客服")));
        // Paid on the server alone: the page learns of a payment only by asking about its order.
        QVERIFY(m_dev.admin("POST", QStringLiteral("/__admin/orders/") + page->orderNo() + QStringLiteral("/pay"))
                    .value(QStringLiteral("ok")).toBool());
        // Kept for the last check: once a payment is confirmed the user's record has to be fetched
        // again, which shows as a different end time.
        const QString endBefore = m_user.userInfoMap().value(QStringLiteral("setMealExpiredTime")).toString();
        page->doPay();
        QTRY_VERIFY(page->confirmDialogOpen());
        QVERIFY(m_dev.admin("POST", QStringLiteral("/__admin/orders/") + page->orderNo() + QStringLiteral("/pay"))
                    .value(QStringLiteral("ok")).toBool());
        page->closePayDialog(true);
        QTRY_COMPARE(m_toasts.shown().last(), QStringLiteral("支付成功"));
        QTRY_VERIFY(m_user.userInfoMap().value(QStringLiteral("setMealExpiredTime")).toString() != endBefore);
    }

    void qrCheckout_data()
    {
        QTest::addColumn<QString>("busiCode");
        QTest::addColumn<QString>("payText");
        QTest::addColumn<QString>("payImage");
        // The trailing space is part of the expected text.
        QTest::newRow("Alipay") << "100200" << "请使用支付宝app扫码支付 " << "alipay";
        QTest::newRow("WeChat") << "100300" << "请使用微信app扫码支付 " << "wxpay";
    }
    void qrCheckout()
    {
        QFETCH(QString, busiCode);
        auto page = loadedPlanPage();
        page->onChange(busiCode);
        // Awaits the flow itself, so the dialog is already open on the next line and no polling is
        // needed.
        awaitTask(page->doPayFlow());
        QVERIFY(page->qrDialogOpen());
        QTEST(page->qrPayText(), "payText");
        QTEST(page->qrPayImage(), "payImage");
        QCOMPARE(page->qrOrderLine(), QStringLiteral("订单号：") + page->orderNo());
        QVERIFY(page->qrUrl().endsWith(QStringLiteral("/pay/") + page->orderNo()));
        // Compares the decoded picture with the address, so a code that is drawn but unreadable or
        // points elsewhere fails.
        QCOMPARE(decodeQr(page->qrSource(), m_home.path()), page->qrUrl());
        // The address is offered for scanning only and is not opened in a browser as well.
        QVERIFY(m_opened.isEmpty());
        page->closePayDialog(true);
        QTRY_COMPARE(m_toasts.shown().last(), errorToast(QStringLiteral("支付未成功，如有疑问，请联系客服")));
        // Exactly one query per closing; more would mean that the page keeps asking on its own.
        QCOMPARE(requestCount(QStringLiteral("/order/qrCode/orderInfo")), 1);
    }

    void checkoutAnswers_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QString>("toast");
        QTest::addColumn<QString>("opened"); // "" none; else the end of the address
        // A refusal shows the server's own message, whereas the failed status in the next row
        // gives the page's network text.
        QTest::newRow("refused")
            << QJsonObject{{"path", "/payin/order"}, {"mode", "refuse"}, {"code", 500}, {"msg", "库存不足"}}
            << errorToast(QStringLiteral("库存不足")) << "";
        QTest::newRow("failed") << statusFault(QStringLiteral("/payin/order"), 502)
                                << errorToast(QStringLiteral("[网络错误]订单创建失败")) << "";
        // Only a path is given, so the base address has to be put in front. The flag is the string
        // 'true' here and a boolean in the next row; both lead to the browser and the confirmation
        // dialog, not to the QR dialog.
        QTest::newRow("relative address")
            << answerFault(QStringLiteral("/payin/order"), jsonBody("{'code':200,'success':true,'msg':'','data':{'orderNo':'O-R','payUrl':'/pay/O-R','isQRCode':'true'}}"))
            << "" << "/pay/O-R";
        QTest::newRow("QR flag as a boolean")
            << answerFault(QStringLiteral("/payin/order"), jsonBody("{'code':200,'success':true,'msg':'','data':{'orderNo':'O-B','payUrl':'https://pay.test/O-B','isQRCode':true}}"))
            << "" << "https://pay.test/O-B";
        // The address contains "http" but its scheme is javascript, so a check that merely
        // searched for that text would let it through.
        QTest::newRow("address of another kind")
            << answerFault(QStringLiteral("/payin/order"), jsonBody("{'code':200,'success':true,'msg':'','data':{'orderNo':'O-J','payUrl':'javascript:alert(1)//http','isQRCode':'false'}}"))
            << errorToast(QStringLiteral("支付地址无效")) << "";
    }
    void checkoutAnswers()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(QString, toast);
        QFETCH(QString, opened);
        auto page = loadedPlanPage();
        // Drops whatever the page load showed, as the list is compared as a whole below.
        m_toasts.clear();
        m_dev.injectFault(fault);
        awaitTask(page->doPayFlow());
        QVERIFY(!page->busy());
        // An empty column means no toast at all, so it becomes an empty list and not a list with
        // one empty text.
        QCOMPARE(m_toasts.shown(), toast.isEmpty() ? QStringList() : QStringList{toast});
        // The dialog opens exactly when an address was opened; a rejected answer leaves neither
        // behind.
        QCOMPARE(page->confirmDialogOpen(), !opened.isEmpty());
        QVERIFY(!page->qrDialogOpen());
        if (opened.isEmpty()) {
            QVERIFY(m_opened.isEmpty());
        } else {
            QCOMPARE(m_opened.size(), 1);
            QVERIFY2(m_opened.first().endsWith(opened), qPrintable(m_opened.first()));
            // The end of the text alone would also fit a wrong host, so a relative path is checked
            // in full: "/pay/O-R" has to become the base address followed by "/pay/O-R".
            if (opened.startsWith(u'/'))
                QCOMPARE(m_opened.first(), qel::baseUrl() + opened);
        }
    }

    void orderHistory()
    {
        // Relies on the reset in init(): the user has no orders yet, so the page shows its empty
        // text.
        MyOrderPageModel empty;
        awaitTask(empty.load());
        QCOMPARE(empty.message(), QStringLiteral("暂无订单记录"));

        auto plan = loadedPlanPage();
        plan->onChange(QStringLiteral("100500")); // relative page address
        awaitTask(plan->doPayFlow());
        const QString first = plan->orderNo();
        // A second order from the same page with the same plan, so the two differ in their number
        // and their place in the list.
        awaitTask(plan->doPayFlow());
        const QString second = plan->orderNo();

        MyOrderPageModel page;
        awaitTask(page.load());
        QCOMPARE(page.message(), QString());
        QCOMPARE(page.list().size(), 2);
        QCOMPARE(page.list().at(0).orderNo, second); // newest first, as given

        page.copy(1);
        QCOMPARE(QGuiApplication::clipboard()->text(), first);
        QCOMPARE(m_toasts.shown().last(), QStringLiteral("复制成功"));

        // Resume the older one: the dialog, the page on the base address; pay; "确定".
        m_opened.clear();
        // Opens the dialog and the address directly from the loaded row, so both can be checked
        // without waiting.
        page.resume(1);
        QVERIFY(page.confirmDialogOpen());
        QCOMPARE(page.orderNo(), first);
        QCOMPARE(m_opened, QStringList{qel::baseUrl() + QStringLiteral("/pay/") + first});
        QVERIFY(m_dev.admin("POST", QStringLiteral("/__admin/orders/") + first + QStringLiteral("/pay"))
                    .value(QStringLiteral("ok")).toBool());
        page.closePayDialog(true);
        QTRY_COMPARE(m_toasts.shown().last(), QStringLiteral("支付成功"));
        // Polled because the list is reloaded after the success toast. State 3 is a paid order, 1
        // an open one and 4 a cancelled one.
        QTRY_COMPARE(page.list().at(1).state, 3);
        QCOMPARE(rowAt(page.orders(), 1).value(QStringLiteral("showButtons")).toBool(), false);

        // A refused cancel keeps the order and says why; then a real one.
        m_dev.injectFault({{"path", "/order/cancel"}, {"mode", "refuse"}, {"code", 400}, {"msg", "订单处理中"}, {"times", 1}});
        awaitTask(page.cancelFlow(0));
        QCOMPARE(m_toasts.shown().last(), errorToast(QStringLiteral("订单处理中")));
        // Still open, so the order can be cancelled again on the next line, the fault having
        // applied only once.
        QCOMPARE(page.list().at(0).state, 1);
        awaitTask(page.cancelFlow(0));
        QCOMPARE(m_toasts.shown().last(), QStringLiteral("取消支付成功"));
        QCOMPARE(page.list().at(0).state, 4);
        m_dev.injectFault({{"path", "/order/cancel"}, {"mode", "status"}, {"status", 502}, {"times", 1}});
        // The row is already in state 4, yet the flow still sends its request and meets the 502.
        // The check for an open order takes effect in cancel(), as the last press further down
        // shows.
        awaitTask(page.cancelFlow(0));
        QCOMPARE(m_toasts.shown().last(), errorToast(QStringLiteral("[网络错误]取消支付失败")));

        // A cancel that went through is reported as one even when the reload after it fails.
        awaitTask(plan->doPayFlow());
        const QString third = plan->orderNo();
        awaitTask(page.load());
        QCOMPARE(page.list().at(0).orderNo, third);
        // Hits only the reload that follows the cancel, since the cancel itself uses another path.
        m_dev.injectFault({{"path", "/order/page"}, {"mode", "status"}, {"status", 502}, {"times", 1}});
        m_toasts.clear();
        awaitTask(page.cancelFlow(0));
        // The full list is compared to fix the order too: success first, then the failed update,
        // with no message claiming that the cancel failed.
        QCOMPARE(m_toasts.shown(), (QStringList{QStringLiteral("取消支付成功"),
                                                errorToast(QStringLiteral("[网络错误]订单更新失败"))}));
        // A fresh load proves that the server did cancel the order although the page could not
        // show it.
        awaitTask(page.load());
        QCOMPARE(page.list().at(0).orderNo, third);
        QCOMPARE(page.list().at(0).state, 4);

        // A second press while the cancel is on its way sends nothing more.
        awaitTask(plan->doPayFlow());
        awaitTask(page.load());
        QCOMPARE(page.list().at(0).state, 1);
        // Keeps the first cancel under way for a second, so that the second press falls into that
        // time.
        m_dev.injectFault({{"path", "/order/cancel"}, {"mode", "hang"}, {"holdMs", 1000}, {"answerAfterHold", true}, {"times", 1}});
        // Earlier cancels are in the log as well; without clearing it the single request expected
        // below could not be counted.
        m_dev.clearRequests();
        m_toasts.clear();
        page.cancel(0);
        page.cancel(0);
        QTRY_COMPARE_WITH_TIMEOUT(page.list().at(0).state, 4, 10000);
        page.cancel(0); // no longer open: nothing
        QTest::qWait(300);
        QCOMPARE(m_dev.requests(QStringLiteral("/order/cancel")).size(), 1);
        QCOMPARE(m_toasts.shown(), QStringList{QStringLiteral("取消支付成功")});

        // A null payment time does not hide the list; a null amount does.
        m_dev.injectFault(answerFault(QStringLiteral("/order/page"),
                                      jsonBody("{'code':200,'success':true,'msg':'','data':{'records':[{'orderNo':'N1','setMealName':'<i>x</i>','setMealNo':'S','orderAmount':'1.00','payUrl':null,'state':2,'createTime':'t','payTime':null,'currencySymbol':null}]}}")));
        MyOrderPageModel nulls;
        awaitTask(nulls.load());
        QCOMPARE(nulls.list().size(), 1);
        // With no currency symbol the amount stands alone instead of the row being dropped.
        QCOMPARE(rowAt(nulls.orders(), 0).value(QStringLiteral("amountText")).toString(), QStringLiteral("1.00"));
        m_opened.clear();
        nulls.resume(0); // no address: nothing
        QVERIFY(!nulls.confirmDialogOpen());
        QVERIFY(m_opened.isEmpty());
        // The previous canned answer covers the same path, so it is removed before the next one is
        // set.
        m_dev.clearFaults();
        m_dev.injectFault(answerFault(QStringLiteral("/order/page"),
                                      jsonBody("{'code':200,'success':true,'msg':'','data':{'records':[{'orderNo':'N1','setMealName':'x','setMealNo':'S','orderAmount':null,'state':2}]}}")));
        MyOrderPageModel broken;
        awaitTask(broken.load());
        QCOMPARE(m_toasts.shown().last(), errorToast(QStringLiteral("[网络错误]订单列表查询失败")));
        QCOMPARE(broken.list().size(), 0);
        // The empty-history text must not appear after a failed load, as it would tell the user
        // that there are no orders.
        QCOMPARE(broken.message(), QString());
    }

    void couponList()
    {
        MyCouponPageModel page;
        awaitTask(page.load());
        const QVariantList rows = page.coupons();
        // Checked before the rows are read, because the empty badge expected below would also come
        // out of a row that does not exist.
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rowAt(rows, 0).value(QStringLiteral("amountText")).toString(), QStringLiteral("$5.00"));
        QCOMPARE(rowAt(rows, 0).value(QStringLiteral("thresholdLine")).toString(), QStringLiteral("满20.00美元可用"));
        QVERIFY(rowAt(rows, 0).value(QStringLiteral("endLine")).toString().endsWith(QStringLiteral(" 到期")));
        QCOMPARE(rowAt(rows, 0).value(QStringLiteral("badge")).toString(), QString());
        QCOMPARE(rowAt(rows, 2).value(QStringLiteral("badge")).toString(), QStringLiteral("coupon_guoqi"));

        // A null list and an empty one are both valid answers meaning no coupons, so they lead to
        // the same text.
        for (const QByteArray &body : {jsonBody("{'code':200,'success':true,'msg':'','data':null}"),
                                 jsonBody("{'code':200,'success':true,'msg':'','data':[]}")}) {
            m_dev.clearFaults();
            m_dev.injectFault(answerFault(QStringLiteral("/member-coupon/list"), body));
            MyCouponPageModel none;
            awaitTask(none.load());
            QCOMPARE(none.message(), QStringLiteral("暂无优惠券"));
        }
        m_dev.clearFaults();
        m_dev.injectFault(statusFault(QStringLiteral("/member-coupon/list"), 503));
        MyCouponPageModel failed;
        awaitTask(failed.load());
        QCOMPARE(m_toasts.shown().last(), errorToast(QStringLiteral("[网络错误]优惠券获取失败")));
        // As with the orders, a failed load gives only the toast and does not claim that the list
        // is empty.
        QCOMPARE(failed.message(), QString());
    }
};

QTEST_MAIN(TestCommercePages)
#include "tst_commerce_pages.moc"
