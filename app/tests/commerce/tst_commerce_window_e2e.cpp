/*
 * Starts the application's QML window against a local service stack and plays a user who buys,
 * resumes and cancels plans. Items are looked up by object name with item(), clicked through
 * clickWhenShown(), and the outcome is read from the screen, the toasts and PlanService. Addresses
 * the app wants to open are collected in m_opened, and the tests post to them in place of the
 * payer. The slots run in declaration order and build on each other: the home dialogs have to be
 * dismissed first, and the history test needs exactly the two orders the purchase tests leave
 * behind.
 */
#include "account/user_model.h"
#include "backend/app_settings.h"
#include "backend/shared_preferences_util.h"
#include "commerce/plan_service.h"
#include "shell/app_startup.h"
#include "shell/my_app.h"
#include "shell/navigator_util.h"
#include "shell/shared_models.h"
#include "shell/url_launcher.h"

#include "e2e/stack_session.h"
#include "screens/home_fixture.h"
#include "support/await_task.h"
#include "support/device_binding.h"

#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

// Pulls the statically linked QML plugin into this executable. Without the reference the linker
// may drop it, and the engine would not find the module's types.
Q_IMPORT_QML_PLUGIN(QelPlugin)

namespace {

// A missing item reads as an empty string, so a comparison against expected text fails with a
// message instead of crashing on null.
QString textOf(QQuickItem *item)
{
    return item ? item->property("text").toString() : QString();
}

// isVisible() already accounts for hidden parents, but opacity is the item's own value only.
// Requiring exactly 1.0 makes an item that is still fading in or out count as not shown.
bool shown(QQuickItem *item)
{
    return item && item->isVisible() && item->opacity() == 1.0;
}

} // namespace

// The commerce screens in the qel window against the local stack, driven by clicks: a plan
// bought by browser payment and by QR code, an open order cancelled, one resumed and paid, and
// a refused cancel.
class TestCommerceWindowE2e : public QObject
{
    Q_OBJECT

    LocalStack m_stack;
    // Owns the root window that m_window points to. It is declared after m_stack, so it is
    // destroyed first and the UI is gone before the stack is.
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow *m_window = nullptr;
    // Filled by the opener installed in initTestCase(). A test clears it before pressing a pay
    // button, so that first() and the size refer to that press alone.
    QStringList m_opened;

    // Prefers a visible match, because the same object name can occur on several pages of the
    // window. The result may also be a hidden item, so a non-null return does not mean that the
    // user can see it; use shown() for that.
    QQuickItem *item(const QString &name) const
    {
        QQuickItem *any = nullptr;
        std::function<QQuickItem *(QQuickItem *)> find = [&](QQuickItem *i) -> QQuickItem * {
            if (i->objectName() == name) {
                if (i->isVisible())
                    return i;
                // Remembers the first hidden match as a fallback, used only when the walk ends
                // without a visible one.
                if (!any)
                    any = i;
            }
            // Children of a hidden item cannot be visible either, so the whole branch is skipped.
            // Names inside such a branch are left to findItemNamed() at the end.
            if (!i->isVisible())
                return nullptr;
            for (QQuickItem *child : i->childItems())
                if (QQuickItem *found = find(child))
                    return found;
            return nullptr;
        };
        QQuickItem *found = find(m_window->contentItem());
        return found ? found : (any ? any : findItemNamed(m_window->contentItem(), name));
    }

    bool clickWhenShown(const QString &name, int timeoutMs = 10000)
    {
        QQuickItem *it = nullptr;
        QElapsedTimer t;
        t.start();
        // The overlay is tested for absence, not for visibility: item() also returns hidden items,
        // so a hidden overlay that the walk reaches still holds the click back. The item is looked
        // up again on each pass, since pages come and go while waiting.
        while (!(shown(it = item(name)) && it->isEnabled() && !item(QStringLiteral("loadingOverlay")))) {
            if (t.elapsed() > timeoutMs) {
                qWarning() << "never shown:" << name;
                return false;
            }
            // qWait() keeps the event loop running, which lets loading and animations progress
            // between two looks.
            QTest::qWait(50);
        }
        QTest::qWait(350); // push and popup transitions
        clickItem(it);
        return true;
    }

