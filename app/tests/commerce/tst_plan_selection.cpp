/*
 * Tests the checkout's money arithmetic, its plan, coupon and payment-method choices, and the
 * parsing of commerce records, all by direct calls on hand-built data. Most cases come in pairs: a
 * _data slot fills a table, and QtTest runs the slot of the same name once per row. The coupon
 * cases first give a PlanSelection its plan number, because a coupon answer is matched against
 * that number, then apply an answer and read the public fields. Bad amounts are expected as
 * MoneyError and bad records as RecordError.
 */
#include "backend/record_reader.h"
#include "commerce/coupon_entity.h"
#include "commerce/money.h"
#include "commerce/my_order_entity.h"
#include "commerce/pay_entity.h"
#include "commerce/plan_entity.h"
#include "commerce/plan_selection.h"

#include <QJsonDocument>
#include <QtTest>

namespace {

// Text that does not parse, or holds no object, comes back as an empty map, so a typo in a fixture
// shows up as missing members instead of a parse error.
QVariantMap json(const char *text)
{
    return QJsonDocument::fromJson(text).toVariant().toMap();
}

// The coupon list sits two levels down, under data.data, beside defaultCouponNo. With success
// false both the flag and the code change, but the coupons stay in the answer, so a test can tell
// whether a refused answer's list was wrongly taken over.
QVariantMap couponAnswer(const QString &defaultNo, const QVariantList &coupons, bool success = true)
{
    return {{QStringLiteral("success"), success},
            {QStringLiteral("code"), success ? 200 : 500},
            {QStringLiteral("data"),
             QVariantMap{{QStringLiteral("defaultCouponNo"), defaultNo}, {QStringLiteral("data"), coupons}}}};
}

// The two numbers differ on purpose of comparison: "MC1" gets the couponNo "C-MC1", so a selection
// that stored the wrong one would show in couponNos.
QVariantMap coupon(const QString &no, const QVariant &amount, int usable = 1)
{
    QVariantMap c{{QStringLiteral("memberCouponNo"), no},
                  {QStringLiteral("couponNo"), QStringLiteral("C-") + no},
                  {QStringLiteral("couponName"), QStringLiteral("券") + no},
                  {QStringLiteral("state"), 1},
                  {QStringLiteral("usable"), usable},
                  {QStringLiteral("thresholdAmount"), QStringLiteral("10.00")}};
    // An invalid QVariant leaves the member out altogether, which is not the same as sending it as
    // null.
    if (amount.isValid())
        c.insert(QStringLiteral("amount"), amount);
    return c;
}

// nullopt stands for a record without the flag, as opposed to a flag of 0. The id is 1 for each
// method built here, so only busiCode tells them apart.
PayEntity method(const char *code, std::optional<qint64> isDefault)
{
    PayEntity p;
    p.id = 1;
    p.name = QString::fromLatin1(code);
    p.busiCode = QString::fromLatin1(code);
    p.isDefault = isDefault;
    return p;
}

} // namespace

