#include "backend/app_settings.h"
#include "backend/shared_preferences_util.h"
#include "shell/app_startup.h"
#include "shell/my_app.h"
#include "shell/navigator_util.h"
#include "shell/shared_models.h"
#include "tunnel/app_model.h"

#include "e2e/stack_session.h"
#include "screens/home_fixture.h"
#include "support/a11y_probe.h"
#include "support/atspi_probe.h"
#include "support/await_task.h"

#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(QelPlugin)

namespace {

using Role = QAccessible::Role;

// Name changes of text nodes, as a screen reader is told of them.
QStringList &announced()
{
    static QStringList list;
    return list;
}

void recordUpdate(QAccessibleEvent *event)
{
    if (event->type() == QAccessible::NameChanged) {
        if (QAccessibleInterface *node = event->accessibleInterface())
            announced() << node->text(QAccessible::Name);
    }
}

} // namespace

// A new user's first journey in the qel window, against the local stack: agree to the privacy
// screen, sign in from the connect button, pick a node and a mode, connect (traffic through the
// tunnel), open the user centre and the orders, sign out. Run twice in separate processes: once
// acting only through the accessibility tree (as a screen reader does), once with key events
// only. Controls are found by role and name, never by position or object name.
class TestAccessibilityE2e : public QObject
{
    Q_OBJECT

    LocalStack m_stack;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow *m_window = nullptr;
    bool m_keyboard = false;
    // The every-screen walk starts signed in, past the privacy screen.
    const bool m_signedInStart = QCoreApplication::arguments().contains(QStringLiteral("everyScreenNamed"));

    QAccessibleInterface *waitFor(Role role, const QString &name, int timeoutMs = 15000)
    {
        QElapsedTimer t;
        t.start();
        QAccessibleInterface *node = nullptr;
        while (!(node = a11y::find(m_window, role, name)) && t.elapsed() < timeoutMs)
            QTest::qWait(50);
        if (!node)
            qWarning().noquote() << "not on screen:" << a11y::roleName(role) << name << "\n" << a11y::dump(m_window);
        return node;
    }

    // The first node on screen of this role whose name starts with the prefix.
    QAccessibleInterface *findPrefix(Role role, const QString &prefix)
    {
        QAccessibleInterface *found = nullptr;
        a11y::walk(a11y::root(m_window), [&](QAccessibleInterface *node, int) {
            if (node->role() == role && node->text(QAccessible::Name).startsWith(prefix)) {
                found = node;
                return false;
            }
            return true;
        });
        return found;
    }

    QAccessibleInterface *waitForPrefix(Role role, const QString &prefix, int timeoutMs = 20000)
    {
        QElapsedTimer t;
        t.start();
        QAccessibleInterface *node = nullptr;
        while (!(node = findPrefix(role, prefix)) && t.elapsed() < timeoutMs)
            QTest::qWait(50);
        if (!node)
            qWarning().noquote() << "not on screen:" << a11y::roleName(role) << prefix << "...\n" << a11y::dump(m_window);
        return node;
    }

    // With QEL_A11Y_SHOTS set, the window is saved there each time the keyboard has reached a
    // control, to look at the focus ring.
    void shoot(const QString &name)
    {
        static int n = 0;
        const QString dir = qEnvironmentVariable("QEL_A11Y_SHOTS");
        if (dir.isEmpty())
            return;
        QTest::qWait(300);
        QString file = name;
        file.replace(QRegularExpression(QStringLiteral("[^\\w]+")), QStringLiteral("_"));
        m_window->grabWindow().save(QDir(dir).filePath(QStringLiteral("%1-%2.png").arg(++n, 2, 10, QLatin1Char('0')).arg(file)));
    }

    QString focusedName()
    {
        QAccessibleInterface *node = a11y::focused(m_window);
        return node ? a11y::label(node) : QString();
    }

    // Every screen's tree goes to the log, and none may hold an unnamed control, nor a page
    // without a name (a screen reader announces the page to say where the user now is).
    void check(const char *screen)
    {
        QTest::qWait(400); // transitions settle
        qInfo().noquote() << "\n=== accessible tree:" << screen << "===\n" + a11y::dump(m_window);
        const QStringList unnamed = a11y::unnamedInteractive(m_window);
        QVERIFY2(unnamed.isEmpty(), qPrintable(QStringLiteral("%1: unnamed controls: %2")
                                                   .arg(QString::fromUtf8(screen), unnamed.join(QStringLiteral("; ")))));
        const QStringList pages = a11y::unnamedPages(m_window);
        QVERIFY2(pages.isEmpty(), qPrintable(QStringLiteral("%1: unnamed pages: %2")
                                                 .arg(QString::fromUtf8(screen), pages.join(QStringLiteral("; ")))));
    }

