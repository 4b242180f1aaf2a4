/*
 * Loads the QML pages from the app's resources and drives them in real windows, with recording
 * services in place of the real ones. One test loads single pages on their own; the other is one
 * long walk through the main window, in which each step starts from the state the last one left.
 * Items are found by object name, and state that settles later is polled with the QTRY macros. QML
 * warnings are collected throughout, emptied before each test function or data row, and must be
 * empty at its end.
 */
#include "recording_services.h"
#include "shell/app_font.h"
#include "shell/app_tool.h"
#include "shell/application.h"
#include "shell/loading_view.h"
#include "shell/my_app.h"
#include "shell/navigator_util.h"
#include "support/quick_probe.h"

#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

// A static QML plugin has to be referenced by name, or the linker may leave it out and the Qel
// module would not be found.
Q_IMPORT_QML_PLUGIN(QelPlugin)

namespace {
using quick_probe::warnings;

// Takes a window or an item, so a search can cover everything or be narrowed to one page.
QQuickItem *findItem(QObject *root, const QString &name)
{
    if (auto *w = qobject_cast<QQuickWindow *>(root))
        return findItemNamed(w->contentItem(), name); // holds the pages and the overlay layer
    return findItemNamed(qobject_cast<QQuickItem *>(root), name);
}

// Counts the item itself and all its descendants, whether visible or not. An overlay that is still
// fading out therefore counts as 1 until it has left the tree.
int countItems(QQuickItem *item, const QString &name)
{
    if (!item)
        return 0;
    int n = item->objectName() == name ? 1 : 0;
    for (QQuickItem *child : item->childItems())
        n += countItems(child, name);
    return n;
}

bool shown(QQuickItem *item)
{
    // isVisible already takes hidden parents into account, but opacity is the item's own. A null
    // item counts as not shown, so the result of a search can be passed straight in.
    return item && item->isVisible() && item->opacity() > 0;
}
} // namespace

// The shell's QML in the real window: every page loads without warnings; first start, privacy
// screen, start screen with the home route, an unknown route, the overlay and the toasts.
class TestShellQml : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // The recording services get the address of this list, and the start-up test reads the order
    // of their calls from it.
    QStringList m_calls;

