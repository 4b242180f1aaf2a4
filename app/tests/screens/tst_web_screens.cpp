#include "shell/app_startup.h"
#include "backend/app_settings.h"
#include "backend/config_entity.h"
#include "screens/about_page.h"
#include "shell/application.h"
#include "shell/navigator_util.h"
#include "shell/routers.h"
#include "shell/shared_models.h"
#include "shell/url_launcher.h"
#include "tunnel/server_model.h"

#include "account/account_fixture.h"
#include "support/log_capture.h"
#include "support/quick_probe.h"

#include <QApplication>
#include <QDesktopServices>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QProcess>
#include <QtTest>

#include <cstdio>
#include <unistd.h>

Q_IMPORT_QML_PLUGIN(QelPlugin)

using namespace accounttest;

namespace {

// Runs a script in a web view and keeps its result.
const QByteArray kScriptRunner = R"(
import QtQuick
QtObject {
    property var result
    property bool done: false
    function run(view, script) {
        done = false
        view.runJavaScript(script, function(r) { result = r; done = true })
    }
}
)";

QByteArray page(const QString &title, const QString &body)
{
    return QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"><title>%1</title></head>"
                          "<body style=\"font-size:20px\">%2</body></html>")
        .arg(title, body)
        .toUtf8();
}

// Stands in for the desktop's handlers of the schemes a page must never hand out: whatever
// reaches QDesktopServices for them is recorded here instead of being opened.
class SchemeRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void handle(const QUrl &url) { urls << url; }
};

const QStringList kHandledSchemes = {QStringLiteral("qeltest"), QStringLiteral("ms-msdt"), QStringLiteral("search-ms")};

} // namespace

// The embedded web screens under the real web engine, with pages served over HTTPS by the
// devserver: links followed inside a page go to the launcher and the view stays on its page, a
// redirecting first page is shown inside, and certificates are trusted exactly as the rest of
// the app trusts them (the devserver's CA), not wholesale.
class TestWebScreens : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    DevServerProcess m_dev;
    QQmlEngine m_engine;
    std::unique_ptr<QObject> m_runner;
    QList<QUrl> m_opened;
    SchemeRecorder m_desktop;

    struct Screen : ShownPage
    {
        QQuickItem *view = nullptr;
        QObject *model = nullptr;
    };

    // One screen of the module in a window of the app's size; waits until its first load ended.
    std::unique_ptr<Screen> show(const QString &qml, const QVariantMap &properties)
    {
        QQmlComponent component(&m_engine, QUrl(QStringLiteral("qrc:/qt/qml/Qel/screens/") + qml));
        auto shown = showPage(m_engine, component, properties, /*active=*/false);
        if (!shown)
            return nullptr;
        auto s = std::make_unique<Screen>();
        s->window = std::move(shown->window);
        s->page = std::move(shown->page);
        s->view = qvariant_cast<QQuickItem *>(s->page->property("view"));
        s->model = qvariant_cast<QObject *>(s->page->property("model"));
        if (!s->view || !s->model)
            return nullptr;
        return s;
    }

    static bool loading(const Screen &s) { return s.model->property("loading").toBool(); }
    static QUrl viewUrl(const Screen &s) { return s.view->property("url").toUrl(); }

    QVariant runJs(const Screen &s, const QString &script)
    {
        m_runner->setProperty("done", false);
        QMetaObject::invokeMethod(m_runner.get(), "run", Q_ARG(QVariant, QVariant::fromValue<QObject *>(s.view)),
                                  Q_ARG(QVariant, script));
        QElapsedTimer t;
        t.start();
        while (!m_runner->property("done").toBool() && t.elapsed() < 10000)
            QTest::qWait(20);
        return m_runner->property("result");
    }

    QString bodyText(const Screen &s) { return runJs(s, QStringLiteral("document.body ? document.body.innerText : ''")).toString(); }

    // A real mouse click on the element with this id, as a user would follow a link.
    bool clickElement(const Screen &s, const QString &id)
    {
        const QVariantList at = runJs(s, QStringLiteral("(function(){var r=document.getElementById('%1')"
                                                        ".getBoundingClientRect();return [r.x+r.width/2,r.y+r.height/2];})()")
                                             .arg(id))
                                    .toList();
        if (at.size() != 2)
            return false;
        const QPoint p = s.view->mapToScene(QPointF(at[0].toDouble(), at[1].toDouble())).toPoint();
        QTest::mouseMove(s.window.get(), p);
        QTest::mouseClick(s.window.get(), Qt::LeftButton, {}, p);
        return true;
    }

    int requestsTo(const QString &path) { return m_dev.requests(path).size(); }

    // With QEL_SCREENSHOT_DIR set, the screen as it is now is saved there.
    static void shot(const Screen &s, const QString &name)
    {
        const QString dir = qEnvironmentVariable("QEL_SCREENSHOT_DIR");
        if (!dir.isEmpty())
            s.window->grabWindow().save(QDir(dir).filePath(name + QStringLiteral(".png")));
    }

    // A page of the devserver's at `path` with one link to `target`.
    void serveLinkPage(const QString &path, const QString &target)
    {
        QVERIFY(m_dev.injectFault(answerFault(path,
                                              page(QStringLiteral("链接页"),
                                                   QStringLiteral("<p id=\"marker\">第一页</p>"
                                                                  "<p><a id=\"out\" href=\"%1\" style=\"display:block;padding:20px\">去帮助中心</a></p>")
                                                       .arg(target)),
                                              QStringLiteral("text/html; charset=utf-8")))
                > 0);
    }