    // What any program on the accessibility bus reads back from a password field after the
    // password was typed: its label as its name, and bullets only through its text (AT-SPI
    // GetText), its value and every other text it serves. The e-mail field beside it reads
    // back its text the same way, so the reading itself is shown to work.
    void passwordReadsAsBullets(const QString &label, const QString &typed, const QString &otherLabel, const QString &otherText)
    {
        QAccessibleInterface *field = waitFor(QAccessible::EditableText, label);
        QAccessibleInterface *other = waitFor(QAccessible::EditableText, otherLabel);
        QVERIFY(field && other);
        QVERIFY(field->state().passwordEdit);
        atspi::Bus bus;
        QString error;
        QVERIFY2(bus.open(&error), qPrintable(error));
        QCOMPARE(bus.text(other, &error), otherText);
        QVERIFY2(error.isEmpty(), qPrintable(error));

        QMap<QString, QString> read;
        read[QStringLiteral("GetText")] = bus.text(field, &error);
        read[QStringLiteral("GetTextAtOffset")] = bus.wordAt(field, 2, &error);
        read[QStringLiteral("Description")] = bus.property(field, QStringLiteral("Description"), &error);
        const QString name = bus.property(field, QStringLiteral("Name"), &error);
        if (bus.interfaces(field, &error).contains(QStringLiteral("org.a11y.atspi.Value")))
            read[QStringLiteral("Value")] = bus.value(field, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // The same interfaces in this process, as the bridge serves them.
        read[QStringLiteral("value")] = field->text(QAccessible::Value);
        QAccessibleTextInterface *text = field->textInterface();
        QVERIFY(text);
        read[QStringLiteral("text interface")] = text->text(0, text->characterCount());
        int start = 0, end = 0;
        read[QStringLiteral("word at 0")] = text->textAtOffset(0, QAccessible::WordBoundary, &start, &end);

        qInfo().noquote() << "password field as read on the accessibility bus: name" << name << read;
        QCOMPARE(name, label);
        QStringList leaks;
        for (auto it = read.cbegin(); it != read.cend(); ++it) {
            const bool onlyMask = std::all_of(it->cbegin(), it->cend(), [](QChar c) {
                return c == QChar(0x2022) || c == QChar(0x25CF) || c == QChar(0x2217) || c == u'*';
            });
            if (it->contains(typed) || (it.key() != QLatin1String("Description") && !onlyMask))
                leaks << it.key() + QStringLiteral("=\"") + *it + u'"';
        }
        QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QStringLiteral(", "))));
        QCOMPARE(read.value(QStringLiteral("GetText")).size(), typed.size());
    }

    // Moves the keyboard focus with Tab (or the arrow keys inside a list) until it is on the
    // named node. No pointer event is sent.
    bool tabTo(const QString &name, int limit = 40)
    {
        for (int i = 0; i < limit; ++i) {
            if (focusedName() == name)
                return true;
            QAccessibleInterface *now = a11y::focused(m_window);
            const bool inList = now && now->role() == QAccessible::RadioButton && now->parent()
                                && (now->parent()->role() == QAccessible::List
                                    || (now->parent()->parent() && now->parent()->parent()->role() == QAccessible::List));
            QTest::keyClick(m_window, inList ? Qt::Key_Down : Qt::Key_Tab);
            QTest::qWait(30);
        }
        qWarning().noquote() << "never reached by keyboard:" << name << "focus on:" << focusedName();
        return focusedName() == name;
    }

    // Presses a control: by its accessible action, or in the keyboard run by Tab and Enter.
    bool press(Role role, const QString &name)
    {
        QAccessibleInterface *node = waitFor(role, name);
        if (!node)
            return false;
        QTest::qWait(350);
        if (!m_keyboard)
            return a11y::act(node, QAccessibleActionInterface::pressAction());
        if (!tabTo(name))
            return false;
        shoot(name);
        QTest::keyClick(m_window, role == QAccessible::RadioButton ? Qt::Key_Space : Qt::Key_Return);
        return true;
    }

    // Puts the focus into a field (its focus action, or Tab) and types as a user does.
    bool type(const QString &name, const QString &text, bool secret = false)
    {
        QAccessibleInterface *node = waitFor(QAccessible::EditableText, name);
        if (!node)
            return false;
        if (m_keyboard ? !tabTo(name) : !a11y::act(node, QAccessibleActionInterface::setFocusAction()))
            return false;
        QElapsedTimer t;
        t.start();
        while (!node->state().focused) {
            if (t.elapsed() > 3000)
                return false;
            QTest::qWait(30);
        }
        for (const QChar c : text)
            QTest::keyClick(m_window, c.toLatin1());
        const QString value = node->text(QAccessible::Value);
        if (secret) // marked as a password, so screen readers do not echo it
            return node->state().passwordEdit && node->object()->property("text").toString() == text;
        return value == text;
    }

    bool gone(Role role, const QString &name, int timeoutMs = 15000)
    {
        QElapsedTimer t;
        t.start();
        while (a11y::find(m_window, role, name)) {
            if (t.elapsed() > timeoutMs)
                return false;
            QTest::qWait(50);
        }
        return true;
    }

    void journey()
    {
        // The privacy screen of a first start.
        QVERIFY(waitFor(QAccessible::Button, QStringLiteral("不同意并退出"), 20000));
        check("privacy screen");
        QVERIFY(press(QAccessible::Button, QStringLiteral("同意并继续")));

        // Home, signed out: the connect button opens the login screen.
        QVERIFY(waitFor(QAccessible::Button, QStringLiteral("连接"), 20000));
        QVERIFY(waitFor(QAccessible::StaticText, QStringLiteral("未连接")));
        QVERIFY(waitFor(QAccessible::PageTab, QStringLiteral("首页")));
        check("home, signed out");
        QVERIFY(press(QAccessible::Button, QStringLiteral("连接")));
        QVERIFY(waitFor(QAccessible::EditableText, QStringLiteral("输入邮箱")));
        QVERIFY(waitFor(QAccessible::PageTab, QStringLiteral("欢迎登录")));
        check("login screen");
        QVERIFY(type(QStringLiteral("输入邮箱"), QStringLiteral("demo@qel.dev")));
        QVERIFY(type(QStringLiteral("输入密码"), QStringLiteral("demo1234"), true));
        passwordReadsAsBullets(QStringLiteral("输入密码"), QStringLiteral("demo1234"), QStringLiteral("输入邮箱"),
                               QStringLiteral("demo@qel.dev"));
        if (QTest::currentTestFailed())
            return;
        if (m_keyboard)
            shoot(QStringLiteral("login form"));
        QVERIFY(press(QAccessible::Button, QStringLiteral("登录")));
        QVERIFY(waitFor(QAccessible::Button, QStringLiteral("同意并继续")));
        check("privacy sheet");
        QVERIFY(press(QAccessible::Button, QStringLiteral("同意并继续")));
        QVERIFY(gone(QAccessible::EditableText, QStringLiteral("输入邮箱")));
        QTRY_VERIFY_WITH_TIMEOUT(!awaitTask(SharedPreferencesUtil::getInstance().getString(QStringLiteral("QEL_TOKEN")))
                                      .value_or(QString())
                                      .isEmpty(),
                                 10000);

        // The node sheet: the node not chosen yet.
        QAccessibleInterface *nodeRow = waitForPrefix(QAccessible::Button, QStringLiteral("节点: 本地"));
        QVERIFY(nodeRow);
        const QString nodeRowName = nodeRow->text(QAccessible::Name);
        QVERIFY(press(QAccessible::Button, nodeRowName));
        QVERIFY(waitFor(QAccessible::Heading, QStringLiteral("节点选择")));
        check("node sheet");
        QAccessibleInterface *other = nullptr;
        a11y::walk(a11y::root(m_window), [&](QAccessibleInterface *node, int) {
            if (node->role() == QAccessible::RadioButton && !node->state().checked
                && node->text(QAccessible::Name).startsWith(QStringLiteral("本地")))
                other = node;
            return !other;
        });
        QVERIFY(other);
        const QString chosen = other->text(QAccessible::Name);
        QVERIFY(press(QAccessible::RadioButton, chosen));
        QVERIFY(gone(QAccessible::Heading, QStringLiteral("节点选择")));
        // The row now names the node chosen (the radio's name is the node's and its load).
        QString newRowName;
        QTRY_VERIFY_WITH_TIMEOUT((nodeRow = findPrefix(QAccessible::Button, QStringLiteral("节点: ")))
                                     && (newRowName = nodeRow->text(QAccessible::Name)) != nodeRowName,
                                 5000);
        QVERIFY2(chosen.startsWith(newRowName.mid(4)), qPrintable(chosen + u'|' + newRowName));
        if (m_keyboard) // the focus is back where the sheet was opened from
            QTRY_COMPARE_WITH_TIMEOUT(focusedName(), newRowName, 3000);

        // The mode sheet: global.
        QVERIFY(press(QAccessible::Button, QStringLiteral("模式: 智能模式")));
        QVERIFY(waitFor(QAccessible::RadioButton, QStringLiteral("全局模式")));
        check("mode sheet");
        QVERIFY(press(QAccessible::RadioButton, QStringLiteral("全局模式")));
        QVERIFY(waitFor(QAccessible::Button, QStringLiteral("模式: 全局模式")));
        QVERIFY(gone(QAccessible::RadioButton, QStringLiteral("全局模式")));

        // Choosing a node connected; the mode change reconnected. Then the big button: off, and
        // on again (the data-use notice comes with the first press of a run).
        QVERIFY(waitFor(QAccessible::StaticText, QStringLiteral("已连接"), 30000));
        QTRY_VERIFY_WITH_TIMEOUT(!SharedModels::instance().appModel->isCollecting(), 10000);
        if (m_keyboard) {
            // Escape closes a sheet and gives the focus back to the row that opened it.
            QVERIFY(press(QAccessible::Button, newRowName));
            QVERIFY(waitFor(QAccessible::Heading, QStringLiteral("节点选择")));
            QTest::qWait(400);
            QTest::keyClick(m_window, Qt::Key_Escape);
            QVERIFY(gone(QAccessible::Heading, QStringLiteral("节点选择")));
            QTRY_COMPARE_WITH_TIMEOUT(focusedName(), newRowName, 3000);
        }
        QVERIFY(press(QAccessible::Button, QStringLiteral("断开连接")));
        QVERIFY(waitFor(QAccessible::StaticText, QStringLiteral("未连接"), 30000));
        QTRY_VERIFY_WITH_TIMEOUT(!SharedModels::instance().appModel->status(), 10000);
        announced().clear();
        QVERIFY(press(QAccessible::Button, QStringLiteral("连接")));
        QElapsedTimer t;
        t.start();
        while (!a11y::find(m_window, QAccessible::StaticText, QStringLiteral("已连接")) && t.elapsed() < 30000) {
            if (a11y::find(m_window, QAccessible::Button, QStringLiteral("隐私政策"))) {
                check("data-use notice");
                QVERIFY(press(QAccessible::Button, QStringLiteral("同意并继续")));
            }
            QTest::qWait(50);
        }
        QVERIFY(waitFor(QAccessible::StaticText, QStringLiteral("已连接"), 1000));
        QVERIFY(waitFor(QAccessible::Button, QStringLiteral("断开连接")));
        QVERIFY(SharedModels::instance().appModel->status());
        // The status and the timer were announced as they changed.
        QTRY_VERIFY_WITH_TIMEOUT(announced().contains(QStringLiteral("已连接")), 3000);
        QTRY_VERIFY_WITH_TIMEOUT(announced().filter(QStringLiteral("已连接时长 00:00:0")).size() >= 1, 4000);
        check("home, connected");
        const QString page = stack_session::curlThroughTunnel(m_stack);
        QVERIFY2(page.contains(QStringLiteral("hello")), qPrintable(page));

        // The user centre and the orders.
        QVERIFY(press(QAccessible::Button, QStringLiteral("个人中心")));
        QVERIFY(waitFor(QAccessible::Button, QStringLiteral("我的订单")));
        QVERIFY(waitFor(QAccessible::StaticText, QStringLiteral("demo@qel.dev")));
        check("user centre");
        QVERIFY(press(QAccessible::Button, QStringLiteral("我的订单")));
        QVERIFY(waitFor(QAccessible::Heading, QStringLiteral("订单列表")));
        check("orders");
        QVERIFY(press(QAccessible::Button, QStringLiteral("返回")));
        QVERIFY(gone(QAccessible::Heading, QStringLiteral("订单列表")));

        // Sign out, confirmed in the dialog; the tunnel goes down with it.
        QVERIFY(press(QAccessible::Button, QStringLiteral("退出")));
        QVERIFY(waitFor(QAccessible::Button, QStringLiteral("确定")));
        check("sign-out dialog");
        QVERIFY(press(QAccessible::Button, QStringLiteral("确定")));
        QVERIFY(waitFor(QAccessible::StaticText, QStringLiteral("暂未登录"), 30000));
        QTRY_VERIFY_WITH_TIMEOUT(!SharedModels::instance().appModel->status(), 30000);
        QVERIFY(awaitTask(SharedPreferencesUtil::getInstance().getString(QStringLiteral("QEL_TOKEN")))
                    .value_or(QString())
                    .isEmpty());
        check("user centre, signed out");
    }

