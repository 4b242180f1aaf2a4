/*
 * Runs the shell's singletons in one process and checks what they leave behind: child items, toast
 * rows, stored preferences and the service calls written to m_calls. Preferences and recorded
 * calls are emptied before each test function and data row, but the singletons keep their state,
 * so toasts can outlast the test that raised them. Qt Test runs the slots in order of declaration,
 * and that order matters: the toast test expects an empty list, so it comes before the launcher
 * tests, and the closing test leaves the application exiting, so it comes last.
 */
#include "support/await_task.h"
#include "support/log_capture.h"
#include "recording_services.h"
#include "backend/app_settings.h"
#include "backend/shared_preferences_util.h"
#include "shell/app_tool.h"
#include "shell/application.h"
#include "shell/loading_view.h"
#include "shell/my_app.h"
#include "shell/privacy_page.h"
#include "shell/url_launcher.h"

#include <QElapsedTimer>
#include <QMenu>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlExtensionPlugin>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QtTest>

// Pulls in the statically linked QML plugin, which the linker could otherwise drop because nothing
// here refers to it by name.
Q_IMPORT_QML_PLUGIN(QelPlugin)

// The shell's screen services and root object: loading overlay, toasts, the privacy screen's
// buttons, the first-screen choice, close handling and the exit sequence.
class TestShellServices : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Service calls in the order they were made, as text such as "base:" followed by an address,
    // or "stop666".
    QStringList m_calls;

    SharedPreferencesUtil &prefs() { return SharedPreferencesUtil::getInstance(); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Set before this class first touches the preferences, so that the store is looked up in
        // the temporary folder and not in the user's own data.
        qputenv("XDG_DATA_HOME", m_dir.filePath("data").toUtf8());
        Application::setServices(std::make_unique<RecordingServices>(&m_calls));
        QString error;
        // Later tests read webSite and mainlandBaseUrl from these settings. A failure in
        // initTestCase skips all tests, so none runs on settings that did not load.
        QVERIFY2(AppSettings::load(QString(), &error), qPrintable(error));
    }

    void init()
    {
        m_calls.clear();
        // Waits for the clearing to finish; otherwise it could still be running when the test
        // writes its own values.
        QVERIFY(awaitTask(prefs().clear()));
    }

    void loadingOverlayAtMostOne()
    {
        QQmlEngine engine;
        QQmlComponent c(&engine);
        // The size given here is the one the overlay is expected to take over below.
        c.setData("import QtQuick\nItem { width: 420; height: 700 }", QUrl());
        std::unique_ptr<QObject> root(c.create());
        auto *host = qobject_cast<QQuickItem *>(root.get());
        QVERIFY(host);

        LoadingView *view = LoadingView::singleton();
        LogCapture log;
        // Without a window to show it in, showing fails, is logged and changes nothing.
        view->attachHost(nullptr);
        view->show();
        QVERIFY(!view->isShown());
        QVERIFY(log.contains("showLoading error"));

        view->attachHost(host);
        // Two calls in a row must leave one overlay: the host has a single child and
        // "showLoading2" is logged once.
        view->show();
        view->show();
        QVERIFY(view->isShown());
        QCOMPARE(host->childItems().size(), 1);
        QQuickItem *overlay = host->childItems().first();
        QCOMPARE(overlay->objectName(), QStringLiteral("loadingOverlay"));
        QCOMPARE(overlay->width(), 420.0);
        QCOMPARE(overlay->height(), 700.0);
        QCOMPARE(log.lines().filter("showLoading2").size(), 1);

        view->dismiss();
        QVERIFY(!view->isShown());
        // isShown turns false at once, but the item may leave the host only when the event loop
        // runs, so the child count is polled.
        QTRY_COMPARE(host->childItems().size(), 0);
        log.clear();
        view->dismiss(); // nothing shown: only the log line
        QVERIFY(log.contains("dismissLoading"));
        QVERIFY(!view->isShown());

        view->show(); // shows again after a dismiss
        QCOMPARE(host->childItems().size(), 1);
        view->dismiss();
        // The view is a singleton and outlives this host, so it has to let go of it before the
        // root object is destroyed.
        view->attachHost(nullptr);
    }

    void toastsStackAndEachLastsThreeSeconds()
    {
        ToastModel *toasts = AppTool::instance()->toasts();
        QCOMPARE(toasts->rowCount(), 0);
        QElapsedTimer clock;
        clock.start();
        AppTool::showTopToast(QStringLiteral("[网络错误]登录失败"), true);
        // The gap separates the two expiry times: the first toast is due at about 3000 ms on this
        // clock and the second at about 3600 ms.
        QTest::qWait(600);
        AppTool::showTopToast(QStringLiteral("已复制"), false);
        QCOMPARE(toasts->rowCount(), 2);
        QCOMPARE(toasts->messageAt(0), QStringLiteral("[网络错误]登录失败"));
        QVERIFY(toasts->isErrorAt(0));
        QCOMPARE(toasts->messageAt(1), QStringLiteral("已复制"));
        QVERIFY(!toasts->isErrorAt(1));

        QTRY_COMPARE_WITH_TIMEOUT(toasts->rowCount(), 1, 5000);
        const qint64 firstGone = clock.elapsed();
        // The lower bound leaves room for timer tolerance. The upper one lies before the second
        // toast is due, so the first must have gone on its own timer.
        QVERIFY2(firstGone >= 2900 && firstGone < 3500, qPrintable(QString::number(firstGone)));
        QCOMPARE(toasts->messageAt(0), QStringLiteral("已复制"));
        QTRY_COMPARE_WITH_TIMEOUT(toasts->rowCount(), 0, 5000);
        // The second toast counts its three seconds from its own start at 600 ms. A timer shared
        // with the first would have removed it too early.
        QVERIFY(clock.elapsed() >= 3500);
    }

    void privacyButtonsActOnce()
    {
        PrivacyPageModel agreeFirst;
        QSignalSpy acted(&agreeFirst, &PrivacyPageModel::actedChanged);
        QVERIFY(agreeFirst.agree());
        QVERIFY(agreeFirst.acted());
        QVERIFY(!agreeFirst.agree());
        QVERIFY(!agreeFirst.refuse()); // a refusal after agreeing is ignored: no exit
        QCOMPARE(acted.size(), 1);
        // Shows that the ignored refusal did not reach the application object, where it would have
        // started the exit.
        QVERIFY(!MyApp::instance()->isExiting());

        const QString page = PrivacyPageModel::sitePage("/protocol-private").toString();
        // Checking for ".dev/" directly before the path also catches a doubled slash where the
        // site address and the path are joined.
        QVERIFY2(page.startsWith(AppSettings::instance().webSite) && page.endsWith(".dev/protocol-private"),
                 qPrintable(page));
    }

    void launcherOpensOnlyWebAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("opens");
        // An address opens only with an http or https scheme, in either case, and a host. The rows
        // below fail one of these conditions, or, like "blank inside", are not a valid URL at all.
        QTest::newRow("https") << "https://qel.dev/protocol-private" << true;
        QTest::newRow("http with port and query") << "http://127.0.0.1:8443/pay/1?a=b" << true;
        QTest::newRow("upper-case scheme") << "HTTPS://qel.dev/" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("custom scheme") << "Qel://myOrder" << false;
        QTest::newRow("mailto") << "mailto:someone@qel.dev" << false;
        QTest::newRow("relative") << "/pay/QEL1" << false;
        QTest::newRow("no host") << "https:///path" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("blank inside") << "https://qel .dev/" << false;
        QTest::newRow("smb") << "smb://host/share" << false;
        QTest::newRow("ms-msdt") << "ms-msdt:/id PCWDiagnostic /skip force" << false;
        QTest::newRow("search-ms") << "search-ms:query=x&crumb=location:\\\\host\\share" << false;
    }

    void launcherOpensOnlyWebAddresses()
    {
        QFETCH(QString, address);
        QFETCH(bool, opens);
        QList<QUrl> opened;
        // Records the URL in place of starting a browser, and returns true to report success.
        UrlLauncher::instance()->setOpener([&](const QUrl &u) {
            opened << u;
            return true;
        });
        // Toasts from earlier rows may still be showing, so the checks count from here. With 2
        // rows before, a refusal gives 3, and the new toast is at index 2.
        const int toastsBefore = AppTool::instance()->toasts()->rowCount();
        QCOMPARE(UrlLauncher::instance()->openExternal(address), opens);
        UrlLauncher::instance()->setOpener({});
        ToastModel *toasts = AppTool::instance()->toasts();
        if (opens) {
            QCOMPARE(opened.size(), 1);
            QCOMPARE(opened.first(), QUrl(address));
            QCOMPARE(toasts->rowCount(), toastsBefore);
        } else {
            // A refused address must not reach the opener at all; an error toast alone would not
            // be enough.
            QVERIFY(opened.isEmpty());
            QCOMPARE(toasts->rowCount(), toastsBefore + 1);
            QCOMPARE(toasts->messageAt(toastsBefore), QStringLiteral("链接地址无效"));
            QVERIFY(toasts->isErrorAt(toastsBefore));
        }
    }

    void launcherReportsAFailedOpen()
    {
        // The address used here is valid, so the failure comes from the opener itself and gets a
        // different message from the one for a refused address.
        UrlLauncher::instance()->setOpener([](const QUrl &) { return false; });
        ToastModel *toasts = AppTool::instance()->toasts();
        const int before = toasts->rowCount();
        QVERIFY(!UrlLauncher::instance()->openExternal(QStringLiteral("https://qel.dev/")));
        UrlLauncher::instance()->setOpener({});
        QCOMPARE(toasts->rowCount(), before + 1);
        QCOMPARE(toasts->messageAt(before), QStringLiteral("无法打开浏览器"));
    }

    void privacyLinksGoThroughTheLauncher()
    {
        QList<QUrl> opened;
        UrlLauncher::instance()->setOpener([&](const QUrl &u) {
            opened << u;
            return true;
        });
        PrivacyPageModel model;
        model.openTerms();
        model.openPrivacy();
        // Dropped before the checks: a failing QCOMPARE returns at once, and the singleton would
        // keep a lambda that refers to a list already destroyed.
        UrlLauncher::instance()->setOpener({});
        QCOMPARE(opened.size(), 2);
        QCOMPARE(opened.at(0), PrivacyPageModel::sitePage("/protocol-service"));
        QCOMPARE(opened.at(1), PrivacyPageModel::sitePage("/protocol-private"));
    }

    void firstScreenChoice_data()
    {
        QTest::addColumn<QString>("storedUrl");
        QTest::addColumn<int>("privateState"); // -1 absent, 0/1 stored, 2 stored with a wrong type
        QTest::addColumn<bool>("expected");
        QTest::newRow("empty store") << QString() << -1 << false;
        QTest::newRow("agreed before") << QStringLiteral("https://api.example") << 1 << true;
        QTest::newRow("stored false") << QStringLiteral("https://api.example") << 0 << false;
        QTest::newRow("unreadable state") << QString() << 2 << false;
    }

    void firstScreenChoice()
    {
        QFETCH(QString, storedUrl);
        QFETCH(int, privateState);
        QFETCH(bool, expected);
        if (!storedUrl.isEmpty())
            QVERIFY(awaitTask(prefs().setString("QEL_BEST_URL", storedUrl)));
        if (privateState == 0 || privateState == 1)
            QVERIFY(awaitTask(prefs().setBool("QEL_PRIVATE_STATE", privateState == 1)));
        // Puts text under a key that is read as a bool. The read cannot give a usable answer, and
        // that has to count as not agreed.
        if (privateState == 2)
            QVERIFY(awaitTask(prefs().setString("QEL_PRIVATE_STATE", "yes")));

        QSignalSpy chosen(MyApp::instance(), &MyApp::firstScreenChosen);
        // The answer comes as a signal, so the spy is made first and then polled. No window is
        // attached yet, so there is no first frame to wait for.
        MyApp::instance()->chooseFirstScreen();
        QTRY_COMPARE(chosen.size(), 1);
        QCOMPARE(chosen.at(0).at(0).toBool(), expected);

        const QString mainland = AppSettings::instance().mainlandBaseUrl;
        QVERIFY(!mainland.isEmpty());
        // A stored address wins and stays as it is. Without one the mainland address is used and
        // also written back to the store.
        const QString best = storedUrl.isEmpty() ? mainland : storedUrl;
        QCOMPARE(awaitTask(prefs().getString("QEL_BEST_URL")), std::optional<QString>(best));
        // With nothing stored the base address is set twice, first empty and then to the mainland
        // address. Only the first entries are compared, so later service calls do not matter.
        if (storedUrl.isEmpty())
            QCOMPARE(m_calls.mid(0, 2), QStringList({"base:", "base:" + mainland}));
        else
            QCOMPARE(m_calls.mid(0, 1), QStringList({"base:" + storedUrl}));
    }

    // Last: it ends with the exit sequence.
    void closeHidesThenExitSequence()
    {
        QQmlEngine engine;
        QQmlComponent c(&engine);
        // The QML handler turns down every close event and passes the decision to
        // handleCloseRequest, so closing only ever hides the window or starts the exit.
        c.setData("import QtQuick\nWindow { onClosing: (close) => { close.accepted = false; "
                  "handler.handleCloseRequest() } }",
                  QUrl());
        // Has to be set before create(), so that the name resolves inside the component.
        engine.rootContext()->setContextProperty("handler", MyApp::instance());
        std::unique_ptr<QObject> obj(c.create());
        QPointer<QQuickWindow> window = qobject_cast<QQuickWindow *>(obj.get());
        QVERIFY(window);
        MyApp *app = MyApp::instance();
        // Lets the exit sequence run to its exited signal without ending the test program.
        app->setQuitOnExit(false);
        app->attachWindow(window);

        QVERIFY(window->isVisible());
        QCOMPARE(window->size(), QSize(420, 700));
        // Equal minimum and maximum sizes keep the user from resizing the window.
        QCOMPARE(window->minimumSize(), QSize(420, 700));
        QCOMPARE(window->maximumSize(), QSize(420, 700));
        QVERIFY(!(window->flags() & Qt::WindowMaximizeButtonHint));
        // This flag decides what the next close request does: while it is on, the window is hidden
        // and the flag goes off; while it is off, the program exits. Opening the window from the
        // tray turns it on again.
        QVERIFY(app->preventClose());
        // The first screen is built only once the window has shown its first frame.
        QSignalSpy frames(window.data(), &QQuickWindow::frameSwapped);
        // -1 means that nothing was chosen yet, which keeps that case apart from a choice made
        // after zero frames.
        int framesWhenChosen = -1;
        connect(app, &MyApp::firstScreenChosen, this, [&] { framesWhenChosen = int(frames.size()); },
                Qt::SingleShotConnection);
        app->chooseFirstScreen();
        QTRY_VERIFY(framesWhenChosen >= 0);
        QVERIFY2(framesWhenChosen >= 1, "the first screen came before the first frame");
        m_calls.clear(); // the choice sets the base address, as checked above
        QTRY_VERIFY(app->trayIcon()); // after the first frame
        QCOMPARE(app->trayIcon()->toolTip(), QStringLiteral("Qel"));
        QVERIFY(!app->trayIcon()->icon().isNull());
        QStringList menu;
        for (QAction *a : app->trayIcon()->contextMenu()->actions())
            menu << a->objectName() + "=" + a->text();
        QCOMPARE(menu, QStringList({"open=打开", "exit=退出"}));

        // Close button: hidden, flag off; tray left click: shown, flag on; close again: hidden.
        LogCapture log;
        // The close event is handled inside this call, so the results can be checked on the next
        // lines without waiting.
        window->close();
        QVERIFY(!window->isVisible());
        QVERIFY(!app->preventClose());
        QVERIFY(log.contains("CLOSE..."));
        // The signal is emitted by hand, so no real tray click is needed.
        emit app->trayIcon()->activated(QSystemTrayIcon::Trigger);
        QVERIFY(window->isVisible());
        QVERIFY(app->preventClose());
        emit app->trayIcon()->activated(QSystemTrayIcon::Context); // only pops the menu
        QVERIFY(window->isVisible());
        window->close();
        QVERIFY(!window->isVisible());
        // Hiding and showing the window must not stop any service; that belongs to the exit alone.
        QVERIFY(m_calls.isEmpty());

        // A close request that finds the flag off (the window is in the tray) ends the program.
        QSignalSpy exited(app, &MyApp::exited);
        QSignalSpy exitingChanged(app, &MyApp::exitingChanged);
        QElapsedTimer clock;
        clock.start();
        app->handleCloseRequest();
        QTRY_COMPARE(exitingChanged.size(), 1);
        // Both stops are already recorded, in this order, when the exit is announced, so they come
        // before the pause.
        QCOMPARE(m_calls, QStringList({"stop666", "stop668"}));
        // Ends at about 700 ms, inside the pause, where the icon must still be there and exited
        // must not have fired.
        QTest::qWait(700);
        QVERIFY(app->trayIcon()); // still there during the one-second pause
        QCOMPARE(exited.size(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(exited.size(), 1, 3000);
        QVERIFY(clock.elapsed() >= 1000);
        QVERIFY(!app->trayIcon());
        QVERIFY(log.contains("程序运行结束.."));

        // Everything after the start of the exit is ignored; the cores are stopped once.
        app->exitApp();
        app->openWindow();
        // Gives any wrongly queued work a chance to run before the list is compared again.
        QTest::qWait(50);
        QCOMPARE(m_calls, QStringList({"stop666", "stop668"}));
    }
};

// With Qt Widgets linked, QTEST_MAIN creates a QApplication, which the tray icon's QMenu needs.
QTEST_MAIN(TestShellServices)
#include "tst_shell_services.moc"