    // The QR image as drawn in the window, read by an independent decoder.
    QString decodeShownQr(QQuickItem *code)
    {
        const QImage frame = m_window->grabWindow();
        // The scene rectangle is in logical units while the grabbed frame is in device pixels,
        // hence the scaling by the pixel ratio. At a ratio of 2, a 200 by 200 code at (100, 50) is
        // cut out as 400 by 400 pixels from (200, 100).
        const QRectF r = code->mapRectToScene(QRectF(0, 0, code->width(), code->height()));
        const qreal dpr = frame.devicePixelRatio();
        const QImage crop = frame.copy(QRectF(r.topLeft() * dpr, r.size() * dpr).toRect());
        const QString file = m_stack.dir() + QStringLiteral("/window-qr.png");
        crop.save(file);
        QProcess z;
        z.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), file});
        z.waitForFinished(30000);
        // The decoder ends its output with a newline, which trimmed() removes. If it finds no code
        // the result is empty, and the caller's check of the address fails.
        return QString::fromUtf8(z.readAllStandardOutput()).trimmed();
    }

    void goHome()
    {
        // Presses back at most four times, so a page that refuses to close ends in the failed
        // check below and not in an endless loop. The waits around each click let the page
        // transition finish before the button is looked up again.
        for (int i = 0; i < 4 && item(QStringLiteral("backButton")) && shown(item(QStringLiteral("backButton"))); ++i) {
            QTest::qWait(350);
            clickItem(item(QStringLiteral("backButton")));
            QTest::qWait(400);
        }
        QTRY_VERIFY(shown(item(QStringLiteral("homeArea"))));
    }

    // Read from the shared user record, not from the screen. A record without this key gives an
    // empty string, which is why callers also check for emptiness.
    QString planEnd() const
    {
        return SharedModels::instance().userModel->userInfoMap().value(QStringLiteral("setMealExpiredTime")).toString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty(), "zbarimg (zbar-tools) is needed");
        quick_probe::installWarningCollector();
        QString error;
        QVERIFY2(stack_session::begin(m_stack, false, &error), qPrintable(error));
        QVERIFY2(stack_session::signIn(&error), qPrintable(error));
        awaitTask(SharedPreferencesUtil::getInstance().setBool(QStringLiteral("QEL_PRIVATE_STATE"), true));
        // Has to be set before startUi(), because the first home load is what brings up the notice
        // and the coupon offer that homeDialogsOnce() expects.
        QVERIFY(stack_session::setHomeDialogs(m_stack, true));
        // Installed before the UI starts, so that no press can launch an actual browser. Returning
        // true tells the caller that the address was opened.
        UrlLauncher::instance()->setOpener([this](const QUrl &url) {
            m_opened << url.toString();
            return true;
        });
        m_engine = std::make_unique<QQmlApplicationEngine>();
        QVERIFY(startUi(*m_engine));
        m_window = qobject_cast<QQuickWindow *>(m_engine->rootObjects().first());
        QVERIFY(m_window);
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        QTRY_VERIFY_WITH_TIMEOUT(shown(item(QStringLiteral("homeArea"))), 20000);
    }

    // The first home load: the service's notice, then (not before) the offered coupons.
    void homeDialogsOnce()
    {
        QTRY_VERIFY_WITH_TIMEOUT(shown(item(QStringLiteral("noticeDialogOk"))), 20000);
        QCOMPARE(textOf(item(QStringLiteral("noticeDialogTitle"))), QStringLiteral("欢迎使用 Qel"));
        QCOMPARE(textOf(item(QStringLiteral("noticeDialogText"))), QStringLiteral("本地服务替身的公告。"));
        QTest::qWait(500); // the offer has answered by now, and waits
        QVERIFY(!shown(item(QStringLiteral("offerClaim"))));
        QVERIFY(clickWhenShown(QStringLiteral("noticeDialogOk")));
        QTRY_VERIFY_WITH_TIMEOUT(shown(item(QStringLiteral("offerClaim"))), 5000);
        QTRY_VERIFY(!shown(item(QStringLiteral("noticeDialogOk"))));
        QVERIFY(shown(item(QStringLiteral("offerTile0"))));
        QVERIFY(shown(item(QStringLiteral("offerTile1"))));
        QVERIFY(clickWhenShown(QStringLiteral("offerClaim")));
        QTRY_VERIFY(!shown(item(QStringLiteral("offerClaim"))));
    }

    // Qt Test calls this after the last test slot, wherever it is declared. Only warnings that
    // mention a commerce path fail the run; those from other screens are ignored.
    void cleanupTestCase()
    {
        quick_probe::removeWarningCollector();
        const QStringList ours = quick_probe::warnings().filter(QRegularExpression(QStringLiteral("/commerce/")));
        QVERIFY2(ours.isEmpty(), qPrintable(ours.join(QLatin1Char('\n'))));
        stack_session::setFault(m_stack, {});
        MyApp::instance()->setQuitOnExit(false);
        awaitTask(MyApp::instance()->exitSequence());
    }

    // The year plan by card: the page opens in the browser, is paid there, and "确定" reports
    // success; the user centre shows the new plan end.
    void buyByBrowser()
    {
        // Kept for the comparison after payment, where a different and non-empty end date proves
        // that the user record was refreshed.
        const QString endBefore = planEnd();
        QVERIFY(clickWhenShown(QStringLiteral("vipButton")));
        QVERIFY(clickWhenShown(QStringLiteral("planCard2")));
        QTRY_COMPARE_WITH_TIMEOUT(textOf(item(QStringLiteral("couponLabel"))), QStringLiteral("$ 10.00"), 10000);
        QTRY_COMPARE(textOf(item(QStringLiteral("payButton"))), QStringLiteral("$79.99 优惠券减$10.00 立即购买"));
        QVERIFY(clickWhenShown(QStringLiteral("payMethod2")));
        m_opened.clear();
        QVERIFY(clickWhenShown(QStringLiteral("payButton")));
        QTRY_VERIFY_WITH_TIMEOUT(shown(item(QStringLiteral("payConfirmDialogOk"))), 10000);
        QCOMPARE(textOf(item(QStringLiteral("payConfirmDialogTitle"))), QStringLiteral("是否支付成功"));
        // One press must open one page; a second entry would mean the payment was started twice.
        QCOMPARE(m_opened.size(), 1);

        // The payment page's own form, as the browser would post it.
        QVERIFY(postToDevServer(m_opened.first(), AppSettings::instance().extraCaFile,
                                "application/x-www-form-urlencoded", QByteArray()).has_value());
        // Pressed only after the form has been posted, because the success toast expected next
        // depends on the order being paid by then.
        QVERIFY(clickWhenShown(QStringLiteral("payConfirmDialogOk")));
        QTRY_VERIFY_WITH_TIMEOUT(toastTexts().contains(QStringLiteral("支付成功")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(planEnd() != endBefore && !planEnd().isEmpty(), 10000);

        goHome();
        QVERIFY(clickWhenShown(QStringLiteral("mineButton")));
        // Both sides are evaluated again on every try, so the line may settle after the page has
        // appeared.
        QTRY_COMPARE_WITH_TIMEOUT(textOf(item(QStringLiteral("memberLine"))), QStringLiteral("会员到期：") + planEnd(), 10000);
        goHome();
    }

    // The month plan by Alipay, ordered from the keyboard: the QR code on screen reads back as
    // the order's address; "取消" queries once and reports the order unpaid.
    void buyByQrCode()
    {
        NavigatorUtil::instance()->goPlan();
        QVERIFY(clickWhenShown(QStringLiteral("planCard0")));
        QVERIFY(clickWhenShown(QStringLiteral("payMethod0")));
        // Enter twice on the pay button: one order (the history below holds two, not three).
        QTest::qWait(300);
        // Key events go to the item with active focus, so without this the two Return presses
        // would not reach the pay button.
        item(QStringLiteral("payButton"))->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(m_window, Qt::Key_Return);
        QTest::keyClick(m_window, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(shown(item(QStringLiteral("qrPayDialogCode"))), 10000);
        // Lets the dialog finish its transition, since decodeShownQr() grabs the window as it
        // looks at that moment.
        QTest::qWait(400);
        QCOMPARE(textOf(item(QStringLiteral("qrPayDialogAppText"))), QStringLiteral("请使用支付宝app扫码支付 "));
        const QString orderLine = textOf(item(QStringLiteral("qrPayDialogOrder")));
        QVERIFY(orderLine.startsWith(QStringLiteral("订单号：")));
        // The prefix is four characters long, counting the full-width colon, so what remains is
        // the bare order number.
        const QString orderNo = orderLine.mid(4);
        const QString decoded = decodeShownQr(item(QStringLiteral("qrPayDialogCode")));
        QVERIFY2(decoded.startsWith(QStringLiteral("https://")) && decoded.endsWith(QStringLiteral("/pay/") + orderNo),
                 qPrintable(decoded));
        // Nothing was posted to the pay address, so the order stays open. ordersResumeAndCancel()
        // relies on finding it.
        QVERIFY(clickWhenShown(QStringLiteral("qrPayDialogCancel")));
        QTRY_VERIFY_WITH_TIMEOUT(toastTexts().contains(QStringLiteral("支付未成功，如有疑问，请联系客服")), 10000);
        goHome();
    }

    // The history: the open order from the QR test is resumed and paid; a new one cancelled;
    // a refused cancel keeps its order and shows the refusal.
    void ordersResumeAndCancel()
    {
        const QList<MyOrderEntity> before = awaitTask(PlanService().orderList());
        // One order from the browser purchase and one from the QR purchase. A second order from
        // the double Return would make it three.
        QCOMPARE(before.size(), 2);
        // The newest order comes first: index 0 is the unpaid QR order and index 1 the paid one.
        // The numbers at the end of the card and button names follow the same order.
        QCOMPARE(before.at(0).state, 1);
        NavigatorUtil::instance()->goMyOrder();
        QTRY_VERIFY_WITH_TIMEOUT(shown(item(QStringLiteral("orderCard1"))), 10000);
        QVERIFY(shown(item(QStringLiteral("payLine1")))); // paid: its time, no buttons
        QVERIFY(!shown(item(QStringLiteral("resumeOrder1"))));

        // Drops the address left by buyByBrowser(), so that first() below is the resumed order's.
        m_opened.clear();
        QVERIFY(clickWhenShown(QStringLiteral("resumeOrder0")));
        QTRY_VERIFY(shown(item(QStringLiteral("payConfirmDialogOk"))));
        QCOMPARE(m_opened.size(), 1);
        QVERIFY(m_opened.first().endsWith(QStringLiteral("/pay/") + before.at(0).orderNo));
        QVERIFY(postToDevServer(m_opened.first(), AppSettings::instance().extraCaFile,
                                "application/x-www-form-urlencoded", QByteArray()).has_value());
        QVERIFY(clickWhenShown(QStringLiteral("payConfirmDialogOk")));
        QTRY_VERIFY_WITH_TIMEOUT(toastTexts().contains(QStringLiteral("支付成功")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!shown(item(QStringLiteral("resumeOrder0"))), 10000);
        goHome();

        // A fresh open order, a refused cancel, then a real one.
        HttpParams order;
        order.set(QStringLiteral("busiCode"), QStringLiteral("100400"));
        order.set(QStringLiteral("setmealNo"), QStringLiteral("SM-MONTH"));
        order.set(QStringLiteral("couponNos"), QString());
        order.set(QStringLiteral("acqCode"), QStringLiteral("ghivtii"));
        // Ordered through the service directly, which leaves an open order at the top of the
        // history without going through the payment dialogs again.
        QVERIFY(HttpUtil::isSuccess(awaitTask(PlanService().buy(order))));
        NavigatorUtil::instance()->goMyOrder();
        QTRY_VERIFY_WITH_TIMEOUT(shown(item(QStringLiteral("cancelOrder0"))), 10000);
        // Applies to one request only: the first cancel is refused with this message, and the
        // second press reaches the service normally.
        QVERIFY(stack_session::setFault(m_stack, {{"path", "/order/cancel"}, {"mode", "refuse"}, {"code", 400},
                                                  {"msg", "订单处理中，请稍后"}, {"times", 1}}));
        QVERIFY(clickWhenShown(QStringLiteral("cancelOrder0")));
        QTRY_VERIFY_WITH_TIMEOUT(toastTexts().contains(QStringLiteral("订单处理中，请稍后")), 10000);
        QVERIFY(!toastTexts().contains(QStringLiteral("取消支付成功")));
        // The button is judged only once the overlay has gone, so the check sees the page after
        // the refusal has been handled.
        QTRY_VERIFY(!item(QStringLiteral("loadingOverlay")));
        QVERIFY(shown(item(QStringLiteral("cancelOrder0"))));
        QVERIFY(clickWhenShown(QStringLiteral("cancelOrder0")));
        QTRY_VERIFY_WITH_TIMEOUT(toastTexts().contains(QStringLiteral("取消支付成功")), 10000);
        QTRY_VERIFY(!shown(item(QStringLiteral("cancelOrder0"))));
        // Asks the service again, which shows that the order itself changed state and not just its
        // card.
        QCOMPARE(awaitTask(PlanService().orderList()).at(0).state, 4);
        goHome();
    }

    // Back on the home screen after the other screens: neither dialog comes again.
    void noDialogsAtTheSecondHomeLoad()
    {
        goHome();
        // The absence of a dialog cannot be polled for, so a fixed wait gives a late one time to
        // appear.
        QTest::qWait(1500);
        QVERIFY(!shown(item(QStringLiteral("noticeDialogOk"))));
        QVERIFY(!shown(item(QStringLiteral("offerClaim"))));
    }
};

// Supplies main() with the application object that a window needs. The moc file is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestCommerceWindowE2e)
#include "tst_commerce_window_e2e.moc"
