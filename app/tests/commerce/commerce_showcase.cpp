// Brings the real window (started like the qel executable) against the local stack into one of
// the commerce states for screenshots under Xvfb (see take_commerce_screenshots.sh): the plan
// screen "plan", its coupon sheet "couponsheet", the payment dialogs "confirm" and "qr", the
// order history "orders" and the coupon list "coupons" (several states each), and the home
// screen's "notice" and "offer" dialogs. Prints READY once the state is on screen and stays up
// until it is terminated. Run it in a private network namespace.
#include "account/user_model.h"
#include "account/user_service.h"
#include "backend/app_settings.h"
#include "backend/shared_preferences_util.h"
#include "commerce/plan_service.h"
#include "e2e/stack_session.h"
#include "screens/home_fixture.h"
#include "shell/app_startup.h"
#include "shell/navigator_util.h"
#include "shell/url_launcher.h"
#include "support/await_task.h"
#include "support/device_binding.h"

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <cstdio>
#include <functional>

// References the statically linked QML plugin; without this the linker could drop it and the
// engine would not find its types.
Q_IMPORT_QML_PLUGIN(QelPlugin)

namespace {

// Set by main once the UI has started. No item lookup may run before that, since item() goes
// straight through this pointer.
QQuickWindow *g_window = nullptr;

QQuickItem *item(const QString &name)
{
    return findItemNamed(g_window->contentItem(), name);
}

// Requires full opacity, so an item that is still fading in does not count yet. Only the item's
// own opacity is read, not that of its parents.
bool shown(const QString &name)
{
    QQuickItem *i = item(name);
    return i && i->isVisible() && i->opacity() == 1.0;
}

// Polls every 100 ms; qWait keeps the event loop running in between so the UI can move on. The
// default allows 30000 / 100 = 300 checks, and time spent inside the condition is not counted. A
// timeout is named on stderr and returned as false.
bool waitFor(const char *what, const std::function<bool()> &condition, int timeoutMs = 30000)
{
    for (int waited = 0; waited < timeoutMs; waited += 100) {
        if (condition())
            return true;
        QTest::qWait(100);
    }
    std::fprintf(stderr, "showcase: no %s\n", what);
    return false;
}

// True once the navigator is idle, its current page rests at x 0 and no loading overlay exists.
// Needed beside shown(), which a page passes while it is still sliding in.
bool settled()
{
    QQuickItem *nav = item(QStringLiteral("navigator"));
    if (!nav || nav->property("busy").toBool())
        return false;
    auto *top = nav->property("currentItem").value<QQuickItem *>();
    return top && top->x() == 0 && !item(QStringLiteral("loadingOverlay"));
}

bool clickShown(const QString &name)
{
    if (!waitFor(qPrintable(name), [&] { return shown(name) && settled(); }))
        return false;
    QTest::qWait(300);
    // Looked up again after the pause, because the item found during the wait may have been
    // replaced by then.
    clickItem(item(name));
    return true;
}

// An order made the way the plan screen makes it; its number, or "" when refused.
QString order(const QString &plan, const QString &busiCode, const QString &couponNo)
{
    HttpParams p;
    p.set(QStringLiteral("busiCode"), busiCode);
    p.set(QStringLiteral("setmealNo"), plan);
    p.set(QStringLiteral("couponNos"), couponNo);
    p.set(QStringLiteral("acqCode"), QStringLiteral("ghivtii"));
    // A missing key turns into an empty map or string at each step, so a refused order ends as ""
    // without a separate check.
    const QVariantMap answer = awaitTask(PlanService().buy(p));
    return answer.value(QStringLiteral("data")).toMap().value(QStringLiteral("orderNo")).toString();
}

// Marks the order as paid through the dev server's admin path, as no payment page is used here.
bool pay(const LocalStack &stack, const QString &orderNo)
{
    return devServerAdmin(stack.baseUrl(), AppSettings::instance().extraCaFile,
                          QStringLiteral("/__admin/orders/") + orderNo + QStringLiteral("/pay"), {});
}

// Takes the first coupon of that name. The result is "" when none matches or the match has no
// number, and order() then sends an empty couponNos.
QString couponNo(const QString &name)
{
    for (const CouponEntity &c : awaitTask(UserService().couponList()))
        if (c.couponName == name)
            return c.memberCouponNo.value_or(QString());
    return {};
}

// Returns 0 when the state is on screen, else the exit code: 4 when preparing orders failed, 5 to
// 8 when a step did not appear. The latter are reused between modes, so read them together with
// the stderr line.
int run(const LocalStack &stack, const QString &mode)
{
    if (mode == QLatin1String("notice"))
        return waitFor("notice", [] { return shown(QStringLiteral("noticeDialogOk")); }) ? 0 : 5;
    if (mode == QLatin1String("offer")) {
        // The notice has to be dismissed before the offer is awaited.
        if (!clickShown(QStringLiteral("noticeDialogOk")))
            return 5;
        return waitFor("offer", [] { return shown(QStringLiteral("offerClaim")); }) ? 0 : 6;
    }
    if (mode == QLatin1String("orders")) {
        // Orders are placed before the page opens so that its first load lists them: one paid, one
        // cancelled, one left open.
        const QString paid = order(QStringLiteral("SM-YEAR"), QStringLiteral("100200"), couponNo(QStringLiteral("年卡优惠券")));
        const QString cancelled = order(QStringLiteral("SM-MONTH"), QStringLiteral("100400"), QString());
        order(QStringLiteral("SM-QUARTER"), QStringLiteral("100500"), QString());
        HttpParams c;
        c.set(QStringLiteral("orderNo"), cancelled);
        // The order of the checks matters: an empty number is caught before pay() would build a
        // path from it.
        if (paid.isEmpty() || !pay(stack, paid) || !HttpUtil::isSuccess(awaitTask(PlanService().cancelPay(c))))
            return 4;
        NavigatorUtil::instance()->goMyOrder();
        return waitFor("orders", [] { return shown(QStringLiteral("orderCard2")) && settled(); }) ? 0 : 5;
    }
    if (mode == QLatin1String("coupons")) {
        // Used (paid with it), in use (held by an open order), open and expired.
        const QString used = order(QStringLiteral("SM-YEAR"), QStringLiteral("100200"), couponNo(QStringLiteral("年卡优惠券")));
        const QString held = order(QStringLiteral("SM-QUARTER"), QStringLiteral("100200"), couponNo(QStringLiteral("新人优惠券")));
        if (used.isEmpty() || held.isEmpty() || !pay(stack, used))
            return 4;
        NavigatorUtil::instance()->goMyCoupon();
        return waitFor("coupons", [] { return shown(QStringLiteral("coupon2")) && settled(); }) ? 0 : 5;
    }

    // The remaining modes share the plan screen. "plan" and any unknown name run through to the
    // final return, with planCard1 chosen and its coupon applied.
    NavigatorUtil::instance()->goPlan();
    if (!waitFor("plan screen", [] { return shown(QStringLiteral("planCard2")) && settled(); }))
        return 5;
    // Branches off before another plan or method is picked, so the dialog belongs to the screen's
    // defaults.
    if (mode == QLatin1String("qr")) {
        if (!clickShown(QStringLiteral("payButton")))
            return 6;
        return waitFor("QR dialog", [] { return shown(QStringLiteral("qrPayDialogCode")) && settled(); }) ? 0 : 7;
    }
    if (!clickShown(QStringLiteral("planCard1"))
        || !waitFor("coupon", [] { return item(QStringLiteral("couponLabel"))->property("text").toString() == QStringLiteral("$ 5.00"); }))
        return 6;
    if (mode == QLatin1String("couponsheet")) {
        if (!clickShown(QStringLiteral("couponRow")))
            return 7;
        return waitFor("coupon sheet", [] { return shown(QStringLiteral("sheetCoupon1")); }) ? 0 : 8;
    }
    if (mode == QLatin1String("confirm")) {
        // Switches the method first: this one leads to the confirmation dialog, the preselected
        // one to the QR code.
        if (!clickShown(QStringLiteral("payMethod2")) || !clickShown(QStringLiteral("payButton")))
            return 7;
        return waitFor("confirmation", [] { return shown(QStringLiteral("payConfirmDialogOk")) && settled(); }) ? 0 : 8;
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLatin1(argv[1]) : QStringLiteral("plan");
    LocalStack stack;
    QString error;
    // Signing in needs the running stack, so it is tried only after begin succeeds; whichever
    // fails fills the error.
    if (!stack_session::begin(stack, false, &error) || !stack_session::signIn(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 2;
    }
    awaitTask(SharedPreferencesUtil::getInstance().setBool(QStringLiteral("QEL_PRIVATE_STATE"), true));
    if (mode == QLatin1String("notice") || mode == QLatin1String("offer"))
        stack_session::setHomeDialogs(stack, true);
    // Payment pages are not opened in a real browser here.
    UrlLauncher::instance()->setOpener([](const QUrl &) { return true; });

    // Declared after the stack and therefore destroyed before it, so the UI goes away while the
    // stack object still exists.
    QQmlApplicationEngine engine;
    if (!startUi(engine))
        return 1;
    g_window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    // The model pointer is tested before isLogin() because it may still be unset while the UI
    // starts.
    if (!waitFor("home view", [] { return item(QStringLiteral("homeArea")) && SharedModels::instance().userModel
                                              && SharedModels::instance().userModel->isLogin(); }))
        return 3;
    QTest::qWait(800);
    if (const int failed = run(stack, mode))
        return failed;
    QTest::qWait(600);
    std::printf("READY\n");
    // Output to a pipe is buffered and exec() does not return, so without the flush a waiting
    // script would not see READY.
    std::fflush(stdout);
    return app.exec();
}
