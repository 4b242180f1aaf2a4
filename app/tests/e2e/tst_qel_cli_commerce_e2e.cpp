/*
 * Starts the built qel-cli as a separate process for each command and judges it by exit code,
 * stdout and stderr. Processes share no memory, so a sign-in or an order carries over to the next
 * command only through the profile directory and the local backend. The test functions therefore
 * depend on their order: the first signs in, the second buys with that session and follows its own
 * orders to the end. Payments and faulty answers are set up on the backend's side through its
 * admin paths, between two commands.
 */
#include "support/device_binding.h"
#include "support/local_stack.h"

#include <QImage>
#include <QProcess>
#include <QtTest>

// qel-cli's commerce commands against the local stack: the catalogue with exact prices, the
// account's coupons, orders by browser and by QR code with the default coupon, the order
// query before and after paying, the history, cancelling, and refusals passed on.
class TestQelCliCommerceE2e : public QObject
{
    Q_OBJECT

    LocalStack m_stack;

    // The result of one finished command. The tests tell four exit codes apart: 0 for success, 1
    // for a refusal or failure, 2 for arguments that cannot be used, 3 for an order still waiting
    // for payment.
    struct Run
    {
        int code = -1;
        QString out;
        QString err;
        // Skipping empty parts drops the piece after the last newline, so "a\nb\n" gives two
        // lines. A QR row made only of spaces is not empty and stays.
        QStringList lines() const { return out.split(u'\n', Qt::SkipEmptyParts); }
    };

    Run cli(const QStringList &args, const QByteArray &input = {})
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        // The same directory for each call keeps the session between processes, and keeps the
        // user's own profile out of the test.
        e.insert(QStringLiteral("XDG_DATA_HOME"), m_stack.dir() + QStringLiteral("/profile"));
        // The stack's certificates come from its own CA, which the client has to accept for its
        // TLS connections.
        e.insert(QStringLiteral("SSL_CERT_FILE"), m_stack.caBundle());
        e.remove(QStringLiteral("QT_LOGGING_RULES"));
        QProcess p;
        p.setProcessEnvironment(e);
        p.start(qEnvironmentVariable("QEL_BUILD_BIN") + QStringLiteral("/qel-cli"),
                QStringList{QStringLiteral("--config"), m_stack.configPath(), QStringLiteral("--accept-privacy")} + args);
        p.write(input);
        // Sends end of input after the given bytes, so a command that reads stdin does not wait
        // for more.
        p.closeWriteChannel();
        if (!p.waitForFinished(90000))
            p.kill();
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
    }

    bool admin(const QString &path, const QJsonObject &body = {})
    {
        return devServerAdmin(m_stack.baseUrl(), m_stack.caBundle(), path, body);
    }

    // The terminal drawing back to pixels (a full block is two light modules, a space two dark
    // ones), read by an independent decoder.
    static QString decodeTerminalQr(const QStringList &rows, const QString &dir)
    {
        const int scale = 4;
        // The first row sets the width; the others must be at least as long, because the loop
        // reads each of them up to it.
        const int width = int(rows.value(0).size());
        // A character is one module wide and two high: 33 columns and 17 rows give an image of 132
        // by 136 pixels.
        QImage img(width * scale, int(rows.size()) * 2 * scale, QImage::Format_RGB32);
        for (int r = 0; r < rows.size(); ++r) {
            for (int x = 0; x < width; ++x) {
                const QChar c = rows.at(r).at(x);
                // The upper half block (U+2580) lights only the top module, the lower half block
                // (U+2584) only the bottom one, and the full block both.
                const bool top = c == QChar(0x2588) || c == QChar(0x2580);
                const bool bottom = c == QChar(0x2588) || c == QChar(0x2584);
                // Rows 0 to 3 of the eight belong to the top module, 4 to 7 to the bottom one. For
                // r = 2 the character fills y 16 to 23.
                for (int dy = 0; dy < 2 * scale; ++dy)
                    for (int dx = 0; dx < scale; ++dx)
                        img.setPixel(x * scale + dx, r * 2 * scale + dy,
                                     (dy < scale ? top : bottom) ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
            }
        }
        const QString file = dir + QStringLiteral("/terminal-qr.png");
        img.save(file);
        QProcess z;
        // With --raw the output is the content alone, without the code type in front. If nothing
        // is decoded the result is empty and the caller's comparison with the address fails.
        z.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), file});
        z.waitForFinished(30000);
        return QString::fromUtf8(z.readAllStandardOutput()).trimmed();
    }

