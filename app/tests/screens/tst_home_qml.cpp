/*
 * Loads QML snippets that import the Qel module into real windows and checks the home page and the
 * node sheet through their named items, from label texts and colours to focus geometry. Each test
 * builds its own engine and reads state back from QML properties or from the C++ models behind the
 * items. Node tests put a local ServerModel into SharedModels before the QML loads, because the
 * views find their data there. Warnings land in one collector shared by the whole run, so tests
 * that provoke some clear them before the next check. Checks on bindings, transitions or network
 * replies poll with a timeout instead of comparing once.
 */
#include "backend/app_settings.h"
#include "backend/shared_preferences_util.h"
#include "shell/shared_models.h"
#include "shell/trusted_network_factory.h"
#include "screens/home_node.h"
#include "screens/home_page.h"
#include "tunnel/server_entity.h"
#include "tunnel/server_model.h"

#include "screens/home_fixture.h"
#include "support/await_task.h"
#include "support/devserver_process.h"

#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtTest>

// The module is linked statically, so its plugin has to be pulled in here; without it the "import
// Qel" lines below would find no registered types.
Q_IMPORT_QML_PLUGIN(QelPlugin)

using quick_probe::warnings;

// The home page in a real window, without shared models (nothing reaches the network): it loads
// without warnings, shows the disconnected state, and the mode sheet opens and stores a choice.
class TestHomeQml : public QObject
{
    Q_OBJECT
    QTemporaryDir m_home;

private slots:
    // Runs once before the tests. The data directory is redirected first, so preferences written
    // by a test go to a temporary directory that disappears with the object, not to the user's own
    // data.
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
        // Installed before any engine exists, so warnings from the very first QML load are caught
        // as well.
        quick_probe::installWarningCollector();
    }

    // Goes from the idle page through one mode change, checking both the visible label and the
    // stored value. The choice stays stored when the test ends, so a later test that needs the
    // initial mode has to set it itself.
    void homePageLoadsAndModeSheetWorks()
    {
        QQmlApplicationEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine.loadData(QByteArrayLiteral(
            "import QtQuick\nimport QtQuick.Controls.Basic\nimport Qel\n"
            "ApplicationWindow { width: 420; height: 700; visible: true\n"
            "  HomePage { anchors.fill: parent } }"));
        // A QML error leaves the engine without root objects, so this check also guards the
        // first() call that follows.
        QCOMPARE(engine.rootObjects().size(), 1);
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
        QVERIFY(window);
        // Clicks are delivered by item position, so the window must be on screen and laid out
        // before any is sent.
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QQuickItem *root = window->contentItem();

        QQuickItem *status = findItemNamed(root, QStringLiteral("statusLabel"));
        QVERIFY(status);
        QCOMPARE(status->property("text").toString(), QStringLiteral("未连接"));
        QCOMPARE(findItemNamed(root, QStringLiteral("elapsedText"))->property("text").toString(), QStringLiteral("00:00:00"));
        QCOMPARE(findItemNamed(root, QStringLiteral("nodeLabel"))->property("text").toString(), QStringLiteral("选择连接节点"));
        QQuickItem *button = findItemNamed(root, QStringLiteral("connectButton"));
        QVERIFY(button && button->width() > 100);
        QVERIFY(button->property("source").toString().endsWith(QLatin1String("startvpn.png")));
        // Nothing has been stored yet at this point, so this is the label for an absent mode
        // value. It is polled because preferences are read asynchronously.
        QTRY_COMPARE(findItemNamed(root, QStringLiteral("modeLabel"))->property("text").toString(), QStringLiteral("智能模式"));

        clickItem(findItemNamed(root, QStringLiteral("modeRowArea")));
        QQuickItem *globalRow = nullptr;
        // The macro evaluates its expression again on each try, so the assignment repeats the
        // lookup until the row exists and is visible. A single lookup right after the click could
        // come before the sheet has built its content.
        QTRY_VERIFY((globalRow = findItemNamed(root, QStringLiteral("modeGlobalRow"))) && globalRow->isVisible());
        QTRY_VERIFY(globalRow->y() >= 0);
        // A row that is still sliding would have moved on from the point where the click lands, so
        // the click waits for the final position.
        QTest::qWait(400); // the sheet's enter transition
        clickItem(globalRow);
        QTRY_COMPARE(findItemNamed(root, QStringLiteral("modeLabel"))->property("text").toString(), QStringLiteral("全局模式"));
        // The label alone would not prove that the choice was saved. Comparing with an optional
        // holding 1 also fails when the key is missing, since an empty optional never equals a
        // value.
        QTRY_COMPARE(awaitTask(SharedPreferencesUtil::getInstance().getInt(QStringLiteral("QEL_GLOBAL_MODE"))),
                     std::optional<qint64>(1));

        QVERIFY2(warnings().isEmpty(), qPrintable(warnings().join('\n')));
    }

    // The home page tells its model whether it is the screen on top of the navigator: the
    // service's dialogs wait while the sign-in screen (or any other) stands over home.
    void homeKnowsWhenItIsShown()
    {
        // Puts the home page at the bottom of a StackView, then pushes and pops a second page. The
        // model must report shown, hidden and shown again, which covers both directions of the
        // change.
        QQmlApplicationEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine.loadData(QByteArrayLiteral(
            "import QtQuick\nimport QtQuick.Controls.Basic\nimport Qel\n"
            "ApplicationWindow { width: 420; height: 700; visible: true\n"
            "  property alias stack: stack\n"
            "  StackView { id: stack; anchors.fill: parent; initialItem: HomePage {} }\n"
            "  Component { id: other; Page { title: \"欢迎登录\" } }\n"
            "  function pushOther() { stack.push(other) }\n"
            "  function popOther() { stack.pop() } }"));
        QCOMPARE(engine.rootObjects().size(), 1);
        QObject *window = engine.rootObjects().first();
        QVERIFY(QTest::qWaitForWindowExposed(qobject_cast<QQuickWindow *>(window)));
        // The search goes through the window's whole QObject tree by objectName, so the model must
        // keep this name and stay a descendant of the window.
        auto *model = window->findChild<HomePageModel *>(QStringLiteral("homePageModel"));
        QVERIFY(model);
        QTRY_VERIFY(model->homeShown());
        QMetaObject::invokeMethod(window, "pushOther");
        // Polled, as the stack may still be running its page transition when the call returns.
        QTRY_VERIFY(!model->homeShown());
        QMetaObject::invokeMethod(window, "popOther");
        QTRY_VERIFY(model->homeShown());
        // This test does not judge warnings; dropping them keeps them out of the checks of later
        // tests.
        warnings().clear();
    }

    // Node sheet rows: the congestion label's colour, and the flag loaded over HTTPS from a
    // server that only the extra CA vouches for; a missing flag keeps the grey square.
    void nodeSheetLabelsAndFlags()
    {
        DevServerProcess dev;
        QVERIFY2(dev.start(), qPrintable(dev.errorString()));
        QString error;
        QVERIFY2(AppSettings::load(dev.clientConfigPath(), &error), qPrintable(error));
        const QString flags = dev.baseUrl() + QStringLiteral("/static/flags/");

        // Without the app's trust the local CA is unknown and the picture does not load.
        {
            // Control case: a plain engine with no network factory set. It shows that the flag
            // loading further down is due to TrustedNetworkFactory and not to a certificate the
            // system already accepts.
            QQmlEngine plain;
            QQmlComponent c(&plain);
            c.setData("import QtQuick\nImage { source: '" + (flags + QStringLiteral("3.png")).toUtf8() + "' }", QUrl());
            std::unique_ptr<QObject> image(c.create());
            QVERIFY2(image, qPrintable(c.errorString()));
            QTRY_COMPARE_WITH_TIMEOUT(image->property("status").toInt(), 3 /* Image.Error */, 10000);
            // Image.Error alone could also mean a missing file, so the cause is pinned to the TLS
            // handshake.
            QVERIFY2(warnings().join('\n').contains(QStringLiteral("SSL handshake failed")),
                     qPrintable(warnings().join('\n')));
            // The handshake warning was expected here, but the last check of this test accepts
            // only warnings that name missing.png.
            warnings().clear();
        }

        ServerModel servers;
        SharedModels::instance().serverModel = &servers;
        // A failed QVERIFY returns from the function at once, so the shared pointer is reset by a
        // guard. Locals are destroyed in reverse order: the engine with its views goes first, then
        // the pointer is cleared, and only then does the server model die.
        auto restoreModels = qScopeGuard([] { SharedModels::instance().serverModel = nullptr; });
        servers.setServerEntityList(
            {ServerEntity::fromMap({{"id", 1}, {"serverRegion", QStringLiteral("忙碌节点")},
                                    {"congestionStateLabel", QStringLiteral("繁忙")},
                                    {"countryIcon", flags + QStringLiteral("1.png")}}),
             // No label: the record's default "空闲".
             ServerEntity::fromMap({{"id", 2}, {"serverRegion", QStringLiteral("无标签节点")},
                                    {"countryIcon", flags + QStringLiteral("missing.png")}})});

        // Declared before the engine because the engine does not take ownership of the factory,
        // which must outlive it. It is also set before loadData, so the first picture request
        // already uses it.
        TrustedNetworkFactory factory;
        QQmlApplicationEngine engine;
        engine.setNetworkAccessManagerFactory(&factory);
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine.loadData(QByteArrayLiteral(
            "import QtQuick\nimport QtQuick.Controls.Basic\nimport Qel\n"
            "ApplicationWindow { width: 420; height: 700; visible: true\n"
            "  HomeNode { width: parent.width; height: 80 } }"));
        QCOMPARE(engine.rootObjects().size(), 1);
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QQuickItem *root = window->contentItem();
        auto *view = qvariant_cast<HomeNode *>(findItemNamed(root, QStringLiteral("homeNode"))->property("model"));
        QVERIFY(view);
        QTRY_VERIFY(view->restored());
        // openSheet is a signal, so this emits it directly and skips tapRowFlow with its node
        // loading; the list set above is what the sheet shows.
        QMetaObject::invokeMethod(view, "openSheet");

        struct Row { const char *label; const char *colour; bool flagShown; };
        // Expected result per row, in list order. Row 0 has its own label and an existing picture;
        // row 1 falls back to the default label, and its picture fails to load.
        const Row rows[] = {{"繁忙", "#8A5A00", true}, {"空闲", "#3A5BE0", false}};
        for (int i = 0; i < 2; ++i) {
            QQuickItem *row = nullptr;
            QTRY_VERIFY((row = findItemNamed(root, QStringLiteral("nodeRow%1").arg(i))));
            QQuickItem *label = findItemNamed(row, QStringLiteral("rowCongestion"));
            QQuickItem *flag = findItemNamed(row, QStringLiteral("rowFlag"));
            QVERIFY(label && flag);
            QCOMPARE(label->property("text").toString(), QString::fromUtf8(rows[i].label));
            QCOMPARE(label->property("color").value<QColor>(), QColor(QString::fromLatin1(rows[i].colour)));
            QQuickItem *image = findItemNamed(flag, QStringLiteral("flagImage"));
            // Waits for a final image status. Null (0) and Loading (2) keep the loop going, while
            // Ready (1) and Error (3) end it, so row 0 leaves with 1 and row 1 with 3.
            QTRY_VERIFY_WITH_TIMEOUT(image->property("status").toInt() >= 1 /* Ready or Error */
                                         && image->property("status").toInt() != 2 /* Loading */,
                                     10000);
            QCOMPARE(flag->property("loaded").toBool(), rows[i].flagShown);
            QCOMPARE(findItemNamed(flag, QStringLiteral("flagPlaceholder"))->isVisible(), !rows[i].flagShown);
        }
        // The only warning is the missing picture's.
        QVERIFY2(warnings().filter(QStringLiteral("missing.png")).size() == warnings().size(),
                 qPrintable(warnings().join('\n')));
    }

    // The node sheet's scroll bar shows only when the list scrolls; the focused row's ring stays
    // inside the row and clear of the bar.
    void nodeSheetScrollBarAndFocusRing_data()
    {
        // The test below runs once per data row: 2 nodes fit the sheet, 30 overflow it.
        QTest::addColumn<int>("nodes");
        QTest::newRow("two rows") << 2;
        QTest::newRow("more rows than the sheet holds") << 30;
    }
    void nodeSheetScrollBarAndFocusRing()
    {
        QFETCH(int, nodes);
        ServerModel servers;
        SharedModels::instance().serverModel = &servers;
        auto restoreModels = qScopeGuard([] { SharedModels::instance().serverModel = nullptr; });
        QList<ServerEntity> list;
        for (int i = 1; i <= nodes; ++i)
            list << ServerEntity::fromMap({{"id", i}, {"serverRegion", QStringLiteral("节点 %1").arg(i)}});
        servers.setServerEntityList(list);

        QQmlApplicationEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine.loadData(QByteArrayLiteral(
            "import QtQuick\nimport QtQuick.Controls.Basic\nimport Qel\n"
            "ApplicationWindow { width: 420; height: 700; visible: true\n"
            "  HomeNode { width: parent.width; height: 80 } }"));
        QCOMPARE(engine.rootObjects().size(), 1);
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QQuickItem *root = window->contentItem();
        auto *view = qvariant_cast<HomeNode *>(findItemNamed(root, QStringLiteral("homeNode"))->property("model"));
        QVERIFY(view);
        QTRY_VERIFY(view->restored());
        QMetaObject::invokeMethod(view, "openSheet");
        QQuickItem *row = nullptr;
        QTRY_VERIFY((row = findItemNamed(root, QStringLiteral("nodeRow0"))) && row->isVisible());
        QQuickItem *bar = findItemNamed(root, QStringLiteral("nodeScrollBar"));
        QQuickItem *listView = findItemNamed(root, QStringLiteral("nodeListView"));
        QVERIFY(bar && listView);
        QTest::qWait(500); // the sheet's enter transition
        // The limit of 2 only tells the two data rows apart and is not the sheet's capacity. A new
        // data row of, say, 3 nodes would expect a bar here even if the list still fits.
        QCOMPARE(bar->isVisible(), nodes > 2);

        // The reason matters: Qt Quick Controls report visual focus for keyboard reasons such as
        // Tab, but not for a mouse click.
        row->forceActiveFocus(Qt::TabFocusReason);
        QQuickItem *ring = findItemNamed(row, QStringLiteral("nodeRowFocusRing"));
        QVERIFY(ring);
        QTRY_VERIFY(ring->isVisible());
        // Ring, row and bar have different parents, so their rectangles are mapped into the list
        // view's coordinates before being compared.
        const QRectF ringInList = ring->mapRectToItem(listView, QRectF(0, 0, ring->width(), ring->height()));
        const QRectF rowInList = row->mapRectToItem(listView, QRectF(0, 0, row->width(), row->height()));
        QVERIFY2(rowInList.contains(ringInList), qPrintable(QStringLiteral("ring %1,%2 %3x%4 outside the row")
                                                                .arg(ringInList.x()).arg(ringInList.y())
                                                                .arg(ringInList.width()).arg(ringInList.height())));
        // With a bar, the ring must end at or before the bar's left edge; without one, the list's
        // own width is the limit.
        if (bar->isVisible())
            QVERIFY(ringInList.right() <= bar->mapRectToItem(listView, QRectF(0, 0, bar->width(), bar->height())).left());
        else
            QVERIFY(ringInList.right() <= listView->width());
    }

    // Node names and labels come from the backend and are shown as they are: markup in them is
    // neither rendered nor followed (an image tag would otherwise be fetched from its address).
    void backendTextsStayText()
    {
        DevServerProcess dev;
        QVERIFY2(dev.start(), qPrintable(dev.errorString()));
        QString error;
        QVERIFY2(AppSettings::load(dev.clientConfigPath(), &error), qPrintable(error));
        // Builds a text whose image address points at the local server, so rendering it as rich
        // text would leave a request there. The name in the path tells the node name and the
        // congestion label apart.
        const auto tag = [&](const char *name) {
            return QStringLiteral("<img src=\"%1/static/%2.png\"><b>节点</b>").arg(dev.baseUrl(), QString::fromLatin1(name));
        };

        ServerModel servers;
        SharedModels::instance().serverModel = &servers;
        auto restoreModels = qScopeGuard([] { SharedModels::instance().serverModel = nullptr; });
        const ServerEntity node = ServerEntity::fromMap({{"id", 1}, {"serverRegion", tag("name")},
                                                         {"congestionStateLabel", tag("label")}});
        servers.setServerEntityList({node});
        // Selecting the node as well puts its name into the home row's label, so that label is
        // tested along with the sheet's row.
        servers.setSelectServerEntity(node);

        TrustedNetworkFactory factory;
        QQmlApplicationEngine engine;
        engine.setNetworkAccessManagerFactory(&factory);
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine.loadData(QByteArrayLiteral(
            "import QtQuick\nimport QtQuick.Controls.Basic\nimport Qel\n"
            "ApplicationWindow { width: 420; height: 700; visible: true\n"
            "  HomeNode { width: parent.width; height: 80 } }"));
        QCOMPARE(engine.rootObjects().size(), 1);
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QQuickItem *root = window->contentItem();
        auto *view = qvariant_cast<HomeNode *>(findItemNamed(root, QStringLiteral("homeNode"))->property("model"));
        QVERIFY(view);
        QTRY_VERIFY(view->restored());
        // The text property returns the raw string whichever way it is drawn, so this only shows
        // that the name has arrived. The width comparison and the request log below tell how it
        // was rendered.
        QTRY_COMPARE(findItemNamed(root, QStringLiteral("nodeLabel"))->property("text").toString(), tag("name"));
        QMetaObject::invokeMethod(view, "openSheet");
        QQuickItem *row = nullptr;
        QTRY_VERIFY((row = findItemNamed(root, QStringLiteral("nodeRow0"))) && row->isVisible());
        // The absence of a request cannot be polled for, so a fixed time is left in which a
        // wrongly started fetch would reach the server.
        QTest::qWait(1500);
        // What is drawn is the text itself: as wide as the same text drawn plainly.
        QQuickItem *label = findItemNamed(root, QStringLiteral("nodeLabel"));
        QQmlComponent plainText(&engine);
        plainText.setData("import QtQuick\nText { textFormat: Text.PlainText }", QUrl());
        std::unique_ptr<QObject> reference(plainText.create());
        QVERIFY(reference);
        // The reference must share the label's font, or the widths would differ for reasons
        // unrelated to markup. Rendered as rich text, the label would lose the visible tag
        // characters and measure differently.
        reference->setProperty("font", label->property("font"));
        reference->setProperty("text", tag("name"));
        QCOMPARE(label->property("contentWidth").toReal(), reference->property("contentWidth").toReal());
        // One entry per address, empty when it was not requested. On failure the comparison
        // therefore names the text that was fetched, for example "label" in the second place.
        const QStringList fetched = {dev.requests(QStringLiteral("/static/name.png")).size() ? QStringLiteral("name") : QString(),
                                     dev.requests(QStringLiteral("/static/label.png")).size() ? QStringLiteral("label") : QString()};
        QCOMPARE(fetched, (QStringList{QString(), QString()}));
        warnings().clear();
    }
};

// These tests open windows, so they need the main function that creates a GUI application. Test
// slots run in the order of their declaration.
QTEST_MAIN(TestHomeQml)
#include "tst_home_qml.moc"
