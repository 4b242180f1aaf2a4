/*
 * Resolves each route of the table through the router and compiles the page address that comes
 * back. Pages are only compiled as a rule; when a picture folder is given, the screenshot helper
 * also creates the page with the matched properties in a window of its own and saves what it
 * draws.
 */
#include "shell/app_startup.h"
#include "shell/routers.h"

#include <QApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(QelPlugin)

// Every route of the table opens its own screen, not the not-found screen, and that screen's
// QML compiles.
class TestRouteScreens : public QObject
{
    Q_OBJECT

    static void screenshot(QQmlEngine &engine, QQmlComponent &component, const QVariantMap &properties,
                           const QString &file)
    {
        QQuickWindow window;
        window.resize(420, 700);
        window.setColor(Qt::white);
        QObject *object = component.createWithInitialProperties(properties, engine.rootContext());
        auto *page = qobject_cast<QQuickItem *>(object);
        if (!page)
            return;
        // This sets only the visual parent, so the window does not own the page; it is deleted
        // below while the window still exists.
        page->setParentItem(window.contentItem());
        page->setSize(QSizeF(420, 700));
        window.show();
        QTest::qWait(1500);
        window.grabWindow().save(file);
        delete object;
    }

private slots:
    void everyRouteHasItsScreen()
    {
        Router router;
        Routers::configureRoutes(router);
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        // Without a lower bound, an empty table would let the loop pass with nothing checked.
        QVERIFY(router.routes().size() >= 18);
        // With QEL_SCREENSHOT_DIR set, each screen is also drawn into that folder.
        const QString shotDir = qEnvironmentVariable("QEL_SCREENSHOT_DIR");
        for (const Router::Route &route : router.routes()) {
            // A route with params a and b is matched as path?a=...&b=..., so its parameters arrive
            // as they would in a real address.
            QString path = route.path;
            QStringList query;
            for (const QString &name : route.params)
                query << name + u'=' + Router::encodeParam(QStringLiteral("https://x.test/"));
            if (!query.isEmpty())
                path += u'?' + query.join(u'&');
            const Router::Match m = router.match(path);
            QVERIFY2(m.found, qPrintable(route.path));
            QVERIFY2(!m.page.toString().contains(QLatin1String("NotFindPage")), qPrintable(route.path));
            QQmlComponent component(&engine, m.page);
            QTRY_VERIFY2(!component.isLoading(), qPrintable(route.path));
            QVERIFY2(component.isReady(), qPrintable(route.path + u' ' + component.errorString()));
            // The path brings its own slash; the root path alone would give a file named just
            // ".png".
            if (!shotDir.isEmpty())
                screenshot(engine, component, m.properties,
                           shotDir + (route.path == QLatin1String("/") ? QStringLiteral("/home") : route.path) + QStringLiteral(".png"));
        }
    }
};

// Written out instead of QTEST_MAIN because the web engine must be prepared before the application
// object exists.
int main(int argc, char *argv[])
{
    prepareWebEngine(); // as the program does: the web engine loads with the first web screen
    QApplication app(argc, argv);
    TestRouteScreens test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_route_screens.moc"