private slots:
    void initTestCase()
    {
        const QString error = startBackend(m_home, m_dev);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        m_engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent runner(&m_engine);
        runner.setData(kScriptRunner, QUrl());
        m_runner.reset(runner.create());
        QVERIFY2(m_runner, qPrintable(runner.errorString()));
        UrlLauncher::instance()->setOpener([this](const QUrl &u) {
            m_opened << u;
            return true;
        });
        for (const QString &scheme : kHandledSchemes)
            QDesktopServices::setUrlHandler(scheme, &m_desktop, "handle");
    }

    void init()
    {
        m_opened.clear();
        m_desktop.urls.clear();
        m_dev.clearFaults();
        m_dev.clearRequests();
    }

    void cleanupTestCase()
    {
        UrlLauncher::instance()->setOpener({});
        for (const QString &scheme : kHandledSchemes)
            QDesktopServices::unsetUrlHandler(scheme);
    }

    // A page with links and frames of other schemes: nothing but http(s) loads in any frame, and
    // nothing reaches the desktop's scheme handlers or the launcher, even for a link the user
    // clicks; an https frame beside them loads.
    // The program pays for the web engine's libraries only once a web screen exists: before the
    // first one they are not mapped, and the first one still loads its page.
    // Neither the engine nor a GL driver is mapped before the first web screen (the scene graph
    // draws in software); the screen then loads both and shows its page.
    void engineLoadsWithTheFirstWebScreen()
    {
        const auto mapped = [] {
            QFile maps(QStringLiteral("/proc/self/maps"));
            if (!maps.open(QIODevice::ReadOnly))
                return QStringList{QStringLiteral("(maps unreadable)")};
            QStringList found;
            for (const QByteArray &line : maps.readAll().split('\n')) {
                for (const char *library : {"libQt6WebEngine", "libGLX_mesa", "_dri.so", "libLLVM"}) {
                    if (line.contains(library) && !found.contains(QLatin1String(library)))
                        found << QLatin1String(library);
                }
            }
            return found;
        };
        QVERIFY2(mapped().isEmpty(), qPrintable(mapped().join(u' ')));
        const auto s = show(QStringLiteral("HelpPage.qml"), {{QStringLiteral("url"), m_dev.baseUrl() + QStringLiteral("/")}});
        QVERIFY(s);
        const QStringList after = mapped();
        QVERIFY2(after.contains(QStringLiteral("libQt6WebEngine")), qPrintable(after.join(u' ')));
        // On an X server the shared context is a real one, made just now.
        if (QGuiApplication::platformName() == QLatin1String("xcb"))
            QVERIFY2(after.contains(QStringLiteral("libGLX_mesa")), qPrintable(after.join(u' ')));
        QTRY_VERIFY_WITH_TIMEOUT(!loading(*s), 20000);
        QCOMPARE(viewUrl(*s).host(), QUrl(m_dev.baseUrl()).host());
    }

    void otherSchemesNeverLoadNorLeave_data()
    {
        QTest::addColumn<QString>("qml");
        QTest::addColumn<QVariantMap>("extra");
        QTest::newRow("web-view") << QStringLiteral("MyWebViewWidget.qml")
                                  << QVariantMap{{QStringLiteral("titleName"), QStringLiteral("联系客服")}};
        QTest::newRow("help") << QStringLiteral("HelpPage.qml") << QVariantMap{};
    }
    void otherSchemesNeverLoadNorLeave()
    {
        QFETCH(QString, qml);
        QFETCH(QVariantMap, extra);
        const QString base = m_dev.baseUrl();
        const QString dataFrame = QStringLiteral("data:text/html,")
                                  + QString::fromLatin1(QUrl::toPercentEncoding(
                                      QStringLiteral("<img src=\"%1/from-data-frame.png\">").arg(base)));
        const QString link = QStringLiteral("<p><a id=\"%1\" href=\"%2\" style=\"display:block;padding:16px\">%1</a></p>");
        QVERIFY(m_dev.injectFault(answerFault(
                    QStringLiteral("/web-schemes"),
                    page(QStringLiteral("链接页"),
                         QStringLiteral("<p id=\"marker\">第一页</p>") + link.arg(QStringLiteral("custom"), QStringLiteral("qeltest:clicked"))
                             + link.arg(QStringLiteral("msdt"), QStringLiteral("ms-msdt:/id PCWDiagnostic"))
                             + link.arg(QStringLiteral("search"), QStringLiteral("search-ms:query=x"))
                             + QStringLiteral("<iframe src=\"qeltest:frame\"></iframe><iframe src=\"%1\"></iframe>"
                                              "<iframe src=\"%2/frame-ok\"></iframe>")
                                   .arg(dataFrame.toHtmlEscaped(), base)),
                    QStringLiteral("text/html; charset=utf-8")))
                > 0);
        QVERIFY(m_dev.injectFault(answerFault(QStringLiteral("/frame-ok"), page(QStringLiteral("框架"), QStringLiteral("框架")),
                                              QStringLiteral("text/html; charset=utf-8")))
                > 0);
        QVariantMap properties = extra;
        properties.insert(QStringLiteral("url"), base + QStringLiteral("/web-schemes"));
        auto s = show(qml, properties);
        QVERIFY(s);
        QTRY_VERIFY_WITH_TIMEOUT(!loading(*s), 20000);
        QTRY_VERIFY(bodyText(*s).contains(QStringLiteral("第一页")));
        QTRY_VERIFY_WITH_TIMEOUT(requestsTo(QStringLiteral("/frame-ok")) == 1, 10000);
        for (const char *id : {"custom", "msdt", "search"})
            QVERIFY(clickElement(*s, QString::fromLatin1(id)));
        QTest::qWait(1500);
        QCOMPARE(m_desktop.urls, QList<QUrl>());
        QCOMPARE(m_opened, QList<QUrl>());
        QCOMPARE(requestsTo(QStringLiteral("/from-data-frame.png")), 0);
        QCOMPARE(viewUrl(*s), QUrl(base + QStringLiteral("/web-schemes")));
        QVERIFY(bodyText(*s).contains(QStringLiteral("第一页")));
    }

    // A first address that is not http(s) is not loaded at all: nothing it names is fetched or
    // handed out, and the spinner goes.
    void refusedFirstAddress_data()
    {
        QTest::addColumn<QString>("qml");
        QTest::addColumn<QString>("address");
        const QString base = m_dev.baseUrl();
        QTest::newRow("custom scheme") << QStringLiteral("HelpPage.qml") << QStringLiteral("qeltest:first");
        QTest::newRow("ms-msdt") << QStringLiteral("MyWebViewWidget.qml") << QStringLiteral("ms-msdt:/id PCWDiagnostic");
        QTest::newRow("data page")
            << QStringLiteral("MyWebViewWidget.qml")
            << QStringLiteral("data:text/html,") + QString::fromLatin1(QUrl::toPercentEncoding(
                   QStringLiteral("<p>数据页</p><img src=\"%1/first-load.png\">").arg(base)));
        QTest::newRow("file") << QStringLiteral("HelpPage.qml") << QStringLiteral("file:///etc/os-release");
        QTest::newRow("javascript") << QStringLiteral("FreeUsePage.qml")
                                    << QStringLiteral("javascript:location.href='%1/first-js'").arg(base);
    }
    void refusedFirstAddress()
    {
        QFETCH(QString, qml);
        QFETCH(QString, address);
        QVariantMap properties{{QStringLiteral("url"), address}};
        if (qml == QLatin1String("MyWebViewWidget.qml"))
            properties.insert(QStringLiteral("titleName"), QStringLiteral("联系客服"));
        auto s = show(qml, properties);
        QVERIFY(s);
        QTRY_VERIFY_WITH_TIMEOUT(!loading(*s), 20000);
        QTest::qWait(1500);
        QCOMPARE(m_desktop.urls, QList<QUrl>());
        QCOMPARE(m_opened, QList<QUrl>());
        QCOMPARE(requestsTo(QStringLiteral("/first-load.png")), 0);
        QCOMPARE(requestsTo(QStringLiteral("/first-js")), 0);
        const QString body = bodyText(*s);
        QVERIFY2(!body.contains(QStringLiteral("数据页")) && !body.contains(QStringLiteral("PRETTY_NAME")), qPrintable(body));
    }

    // A link the user follows in the page: the web-view screen hands it to the launcher once
    // and stays on its page (the target is never fetched by the view); the help screen follows
    // it inside.
    void linkInPage_data()
    {
        QTest::addColumn<QString>("qml");
        QTest::addColumn<QVariantMap>("extra");
        QTest::addColumn<bool>("handedOut");
        QTest::newRow("web-view") << QStringLiteral("MyWebViewWidget.qml")
                                  << QVariantMap{{QStringLiteral("titleName"), QStringLiteral("联系客服")}} << true;
        QTest::newRow("help") << QStringLiteral("HelpPage.qml") << QVariantMap{} << false;
    }
    void linkInPage()
    {
        QFETCH(QString, qml);
        QFETCH(QVariantMap, extra);
        QFETCH(bool, handedOut);
        const QString first = m_dev.baseUrl() + QStringLiteral("/web-links");
        const QString target = m_dev.baseUrl() + QStringLiteral("/help");
        serveLinkPage(QStringLiteral("/web-links"), target);
        QVariantMap properties = extra;
        properties.insert(QStringLiteral("url"), first);
        auto s = show(qml, properties);
        QVERIFY(s);
        QTRY_VERIFY_WITH_TIMEOUT(!loading(*s), 20000);
        QCOMPARE(viewUrl(*s), QUrl(first));
        QTRY_VERIFY(bodyText(*s).contains(QStringLiteral("第一页")));
        QQuickItem *spinner = findItemNamed(s->window->contentItem(), QStringLiteral("webSpinner"));
        QVERIFY(spinner && !spinner->isVisible());

        QVERIFY(clickElement(*s, QStringLiteral("out")));
        if (handedOut) {
            QTRY_COMPARE(m_opened.size(), 1);
            QCOMPARE(m_opened.first(), QUrl(target));
            QTest::qWait(1000);
            QCOMPARE(m_opened.size(), 1);
            QCOMPARE(viewUrl(*s), QUrl(first));
            QVERIFY(bodyText(*s).contains(QStringLiteral("第一页")));
            QCOMPARE(requestsTo(QStringLiteral("/help")), 0);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(viewUrl(*s), QUrl(target), 10000);
            QTRY_VERIFY(bodyText(*s).contains(QStringLiteral("常见问题")));
            QVERIFY(m_opened.isEmpty());
        }
    }

    // A first page that redirects: the page it ends on is shown inside, nothing is handed out,
    // and a link on that page still goes out.
    void redirectingFirstPageShownInside()
    {
        const QString landing = m_dev.baseUrl() + QStringLiteral("/web-landing");
        QJsonObject redirect = statusFault(QStringLiteral("/web-start"), 302);
        redirect.insert(QStringLiteral("location"), landing);
        QVERIFY(m_dev.injectFault(redirect) > 0);
        serveLinkPage(QStringLiteral("/web-landing"), m_dev.baseUrl() + QStringLiteral("/service"));
        auto s = show(QStringLiteral("MyWebViewWidget.qml"),
                      {{QStringLiteral("titleName"), QStringLiteral("热门网址")},
                       {QStringLiteral("url"), m_dev.baseUrl() + QStringLiteral("/web-start")}});
        QVERIFY(s);
        QTRY_VERIFY_WITH_TIMEOUT(!loading(*s), 20000);
        QTRY_COMPARE(viewUrl(*s), QUrl(landing));
        QTRY_VERIFY(bodyText(*s).contains(QStringLiteral("第一页")));
        QTest::qWait(500);
        QVERIFY(m_opened.isEmpty());
        shot(*s, QStringLiteral("web-hot-sheet"));

        QVERIFY(clickElement(*s, QStringLiteral("out")));
        QTRY_COMPARE(m_opened.size(), 1);
        QCOMPARE(m_opened.first(), QUrl(m_dev.baseUrl() + QStringLiteral("/service")));
        QCOMPARE(viewUrl(*s), QUrl(landing));
    }

    // The devserver's certificate (its CA is the app's extra CA) is trusted; a server whose CA
    // the app does not trust is refused, and its page never shows.
    void certificateTrust()
    {
        auto trusted = show(QStringLiteral("HelpPage.qml"), {{QStringLiteral("url"), m_dev.baseUrl() + QStringLiteral("/help")}});
        QVERIFY(trusted);
        QTRY_VERIFY_WITH_TIMEOUT(!loading(*trusted), 20000);
        QTRY_VERIFY(bodyText(*trusted).contains(QStringLiteral("常见问题")));
        shot(*trusted, QStringLiteral("web-help"));

        QTemporaryDir strangerDir;
        DevServerProcess stranger;
        QVERIFY2(stranger.start(), qPrintable(stranger.errorString()));
        LogCapture log;
        auto refused = show(QStringLiteral("MyWebViewWidget.qml"),
                            {{QStringLiteral("titleName"), QStringLiteral("联系客服")},
                             {QStringLiteral("url"), stranger.baseUrl() + QStringLiteral("/service")}});
        QVERIFY(refused);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("web page certificate refused")), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!loading(*refused), 20000);
        QTest::qWait(500);
        QVERIFY(!bodyText(*refused).contains(QStringLiteral("客服")));
        QCOMPARE(stranger.requests(QStringLiteral("/service")).size(), 0);
        QVERIFY(m_opened.isEmpty());
    }

    // The page's renderer ends: the "Error" dialog with the failure's code and message;
    // "Continue" closes it.
    void rendererFailureShowsErrorDialog()
    {
        auto s = show(QStringLiteral("HelpPage.qml"), {{QStringLiteral("url"), m_dev.baseUrl() + QStringLiteral("/help")}});
        QVERIFY(s);
        QTRY_VERIFY_WITH_TIMEOUT(!loading(*s), 20000);
        s->view->setProperty("url", QUrl(QStringLiteral("chrome://kill")));
        QQuickItem *text = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((text = findItemNamed(s->window->contentItem(), QStringLiteral("webErrorText")))
                                     && text->isVisible(),
                                 20000);
        const QString shown = text->property("text").toString();
        QVERIFY2(QRegularExpression(QStringLiteral("^Code: -?\\d+\nMessage: .+")).match(shown).hasMatch(), qPrintable(shown));
        QTest::qWait(300);
        shot(*s, QStringLiteral("web-error"));
        clickItem(findItemNamed(s->window->contentItem(), QStringLiteral("webErrorContinue")));
        QTRY_VERIFY(!text->isVisible());
    }

    // The hot-sites row and the about rows follow the remote configuration: before it arrives
    // the row uses the site's "/hot" and customer service and the group do nothing; after it,
    // its addresses. The version reads "1.0.0" until the installed one is known.
    void aboutAndHotSitesFollowConfiguration()
    {
        Router router;
        Routers::configureRoutes(router);
        Application::setRouter(&router);
        ServerModel servers;
        SharedModels::instance().serverModel = &servers;
        QCoreApplication::setApplicationVersion(QStringLiteral("2.3.4"));
        NavigatorUtil *nav = NavigatorUtil::instance();
        QSignalSpy pushed(nav, &NavigatorUtil::pushRequested);

        HomeWebModel hot;
        AboutPageModel about;
        QCOMPARE(about.version(), QStringLiteral("1.0.0"));
        QTRY_COMPARE(about.version(), QStringLiteral("2.3.4"));
        QCOMPARE(hot.address(), AppSettings::instance().webSite + QStringLiteral("/hot"));
        about.contactService();
        about.joinGroup();
        QCOMPARE(pushed.size(), 0);
        QVERIFY(m_opened.isEmpty());

        QSignalSpy addressChanged(&hot, &HomeWebModel::addressChanged);
        ConfigEntity config;
        config.popularUrl = m_dev.baseUrl() + QStringLiteral("/hot-list");
        config.customerServiceUrl = m_dev.baseUrl() + QStringLiteral("/service");
        config.telegramUrl = m_dev.baseUrl() + QStringLiteral("/group");
        servers.setConfigEntity(config);
        QCOMPARE(addressChanged.size(), 1);
        QCOMPARE(hot.address(), config.popularUrl);
        about.contactService();
        QCOMPARE(pushed.size(), 1);
        QVERIFY(pushed.at(0).at(0).toUrl().toString().endsWith(QLatin1String("screens/MyWebViewWidget.qml")));
        const QVariantMap props = pushed.at(0).at(1).toMap();
        QCOMPARE(props.value(QStringLiteral("titleName")).toString(), QStringLiteral("联系客服"));
        QCOMPARE(props.value(QStringLiteral("url")).toString(), config.customerServiceUrl);
        about.joinGroup();
        QCOMPARE(m_opened, QList<QUrl>{QUrl(config.telegramUrl)});
        about.privacy();
        QCOMPARE(pushed.size(), 2);
        QCOMPARE(pushed.at(1).at(1).toMap().value(QStringLiteral("url")).toString(),
                 AppSettings::instance().webSite + QStringLiteral("/protocol-private"));

        SharedModels::instance().serverModel = nullptr;
        Application::setRouter(nullptr);
    }

    // The free-use screen: "填写邀请码" opens the inviter dialog from the keyboard as well as by
    // mouse, and the field's text survives closing and reopening the dialog.
    void freeUseInviterDialog()
    {
        auto s = show(QStringLiteral("FreeUsePage.qml"),
                      {{QStringLiteral("url"), m_dev.baseUrl() + QStringLiteral("/invite?code=1")}});
        QVERIFY(s);
        QTRY_VERIFY_WITH_TIMEOUT(!loading(*s), 20000);
        QTRY_VERIFY(bodyText(*s).contains(QStringLiteral("免费使用")));
        QQuickItem *action = findItemNamed(s->window->contentItem(), QStringLiteral("titleAction"));
        QVERIFY(action);
        clickItem(action);
        QQuickItem *field = nullptr;
        QTRY_VERIFY((field = findItemNamed(s->window->contentItem(), QStringLiteral("inviterDialogField")))
                    && field->isVisible() && field->hasActiveFocus());
        for (const QChar c : QStringLiteral("ABC123"))
            QTest::keyClick(s->window.get(), c.toLatin1());
        QCOMPARE(field->property("text").toString(), QStringLiteral("ABC123"));
        QTest::qWait(300);
        shot(*s, QStringLiteral("web-free-use"));

        QTest::keyClick(s->window.get(), Qt::Key_Escape);
        QTRY_VERIFY(!field->isVisible());
        action->forceActiveFocus();
        QTest::keyClick(s->window.get(), Qt::Key_Return);
        QTRY_VERIFY(field->isVisible());
        QCOMPARE(field->property("text").toString(), QStringLiteral("ABC123"));
    }
    // The sandbox goes off for root only, with one line saying why; any other user keeps it.
    void sandboxFollowsTheUser_data()
    {
        QTest::addColumn<QStringList>("asUser");
        QTest::addColumn<bool>("off");
        QTest::newRow("root") << QStringList{} << true;
        QTest::newRow("nobody")
            << QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups")}
            << false;
    }
    void sandboxFollowsTheUser()
    {
        QFETCH(QStringList, asUser);
        QFETCH(bool, off);
        if (::geteuid() != 0)
            QSKIP("needs root to run the probe as root and as another user");
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"));
        env.remove(QStringLiteral("QT_LOGGING_RULES"));
        env.insert(QStringLiteral("QEL_SANDBOX_PROBE"), QStringLiteral("1"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("setpriv"), asUser + QStringList{QCoreApplication::applicationFilePath()});
        QVERIFY(p.waitForFinished(20000));
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QCOMPARE(p.exitCode(), 0);
        QCOMPARE(out.trimmed(), off ? QStringLiteral("sandbox off: 1") : QStringLiteral("sandbox off:"));
        QCOMPARE(err.count(QStringLiteral("without the web engine's sandbox")), off ? 1 : 0);
    }
};

int main(int argc, char *argv[])
{
    // For sandboxFollowsTheUser: what the program's own start decides, as the user it runs as.
    if (qEnvironmentVariableIsSet("QEL_SANDBOX_PROBE")) {
        prepareWebEngine();
        std::printf("sandbox off: %s\n", qgetenv("QTWEBENGINE_DISABLE_SANDBOX").constData());
        return 0;
    }
    // Without a GPU. The sandbox is left to the program's start (prepareWebEngine): these tests
    // run as root, where the engine ends the process unless the start turned its sandbox off.
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    prepareWebEngine(); // as the program does: the web engine loads with the first web screen
    QApplication app(argc, argv);
    TestWebScreens test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_web_screens.moc"