// Exact money, the checkout's choices and the commerce records, without a backend.
class TestPlanSelection : public QObject
{
    Q_OBJECT

private slots:
    void parsesAmounts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("cents"); // -1: refused
        QTest::newRow("two decimals") << "30.00" << qint64(3000);
        QTest::newRow("one decimal") << "9.5" << qint64(950);
        QTest::newRow("no decimals") << "12" << qint64(1200);
        // As a double, 0.29 * 100 is 28.999999999999996, which cut to an integer gives 28 cents.
        // The row fails if parsing ever goes through floating point and truncation.
        QTest::newRow("float trap") << "0.29" << qint64(29);
        QTest::newRow("zero") << "0" << qint64(0);
        QTest::newRow("three decimals") << "1.005" << qint64(-1);
        QTest::newRow("negative") << "-5.00" << qint64(-1);
        QTest::newRow("blank") << " 5.00" << qint64(-1);
        QTest::newRow("empty") << "" << qint64(-1);
        QTest::newRow("bare point") << "5." << qint64(-1);
        QTest::newRow("exponent") << "1e3" << qint64(-1);
        QTest::newRow("comma") << "5,00" << qint64(-1);
        QTest::newRow("text") << "abc" << qint64(-1);
        // Fourteen digits would make 1234567890123400 cents, which still fits a qint64, so this
        // refusal is stricter than integer overflow alone would require.
        QTest::newRow("too long") << "12345678901234" << qint64(-1);
    }
    void parsesAmounts()
    {
        QFETCH(QString, text);
        QFETCH(qint64, cents);
        // A negative number can mark refusal in the table because negative amounts are themselves
        // refused, as the "-5.00" row shows.
        if (cents < 0) {
            QVERIFY_THROWS_EXCEPTION(MoneyError, Money::parseCents(text));
        } else {
            QCOMPARE(Money::parseCents(text), cents);
            // The round trip requires format() to write text that parseCents() reads back to the
            // same number: "9.5" gives 950, and the text made from 950 must give 950 again.
            QCOMPARE(Money::parseCents(Money::format(cents)), cents);
        }
    }

    // The daily price is the monthly one divided by 30 and rounded to whole cents: "$90.00/月" is
    // 9000 / 30 = 300 cents, so "3.00". The currency sign and whatever follows the slash do not
    // enter the result.
    void perDayPrice_data()
    {
        QTest::addColumn<QString>("monAvgPrice");
        QTest::addColumn<QString>("perDay"); // empty: refused
        QTest::newRow("90 a month") << "$90.00/月" << "3.00";
        QTest::newRow("rounds down") << "$9.99/月" << "0.33";   // 33.3 cents
        // This row and the next lie on either side of half a cent. Plain truncation would break
        // this one, and rounding up every fraction would break the next.
        QTest::newRow("half rounds up") << "$0.45/月" << "0.02"; // 1.5 cents
        QTest::newRow("just below half") << "$0.44/月" << "0.01"; // 1.4666 cents
        QTest::newRow("no slash") << "¥60" << "2.00";
        QTest::newRow("no decimals") << "$9/月" << "0.30";
        QTest::newRow("malformed") << "$9.x/月" << "";
        // With nothing before the slash there is no amount to divide, and that is an error, not a
        // price of zero.
        QTest::newRow("empty before slash") << "/月" << "";
    }
    void perDayPrice()
    {
        QFETCH(QString, monAvgPrice);
        QFETCH(QString, perDay);
        if (perDay.isEmpty())
            QVERIFY_THROWS_EXCEPTION(MoneyError, Money::perDay(monAvgPrice));
        else
            QCOMPARE(Money::perDay(monAvgPrice), perDay);
    }

    // The text starts with the price after the coupon and names the coupon only when it takes
    // something off: 3000 - 500 = 2500 cents gives "$25.00" and the part with "$5.00", while a
    // coupon of 0 leaves that part out.
    void payButton_data()
    {
        QTest::addColumn<QString>("price");
        QTest::addColumn<QString>("coupon");
        QTest::addColumn<QString>("text");
        QTest::newRow("coupon") << "30.00" << "5.00" << "$25.00 优惠券减$5.00 立即购买";
        QTest::newRow("no coupon") << "30.00" << "0" << "$30.00 立即购买";
        // 300 - 500 would be -200 cents. The price stops at zero, yet the text still names the
        // coupon's full amount and not the 3.00 really taken off.
        QTest::newRow("coupon above price") << "3.00" << "5.00" << "$0.00 优惠券减$5.00 立即购买";
        QTest::newRow("one decimal") << "9.9" << "0.1" << "$9.80 优惠券减$0.10 立即购买";
        QTest::newRow("no decimals") << "30" << "5" << "$25.00 优惠券减$5.00 立即购买";
        // In doubles 0.30 - 0.10 is 0.19999999999999998; in cents it is exactly 30 - 10 = 20.
        QTest::newRow("float trap") << "0.30" << "0.10" << "$0.20 优惠券减$0.10 立即购买";
    }
    void payButton()
    {
        QFETCH(QString, price);
        QFETCH(QString, coupon);
        QFETCH(QString, text);
        // Both amounts pass through parseCents() first, so a parsing error also fails these rows.
        // Look at parsesAmounts before suspecting the button text.
        QCOMPARE(Money::payButtonText(Money::parseCents(price), Money::parseCents(coupon)), text);
    }

    void malformedSalePriceFailsThePlanChoice()
    {
        PlanSelection sel;
        PlanEntity plan;
        plan.setMealNo = QStringLiteral("SM-X");
        plan.salePrice = QStringLiteral("30.0.0");
        // The plan number is well formed, so the second point in the price is what raises the
        // error. The object is read again afterwards, so the throw must leave it usable, with a
        // price of zero.
        QVERIFY_THROWS_EXCEPTION(MoneyError, sel.selectPlan(plan));
        QCOMPARE(sel.salePriceCents, 0); // no guessed price reaches the button
        QCOMPARE(sel.payButtonText(), QStringLiteral("$0.00 立即购买"));
    }

    // The index is a position in the list, or -1 for no preselection. A lone method is taken
    // whatever its flag says; among several, the last flagged one wins, and with none flagged the
    // choice stays open.
    void preselectsAMethod_data()
    {
        QTest::addColumn<QList<PayEntity>>("methods");
        QTest::addColumn<int>("index");
        QTest::newRow("none") << QList<PayEntity>{} << -1;
        QTest::newRow("one, not flagged") << QList<PayEntity>{method("A", 0)} << 0;
        QTest::newRow("one, flag absent") << QList<PayEntity>{method("A", std::nullopt)} << 0;
        // A and C are both flagged and 2 is expected, so a search that stops at the first match
        // fails here.
        QTest::newRow("two defaults: the later") << QList<PayEntity>{method("A", 1), method("B", 0), method("C", 1)} << 2;
        QTest::newRow("no default of two") << QList<PayEntity>{method("A", 0), method("B", 0)} << -1;
    }
    void preselectsAMethod()
    {
        QFETCH(QList<PayEntity>, methods);
        QFETCH(int, index);
        // The rule is checked twice, once as the free function and once through PlanSelection,
        // which has to store the busiCode found at that index.
        QCOMPARE(preselectedPayIndex(methods), index);
        PlanSelection sel;
        sel.methods = methods;
        sel.preselectMethod();
        // The condition keeps at(-1) from being evaluated when nothing is preselected.
        // Dereferencing busiCode is valid because method() fills it in.
        QCOMPARE(sel.busiCode, index < 0 ? QString() : *methods.at(index).busiCode);
    }

    // The offered column is the length of the coupon list after the answer. The test starts with
    // seven blank entries, so 7 means the list was left alone and 1 or 2 means it was replaced.
    void couponDefault_data()
    {
        QTest::addColumn<QVariantMap>("answer");
        QTest::addColumn<QString>("couponNos");
        QTest::addColumn<QString>("label");
        QTest::addColumn<qint64>("cents");
        QTest::addColumn<int>("offered");
        // The label keeps the amount as the answer wrote it, "5.5", while the cents are parsed to
        // 550.
        QTest::newRow("matches")
            << couponAnswer("MC2", {coupon("MC1", "3.00"), coupon("MC2", "5.5")}) << "MC2" << "$ 5.5" << qint64(550) << 2;
        // A default number that matches no coupon selects nothing, but the list is still taken
        // over, hence one coupon offered.
        QTest::newRow("no match")
            << couponAnswer("MC9", {coupon("MC1", "3.00")}) << "" << "暂无可用优惠券" << qint64(0) << 1;
        QTest::newRow("no default")
            << couponAnswer("", {coupon("MC1", "3.00")}) << "" << "暂无可用优惠券" << qint64(0) << 1;
        // MC1 is both the default and in the list, so the refusal alone must keep it from being
        // selected.
        QTest::newRow("refused: list kept")
            << couponAnswer("MC1", {coupon("MC1", "3.00")}, false) << "" << "暂无可用优惠券" << qint64(0) << 7;
    }
    void couponDefault()
    {
        QFETCH(QVariantMap, answer);
        PlanSelection sel;
        sel.setmealNo = QStringLiteral("SM-1");
        sel.coupons = QList<CouponEntity>(7);
        sel.clearCoupon();
        // True is expected for the refused row too: the result says that the answer belonged to
        // the current plan, not that it succeeded.
        QVERIFY(sel.applyCouponAnswer(QStringLiteral("SM-1"), answer));
        // QTEST looks up the expected value in the named column itself, so these columns need no
        // QFETCH.
        QTEST(sel.couponNos, "couponNos");
        QTEST(sel.couponLabel, "label");
        QTEST(sel.couponCents, "cents");
        QTEST(int(sel.coupons.size()), "offered");
    }

    void unreadableCouponAnswerChangesNothing()
    {
        PlanSelection sel;
        sel.setmealNo = QStringLiteral("SM-1");
        // Both answers below carry one coupon, so a list size of 1 would reveal that the two old
        // entries had been replaced.
        sel.coupons = QList<CouponEntity>(2);
        sel.clearCoupon();
        // A default coupon with a malformed amount: no selection, list as it was.
        QVERIFY_THROWS_EXCEPTION(MoneyError, sel.applyCouponAnswer(QStringLiteral("SM-1"),
                                                                   couponAnswer("MC1", {coupon("MC1", "5,00")})));
        // The answer names MC1 as default, so an empty number shows that nothing is stored before
        // the amount has been parsed.
        QCOMPARE(sel.couponNos, QString());
        QCOMPARE(sel.coupons.size(), 2);
        // This coupon has an amount but lacks required members such as couponNo, so it fails as a
        // record and not as money.
        QVERIFY_THROWS_EXCEPTION(RecordError, sel.applyCouponAnswer(QStringLiteral("SM-1"),
                                                                    couponAnswer("MC1", {QVariantMap{{"amount", "1"}}})));
        QCOMPARE(sel.coupons.size(), 2);
    }

    void lateCouponAnswerIsDropped()
    {
        PlanSelection sel;
        PlanEntity a, b;
        a.setMealNo = QStringLiteral("SM-A");
        a.salePrice = QStringLiteral("30.00");
        b.setMealNo = QStringLiteral("SM-B");
        b.salePrice = QStringLiteral("9.00");
        sel.selectPlan(a);
        sel.clearCoupon();
        sel.selectPlan(b); // the user moved on before A's coupons came back
        sel.clearCoupon();
        // Had A's coupon been applied to B, 900 - 2000 would be capped at zero and the button
        // would offer the plan for $0.00.
        QVERIFY(!sel.applyCouponAnswer(QStringLiteral("SM-A"), couponAnswer("MC1", {coupon("MC1", "20.00")})));
        QCOMPARE(sel.couponCents, 0);
        QCOMPARE(sel.payButtonText(), QStringLiteral("$9.00 立即购买"));
        // Dropping the late answer must not block the right one: 900 - 100 = 800 cents.
        QVERIFY(sel.applyCouponAnswer(QStringLiteral("SM-B"), couponAnswer("MC2", {coupon("MC2", "1.00")})));
        QCOMPARE(sel.payButtonText(), QStringLiteral("$8.00 优惠券减$1.00 立即购买"));
    }

    void choosesOnlyUsableCoupons()
    {
        PlanSelection sel;
        sel.setmealNo = QStringLiteral("SM-1");
        // The answer names no default, so nothing is selected until chooseCoupon() is called with
        // a position in this list.
        sel.applyCouponAnswer(QStringLiteral("SM-1"),
                              couponAnswer("", {coupon("MC1", "2.00", 0), coupon("MC2", QVariant(), 1)}));
        // MC1 has a valid amount but usable is 0, which is enough to refuse it and leave the
        // selection empty.
        QVERIFY(!sel.chooseCoupon(0));
        QCOMPARE(sel.couponNos, QString());
        QVERIFY(sel.chooseCoupon(1)); // no amount: "$" alone, nothing off
        QCOMPARE(sel.couponNos, QStringLiteral("MC2"));
        QCOMPARE(sel.couponLabel, QStringLiteral("$"));
        QCOMPARE(sel.couponCents, 0);
        // The list holds two coupons, so position 5 lies past its end and must be answered with
        // false instead of being read.
        QVERIFY(!sel.chooseCoupon(5));
    }

    // An absolute http or https address is kept as it is. A path with one leading slash is joined
    // to the base address and goes to the browser whatever the QR flag says. The remaining rows
    // are refused with an empty address.
    void payTarget_data()
    {
        QTest::addColumn<QVariant>("payUrl");
        QTest::addColumn<QVariant>("isQRCode");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("url");
        // The kinds are held as int so that the table can store and print them without registering
        // the enum with Qt's type system.
        const int qr = PayTarget::QrCode, browser = PayTarget::Browser, refused = PayTarget::Refused;
        QTest::newRow("absolute, QR") << QVariant("https://pay.test/o/1") << QVariant("true") << qr << "https://pay.test/o/1";
        // Only the text "true" selects the QR code; a boolean true ends up in the browser.
        QTest::newRow("absolute, QR as a boolean") << QVariant("https://pay.test/o/1") << QVariant(true) << browser << "https://pay.test/o/1";
        QTest::newRow("absolute, browser") << QVariant("http://pay.test/o/1") << QVariant("false") << browser << "http://pay.test/o/1";
        QTest::newRow("relative") << QVariant("/pay/1") << QVariant("true") << browser << "https://base.test:8443/pay/1";
        QTest::newRow("relative without slash") << QVariant("pay/1") << QVariant("false") << refused << "";
        // Two leading slashes name another host in a URL, so this must not be treated as a path on
        // the base address.
        QTest::newRow("scheme-relative") << QVariant("//evil.test/x") << QVariant("false") << refused << "";
        QTest::newRow("other scheme") << QVariant("file:///etc/passwd") << QVariant("false") << refused << "";
        // The letters http occur here but not as the scheme, so a check for mere containment would
        // let this row through.
        QTest::newRow("http inside") << QVariant("javascript:http") << QVariant("true") << refused << "";
        QTest::newRow("empty") << QVariant("") << QVariant("false") << refused << "";
        QTest::newRow("not a text") << QVariant(5) << QVariant("false") << refused << "";
    }
    void payTarget()
    {
        QFETCH(QVariant, payUrl);
        QFETCH(QVariant, isQRCode);
        const PayTarget t = PayTarget::of(payUrl, isQRCode, QStringLiteral("https://base.test:8443"));
        QTEST(int(t.kind), "kind");
        QTEST(t.url, "url");
    }

    // Paid takes two things together: a numeric code of 200 and a state of 3 inside data. The code
    // as text "200" is not converted, and null data counts as unpaid.
    void paidAnswer()
    {
        QVERIFY(isPaidAnswer(json(R"({"code":200,"data":{"state":3}})")));
        QVERIFY(!isPaidAnswer(json(R"({"code":200,"data":{"state":2}})")));
        QVERIFY(!isPaidAnswer(json(R"({"code":500,"data":{"state":3}})")));
        QVERIFY(!isPaidAnswer(json(R"({"code":"200","data":{"state":3}})")));
        QVERIFY(!isPaidAnswer(json(R"({"code":200,"data":null})")));
    }

    void ordersAndCoupons()
    {
        const char *order = R"({"orderNo":"O1","setMealName":"<b>月</b>","setMealNo":"SM","orderAmount":"9.99",
            "payUrl":null,"state":1,"createTime":"2026-01-01 10:00:00","payTime":null})";
        const MyOrderEntity o = MyOrderEntity::fromMap(json(order));
        QCOMPARE(o.payTime, QString());       // display-only null: empty text
        QCOMPARE(o.currencySymbol, QString()); // display-only, missing
        // Markup in a name stays plain text, character for character.
        QCOMPARE(o.setMealName, QStringLiteral("<b>月</b>"));
        // A required member null, or a display member of the wrong type, fails the list.
        QVERIFY_THROWS_EXCEPTION(RecordError, myOrderEntityFromList({json(order), json(R"({"orderNo":"O2","setMealName":"x",
            "setMealNo":"SM","orderAmount":null,"state":1})")}));
        QVERIFY_THROWS_EXCEPTION(RecordError, MyOrderEntity::fromMap(json(R"({"orderNo":"O2","setMealName":"x",
            "setMealNo":"SM","orderAmount":"1","state":1,"payTime":5})")));

        // A coupon without the usable member reads as 0, the value chooseCoupon() refuses, and a
        // missing amount stays empty instead of becoming zero.
        const CouponEntity c = CouponEntity::fromMap(json(R"({"couponNo":"K","couponName":"n","state":2,"thresholdAmount":"1"})"));
        QCOMPARE(c.usable, 0);
        QVERIFY(!c.amount);
        QVERIFY_THROWS_EXCEPTION(RecordError, CouponEntity::fromMap(json(R"({"couponName":"n","state":2,"thresholdAmount":"1"})")));
        // The rule member may be missing, as in the record accepted above, but a number in its
        // place still fails.
        QVERIFY_THROWS_EXCEPTION(RecordError, CouponEntity::fromMap(json(R"({"couponNo":"K","couponName":"n","state":2,"thresholdAmount":"1","rule":3})")));

        const PlanEntity p = PlanEntity::fromMap(json(R"({"id":1,"name":"n","price":null})"));
        // The comparison is on text, so member order counts. Members absent from the input are
        // written as null, just like the price that was null to begin with.
        QCOMPARE(p.toJson(), QStringLiteral(R"({"id":1,"name":"n","price":null,"salePrice":null,"monAvgPrice":null,"setMealNo":null,"promoteType":null,"promoteDesc":null})"));
        const PayEntity m = PayEntity::fromMap(json(R"({"id":2,"name":"支付宝","busiCode":"100200","isDefault":1})"));
        // fromJson() expects UTF-8, and the name is not ASCII, hence toUtf8() on the way back.
        QCOMPARE(PayEntity::fromMap(QJsonDocument::fromJson(m.toJson().toUtf8()).toVariant().toMap()), m);
    }

    // One table serves two unrelated numberings: state 3, for example, gives "order_3" for an
    // order and "coupon_yishiyong" for a coupon. An empty text means that no badge is shown for
    // that coupon state.
    void badges_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("orderBadge");
        QTest::addColumn<QString>("couponBadge");
        QTest::newRow("1") << 1 << "order_1" << "";
        QTest::newRow("2") << 2 << "order_1" << "coupon_shiyong";
        QTest::newRow("3") << 3 << "order_3" << "coupon_yishiyong";
        QTest::newRow("4") << 4 << "order_2" << "coupon_guoqi";
        QTest::newRow("5") << 5 << "order_2" << "coupon_guoqi";
        QTest::newRow("6") << 6 << "order_3" << "";
        QTest::newRow("7") << 7 << "order_3" << "";
    }
    void badges()
    {
        QFETCH(int, state);
        QTEST(MyOrderEntity::badgeFor(state), "orderBadge");
        QTEST(CouponEntity::badgeFor(state), "couponBadge");
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The moc include that follows
// is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestPlanSelection)
#include "tst_plan_selection.moc"