private slots:
    void initTestCase()
    {
        // The desktop's accessibility bridge turns on once it has reached the accessibility bus.
        QTRY_VERIFY_WITH_TIMEOUT(QAccessible::isActive(), 10000);
        QAccessible::installUpdateHandler(recordUpdate);
        QString error;
        QVERIFY2(stack_session::begin(m_stack, false, &error), qPrintable(error));
        if (m_signedInStart) {
            QVERIFY(stack_session::setHomeDialogs(m_stack, true));
            QVERIFY2(stack_session::signIn(&error), qPrintable(error));
            awaitTask(SharedPreferencesUtil::getInstance().setBool(QStringLiteral("QEL_PRIVATE_STATE"), true));
        }
        m_engine = std::make_unique<QQmlApplicationEngine>();
        QVERIFY(startUi(*m_engine));
        m_window = qobject_cast<QQuickWindow *>(m_engine->rootObjects().first());
        QVERIFY(m_window);
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        m_window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(m_window));
    }

    void cleanupTestCase()
    {
        MyApp::instance()->setQuitOnExit(false);
        awaitTask(MyApp::instance()->exitSequence());
        QVERIFY(!stack_session::portOpen(7890, 300));
    }

    // Everything through the accessibility tree's actions, as a screen reader drives it.
    void throughAccessibilityTree()
    {
        m_keyboard = false;
        journey();
    }

    // The same journey with key events only; Escape closes a sheet and gives the focus back.
    void keyboardOnly()
    {
        m_keyboard = true;
        journey();
    }

    // Every screen of the route table (but the web pages, whose content is the page's own)
    // opened signed in: its tree dumped, no unnamed control, and its back button named and
    // working from the tree.
    void everyScreenNamed()
    {
        // The service's notice and the coupon offer stand over the home screen at the start.
        QVERIFY(waitFor(QAccessible::Button, QStringLiteral("我知道了"), 20000));
        check("service notice");
        QVERIFY(press(QAccessible::Button, QStringLiteral("我知道了")));
        QVERIFY(gone(QAccessible::Button, QStringLiteral("我知道了")));
        QVERIFY(waitFor(QAccessible::Button, QStringLiteral("领取")));
        check("coupon offer");
        QVERIFY(press(QAccessible::Button, QStringLiteral("关闭")));
        QVERIFY(gone(QAccessible::Button, QStringLiteral("领取")));
        QVERIFY(waitFor(QAccessible::Button, QStringLiteral("连接"), 20000));
        QTest::qWait(400);
        check("home, signed in");
        struct Screen { const char *route; const char *heading; };
        const Screen screens[] = {
            {"/login", nullptr}, {"/register", nullptr}, {"/resetPass", nullptr},
            {"/userCenter", nullptr}, {"/plan", nullptr}, {"/feedback", nullptr},
            {"/myDevice", nullptr}, {"/myOrder", "订单列表"}, {"/myCoupon", nullptr},
            {"/signPage", nullptr}, {"/settingPage", nullptr}, {"/antiLost", nullptr},
            {"/appListPage", nullptr}, {"/no-such-route", nullptr},
        };
        for (const Screen &screen : screens) {
            const QString route = QString::fromLatin1(screen.route);
            NavigatorUtil::instance()->navigate(route);
            QVERIFY2(gone(QAccessible::Button, QStringLiteral("连接"), 5000), screen.route);
            if (screen.heading)
                QVERIFY(waitFor(QAccessible::Heading, QString::fromUtf8(screen.heading)));
            check(screen.route);
            if (route == QLatin1String("/plan")) {
                // The coupon sheet, closed again with Escape.
                QAccessibleInterface *coupons = waitForPrefix(QAccessible::Button, QStringLiteral("优惠券"));
                QVERIFY(coupons);
                QVERIFY(press(QAccessible::Button, coupons->text(QAccessible::Name)));
                QTest::qWait(600);
                check("coupon sheet");
                QTest::keyClick(m_window, Qt::Key_Escape);
                QTest::qWait(400);
            } else if (route == QLatin1String("/userCenter")) {
                QVERIFY(press(QAccessible::Button, QStringLiteral("退出")));
                QVERIFY(waitFor(QAccessible::Button, QStringLiteral("取消")));
                check("sign-out dialog");
                QVERIFY(press(QAccessible::Button, QStringLiteral("取消")));
                QVERIFY(gone(QAccessible::Button, QStringLiteral("取消")));
            }
            QVERIFY2(press(QAccessible::Button, QStringLiteral("返回")), screen.route);
            QVERIFY2(waitFor(QAccessible::Button, QStringLiteral("连接"), 5000), screen.route);
        }
    }
};

QTEST_MAIN(TestAccessibilityE2e)
#include "tst_accessibility_e2e.moc"