private slots:
    void initTestCase()
    {
        // Checked first, so that a missing tool is reported as such and not as an unreadable QR
        // code.
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty(),
                 "zbarimg (zbar-tools) is needed to read the QR codes");
        QVERIFY2(m_stack.start(), qPrintable(m_stack.errorString()));
    }

    void catalogueAndCoupons()
    {
        // Has to run before the login below: it checks the answer without a session.
        Run r = cli({QStringLiteral("plans")});
        QCOMPARE(r.code, 1);
        QVERIFY(r.err.contains(QStringLiteral("登录失效，请重新登录")));
        // The password goes in through stdin. This session also serves the next test function.
        QCOMPARE(cli({QStringLiteral("login"), QStringLiteral("demo@qel.dev")}, "demo1234\n").code, 0);

        r = cli({QStringLiteral("plans")});
        QCOMPARE(r.code, 0);
        // The number at the start of a row is what buy takes as the plan, or after --method as the
        // payment method.
        QCOMPARE(r.lines(), (QStringList{
                                QStringLiteral("0\t月度会员\t9.99\t0.33"),
                                QStringLiteral("1\t季度会员\t26.99\t0.30"),
                                QStringLiteral("2\t年度会员\t89.99\t0.25"),
                                QStringLiteral("付款方式"),
                                QStringLiteral("0\t支付宝\t100200\t*"),
                                QStringLiteral("1\t微信支付\t100300"),
                                QStringLiteral("2\t银行卡支付\t100400"),
                                QStringLiteral("3\t网页支付\t100500"),
                            }));

        r = cli({QStringLiteral("coupons")});
        QCOMPARE(r.code, 0);
        const QStringList coupons = r.lines();
        QCOMPARE(coupons.size(), 3);
        // Only the end of the row is compared; the column before the name is left open.
        QVERIFY2(coupons.at(0).endsWith(QStringLiteral("\t新人优惠券\t5.00\t可使用")), qPrintable(r.out));
        QVERIFY(coupons.at(1).endsWith(QStringLiteral("\t年卡优惠券\t10.00\t可使用")));
        QVERIFY(coupons.at(2).endsWith(QStringLiteral("\t过期优惠券\t3.00\t已过期")));
    }

    void buysPaysAndCancels()
    {
        // The year plan by card: its best coupon (10.00) comes off as on the screen.
        Run r = cli({QStringLiteral("buy"), QStringLiteral("2"), QStringLiteral("--method"), QStringLiteral("2")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        // The line holds order number, amount and payment address. With no output value(0) is an
        // empty string, so the size check fails instead of an index going out of range.
        QStringList f = r.lines().value(0).split(u'\t');
        QCOMPARE(f.size(), 3);
        const QString paidLater = f.at(0);
        // 89.99 less 10.00; the 5.00 coupon would have left 84.99.
        QCOMPARE(f.at(1), QStringLiteral("79.99"));
        QVERIFY(f.at(2).startsWith(QStringLiteral("https://")));
        QVERIFY(f.at(2).endsWith(QStringLiteral("/pay/") + paidLater));

        r = cli({QStringLiteral("order-status"), paidLater});
        QCOMPARE(r.code, 3);
        QCOMPARE(r.out.trimmed(), QStringLiteral("待支付"));
        QVERIFY(admin(QStringLiteral("/__admin/orders/") + paidLater + QStringLiteral("/pay")));
        r = cli({QStringLiteral("order-status"), paidLater});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.out.trimmed(), QStringLiteral("支付成功"));

        // The month plan by Alipay, drawn as a QR code; the new-user coupon needs 20.00.
        r = cli({QStringLiteral("buy"), QStringLiteral("0"), QStringLiteral("--qr")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QStringList lines = r.lines();
        // Taking the order line off leaves only the rows of the drawing for the decoder.
        f = lines.takeFirst().split(u'\t');
        const QString open = f.at(0);
        QCOMPARE(f.at(1), QStringLiteral("9.99"));
        QVERIFY(lines.size() > 10);
        QCOMPARE(decodeTerminalQr(lines, m_stack.dir()), f.at(2));

        // A page on the base address, and a coupon that does not serve the plan.
        r = cli({QStringLiteral("buy"), QStringLiteral("1"), QStringLiteral("--method"), QStringLiteral("3")});
        QCOMPARE(r.code, 0);
        f = r.lines().value(0).split(u'\t');
        QCOMPARE(f.at(1), QStringLiteral("21.99")); // 26.99 less the new-user 5.00
        QVERIFY(f.at(2).endsWith(QStringLiteral("/pay/") + f.at(0)));
        // An address ending in "//pay/" and the number would still pass the check above, so the
        // doubled slash is ruled out separately.
        QVERIFY(!f.at(2).contains(QStringLiteral("//pay")));
        r = cli({QStringLiteral("buy"), QStringLiteral("1"), QStringLiteral("--coupon"), QStringLiteral("MC-NONE")});
        QCOMPARE(r.code, 1);
        QVERIFY(r.err.contains(QStringLiteral("此套餐不可使用该优惠券")));
        QCOMPARE(r.out, QString());

        r = cli({QStringLiteral("orders")});
        QCOMPARE(r.code, 0);
        lines = r.lines();
        // Year, month and quarter plan; the purchase refused for its coupon must not have left an
        // order.
        QCOMPARE(lines.size(), 3); // newest first
        QCOMPARE(lines.at(1), open + QStringLiteral("\t待支付\t$9.99\t月度会员"));
        QCOMPARE(lines.at(2), paidLater + QStringLiteral("\t已支付\t$79.99\t年度会员"));

        r = cli({QStringLiteral("cancel"), open});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.out.trimmed(), QStringLiteral("取消支付成功"));
        r = cli({QStringLiteral("cancel"), paidLater});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(QStringLiteral("订单已支付，不能取消")), qPrintable(r.err));
        QVERIFY(!r.out.contains(QStringLiteral("取消支付成功")));
        r = cli({QStringLiteral("orders")});
        // A cancelled order keeps its place in the history and only changes its state.
        QVERIFY(r.lines().at(1).startsWith(open + QStringLiteral("\t已关闭\t")));

        // Refusals and failures: the backend's msg or the failure text, and a non-zero exit.
        QVERIFY(admin(QStringLiteral("/__admin/faults"),
                      {{"path", "/payin/order"}, {"mode", "refuse"}, {"code", 500}, {"msg", "库存不足"}, {"times", 1}}));
        r = cli({QStringLiteral("buy"), QStringLiteral("0")});
        QCOMPARE(r.code, 1);
        QVERIFY(r.err.contains(QStringLiteral("库存不足")));
        QCOMPARE(r.out, QString());
        // Unlike the refusal above, this answer brings no msg to pass on, so the client's own
        // failure text is expected.
        QVERIFY(admin(QStringLiteral("/__admin/faults"), {{"path", "/payin/order"}, {"mode", "status"}, {"status", 502}, {"times", 1}}));
        r = cli({QStringLiteral("buy"), QStringLiteral("0")});
        QCOMPARE(r.code, 1);
        QVERIFY(r.err.contains(QStringLiteral("[网络错误]订单创建失败")));
        // The amount printed is the one the order was made for, as the backend answers it,
        // not the one worked out here from the catalogue (9.99 for this plan).
        const auto orderAnswer = [](const QString &data) {
            // The data argument is inserted as JSON text, so it must be a complete JSON value with
            // its own quotes and braces.
            return QJsonObject{{"path", "/payin/order"}, {"mode", "status"}, {"status", 200}, {"times", 1},
                               {"contentType", "application/json;charset=UTF-8"},
                               {"body", QStringLiteral("{\"code\":200,\"success\":true,\"msg\":\"\",\"data\":%1}").arg(data)}};
        };
        QVERIFY(admin(QStringLiteral("/__admin/faults"),
                      orderAnswer(QStringLiteral("{\"orderNo\":\"O-AMT\",\"payUrl\":\"https://pay.test/O-AMT\","
                                                 "\"isQRCode\":\"false\",\"orderAmount\":\"12.34\"}"))));
        r = cli({QStringLiteral("buy"), QStringLiteral("0")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(r.lines().value(0), QStringLiteral("O-AMT\t12.34\thttps://pay.test/O-AMT"));
        // An answer without an amount: the order's own record says what it costs.
        QVERIFY(admin(QStringLiteral("/__admin/faults"),
                      orderAnswer(QStringLiteral("{\"orderNo\":\"%1\",\"payUrl\":\"https://pay.test/x\",\"isQRCode\":\"false\"}")
                                      .arg(paidLater))));
        // The year order's number is reused because its record says 79.99: for a 9.99 plan, that
        // amount cannot come from the catalogue.
        r = cli({QStringLiteral("buy"), QStringLiteral("0")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(r.lines().value(0), paidLater + QStringLiteral("\t79.99\thttps://pay.test/x"));
        // The catalogue ends at plan 2, so 9 counts as a wrong argument, like the unknown option
        // below.
        QCOMPARE(cli({QStringLiteral("buy"), QStringLiteral("9")}).code, 2);
        QCOMPARE(cli({QStringLiteral("buy"), QStringLiteral("0"), QStringLiteral("--bogus")}).code, 2);
    }
};

// No GUI application is needed, since QImage draws and saves without one.
QTEST_GUILESS_MAIN(TestQelCliCommerceE2e)
#include "tst_qel_cli_commerce_e2e.moc"