private slots:
    void initTestCase()
    {
        // Set before the application objects below are touched, so that stored data goes to the
        // temporary directory and the first start finds nothing saved.
        qputenv("XDG_DATA_HOME", m_dir.filePath("data").toUtf8());
        installAppFont();
        Application::setServices(std::make_unique<RecordingServices>(&m_calls));
        MyApp::instance()->setQuitOnExit(false);
        quick_probe::installWarningCollector();
    }

    void cleanupTestCase() { quick_probe::removeWarningCollector(); }

    // Qt Test runs this before every test function and every data row, so one page's warnings are
    // not charged to the next.
    void init() { warnings().clear(); }

    void eachPageLoadsAlone_data()
    {
        QTest::addColumn<QString>("file");
        for (const char *f : {"shell/PrivacyPage.qml", "shell/NotFindPage.qml", "shell/TitleBar.qml",
                              "shell/LoadingOverlay.qml", "shell/ToastLayer.qml",
                              "screens/HomePage.qml", "account/LoginPage.qml",
                              "account/RegisterPage.qml", "account/ResetPassPage.qml"})
            QTest::newRow(f) << QString::fromLatin1(f);
    }

    void eachPageLoadsAlone()
    {
        QFETCH(QString, file);
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        // A qrc URL is loaded synchronously, so the component is ready, or has failed, as soon as
        // it is built.
        QQmlComponent c(&engine, QUrl("qrc:/qt/qml/Qel/" + file));
        QVERIFY2(c.isReady(), qPrintable(c.errorString()));
        std::unique_ptr<QObject> obj(c.create());
        QVERIFY2(obj, qPrintable(c.errorString()));
        QQuickWindow window;
        window.resize(420, 700);
        auto *item = qobject_cast<QQuickItem *>(obj.get());
        QVERIFY(item);
        // This sets the visual parent only; obj still owns the page. The window is declared later
        // and so is destroyed first, while the engine outlives both.
        item->setParentItem(window.contentItem());
        item->setSize(QSizeF(420, 700));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Leaves time for warnings that come only after the first frame or from delayed handlers.
        QTest::qWait(50);
        QVERIFY2(warnings().isEmpty(), qPrintable(warnings().join('\n')));
    }

    void firstStartThroughHome()
    {
        QQmlApplicationEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine.load(QUrl("qrc:/qt/qml/Qel/shell/Main.qml"));
        // A failed load leaves the list empty, so this has to hold before first() is called.
        QCOMPARE(engine.rootObjects().size(), 1);
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QCOMPARE(window->size(), QSize(420, 700));
        QCOMPARE(window->title(), QStringLiteral("Qel"));

        // An empty store: the privacy screen comes first.
        QTRY_VERIFY(shown(findItem(window, "privacyPage")));
        QVERIFY(!findItem(window, "startPage"));
        QStringList texts;
        // A std::function, because the lambda has to call itself. It picks up the text property of
        // every item under the page, visible or not.
        std::function<void(QQuickItem *)> collect = [&](QQuickItem *item) {
            if (item->metaObject()->indexOfProperty("text") >= 0)
                texts << item->property("text").toString();
            for (QQuickItem *child : item->childItems())
                collect(child);
        };
        collect(findItem(window, "privacyPage"));
        // The separator keeps a phrase from matching across two neighbouring items, as none of the
        // phrases contains it.
        const QString all = texts.join('|');
        for (const char *needle : {"亲爱的用户，感谢您信任并使用Qel加速器!", "【重点】", "《服务条款》",
                                   "《隐私政策》", "同意并继续", "不同意并退出",
                                   "Qel将会一如既往坚守使命，为您提供更优质的加速服务！"})
            QVERIFY2(all.contains(QString::fromUtf8(needle)), needle);

        QQuickItem *agree = findItem(window, "agreeButton");
        QQuickItem *refuse = findItem(window, "refuseButton");
        QVERIFY(agree && refuse);
        QVERIFY(agree->width() >= 240 && agree->height() >= 40);
        QVERIFY(refuse->width() >= 240 && refuse->height() >= 40);
        QCOMPARE(agree->property("background").value<QQuickItem *>()->property("color").value<QColor>(),
                 QColor("#3A5BE0"));

        clickItem(agree);
        QTRY_VERIFY(shown(findItem(window, "homePage")));
        // The relay call is the last of the three expected, so once it is there the order can be
        // compared. The anchored pattern drops other recorded calls but keeps the order of those
        // left.
        QTRY_VERIFY(m_calls.contains("relay"));
        QCOMPARE(m_calls.filter(QRegularExpression("^(models|relay|session)$")),
                 QStringList({"models", "session", "relay"}));
        // Both buttons turned pale and the refusal no longer ends anything.
        QCOMPARE(agree->property("background").value<QQuickItem *>()->property("color").value<QColor>(),
                 QColor("#F2F6FF"));
        QCOMPARE(refuse->property("background").value<QQuickItem *>()->property("color").value<QColor>(),
                 QColor("#F2F6FF"));
        // Raises the signal directly, without a mouse event, so the handler is reached even where
        // the home screen covers the button.
        QMetaObject::invokeMethod(refuse, "clicked");
        QTest::qWait(100);
        QVERIFY(!MyApp::instance()->isExiting());

        // An unknown route pushes the not-found screen; its back control returns home.
        NavigatorUtil::instance()->navigate(QStringLiteral("/nowhere"));
        QTRY_VERIFY(shown(findItem(window, "notFindPage")));
        // Searched inside the not-found page only, so a back button of another page cannot be
        // picked by mistake.
        QQuickItem *back = findItem(findItem(window, "notFindPage"), "backButton");
        QVERIFY(back);
        QTest::qWait(400); // let the push transition finish
        clickItem(back);
        // Waits for the page to leave the item tree, not just to be hidden.
        QTRY_VERIFY(!findItem(window, "notFindPage"));
        QVERIFY(shown(findItem(window, "homePage")));

        // A back action leaves a pushed screen; on the home screen it is consumed and leaves
        // nothing.
        NavigatorUtil::instance()->navigate(QStringLiteral("/nowhere"));
        QTRY_VERIFY(shown(findItem(window, "notFindPage")));
        QTest::qWait(400);
        QTest::keyClick(window, Qt::Key_Back);
        QTRY_VERIFY(!findItem(window, "notFindPage"));
        QQuickItem *home = findItem(window, "homePage");
        QQuickItem *navigator = findItem(window, "navigator");
        QVERIFY(home && navigator);
        // Keys go to the item with the active focus, so the focus must be back on the home screen
        // before its key handling can be tested.
        QTRY_VERIFY(window->activeFocusItem() == home || home->isAncestorOf(window->activeFocusItem()));
        for (const Qt::Key key : {Qt::Key_Back, Qt::Key_Escape}) {
            // Built and sent by hand because keyClick does not tell whether the event was
            // accepted; sendEvent delivers it before returning.
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
            QCoreApplication::sendEvent(window, &press);
            QVERIFY2(press.isAccepted(), "the home screen let a back action through");
            QTest::qWait(300);
            // A depth of 1 means that the home screen is the only page left on the stack.
            QCOMPARE(navigator->property("depth").toInt(), 1);
            QCOMPARE(navigator->property("currentItem").value<QQuickItem *>(), home);
            QVERIFY(shown(home) && window->isVisible());
        }

        // Overlay: one at most, above the pages.
        LoadingView::singleton()->show();
        LoadingView::singleton()->show();
        QCOMPARE(countItems(window->contentItem(), "loadingOverlay"), 1);
        // A single dismiss has to undo both calls to show, so calls to show are not counted up.
        LoadingView::singleton()->dismiss();
        QTRY_COMPARE(countItems(window->contentItem(), "loadingOverlay"), 0);

        // Toasts stack.
        AppTool::showTopToast(QStringLiteral("节点连接失败"), true);
        AppTool::showTopToast(QStringLiteral("已连接"), false);
        QTRY_COMPARE(countItems(window->contentItem(), "toast"), 2);
        {
            // These raw pointers are good only while the toasts exist, so their geometry is
            // checked before the wait for their removal.
            QList<QQuickItem *> toasts;
            std::function<void(QQuickItem *)> collectToasts = [&](QQuickItem *item) {
                if (item->objectName() == "toast")
                    toasts << item;
                for (QQuickItem *child : item->childItems())
                    collectToasts(child);
            };
            collectToasts(window->contentItem());
            QTRY_VERIFY(toasts.at(0)->height() > 10 && toasts.at(1)->height() > 10);
            // Measures afresh on each call, so the retry below sees the new layout; a and b are
            // then fixed copies of the settled positions.
            const auto rect = [&](int i) {
                return toasts.at(i)->mapRectToScene(toasts.at(i)->boundingRect());
            };
            // The column lays its toasts out at the next polish.
            QTRY_VERIFY2(!rect(0).intersects(rect(1)), "stacked toasts overlap");
            const QRectF a = rect(0);
            const QRectF b = rect(1);
            QVERIFY(a.top() < b.top());
            // 210 is the middle of the 420 wide window; each toast may be off by less than one
            // pixel.
            QVERIFY(qAbs(a.center().x() - 210) < 1 && qAbs(b.center().x() - 210) < 1);
            QVERIFY(a.width() > 80); // holds its text, not just the icon
        }
        // Nothing dismisses the toasts here; they have to go by themselves within five seconds.
        QTRY_COMPARE_WITH_TIMEOUT(
            countItems(window->contentItem(), "toast"), 0, 5000);

        // Covers the whole walk, as the list was last emptied before this function began.
        QVERIFY2(warnings().isEmpty(), qPrintable(warnings().join('\n')));
    }
};

QTEST_MAIN(TestShellQml)
#include "tst_shell_qml.moc"
