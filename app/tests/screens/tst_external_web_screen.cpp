#include "shell/url_launcher.h"

#include "support/quick_probe.h"

#include <QAccessible>
#include <QApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(QelPlugin)

namespace {

const QString kOpened = QStringLiteral("已在系统浏览器中打开此页面");
const QString kNotOpened = QStringLiteral("无法打开此页面");

QString accessibleName(QQuickItem *item)
{
    QAccessibleInterface *iface = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    return iface ? iface->text(QAccessible::Name) : QString();
}

QAccessible::Role accessibleRole(QQuickItem *item)
{
    QAccessibleInterface *iface = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    return iface ? iface->role() : QAccessible::NoRole;
}

} // namespace

// The web screen of builds without the web engine: shown, it hands its address to the launcher
// (the system browser) once and says whether that worked; "再次打开" opens it again; everything
// is reachable and named for the keyboard and a screen reader. Built without the engine, the
// help, free-use and web-view pages are this screen.
class TestExternalWebScreen : public QObject
{
    Q_OBJECT

    QQmlEngine m_engine;
    QList<QUrl> m_opened;
    bool m_systemOpens = true;

    using Shown = ShownPage;

    static QString statusOf(const ShownPage &s)
    {
        return s.item(QStringLiteral("externalWebStatus"))->property("text").toString();
    }

    std::unique_ptr<Shown> show(const QString &file, const QVariantMap &properties)
    {
        QQmlComponent component(&m_engine, QUrl(QStringLiteral("qrc:/qt/qml/Qel/screens/") + file));
        return showPage(m_engine, component, properties);
    }

private slots:
    void initTestCase()
    {
        QAccessible::setActive(true);
        m_engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        UrlLauncher::instance()->setOpener([this](const QUrl &u) {
            m_opened << u;
            return m_systemOpens;
        });
    }

    void init()
    {
        m_opened.clear();
        m_systemOpens = true;
    }

    void cleanupTestCase() { UrlLauncher::instance()->setOpener({}); }

    // Shown with an address: the launcher's opener gets it exactly once (or never, when the
    // launcher refuses the address), the screen says what happened and shows the address as it
    // is, as plain text.
    void opensOnceWhenShown_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("systemOpens");
        QTest::addColumn<bool>("reachesOpener");
        QTest::addColumn<QString>("status");
        const QString help = QStringLiteral("https://help.example.test/center?lang=zh#top");
        QTest::newRow("https") << "ExternalWebScreen.qml" << help << true << true << kOpened;
        QTest::newRow("system cannot open") << "ExternalWebScreen.qml" << help << false << true << kNotOpened;
        QTest::newRow("javascript:") << "ExternalWebScreen.qml" << "javascript:alert(1)" << true << false << kNotOpened;
        QTest::newRow("file:") << "ExternalWebScreen.qml" << "file:///etc/passwd" << true << false << kNotOpened;
        QTest::newRow("custom scheme") << "ExternalWebScreen.qml" << "qeltest://open?x=<b>1</b>" << true << false
                                       << kNotOpened;
        QTest::newRow("no address") << "ExternalWebScreen.qml" << "" << true << false << kNotOpened;
#if !QEL_WEB_ENGINE
        QTest::newRow("help page") << "HelpPage.qml" << help << true << true << kOpened;
        QTest::newRow("free-use page") << "FreeUsePage.qml" << help << true << true << kOpened;
        QTest::newRow("web-view page") << "MyWebViewWidget.qml" << help << true << true << kOpened;
        QTest::newRow("help page, file:") << "HelpPage.qml" << "file:///etc/passwd" << true << false << kNotOpened;
#endif
    }
    void opensOnceWhenShown()
    {
        QFETCH(QString, file);
        QFETCH(QString, url);
        QFETCH(bool, systemOpens);
        QFETCH(bool, reachesOpener);
        QFETCH(QString, status);
        m_systemOpens = systemOpens;
        QVariantMap properties{{QStringLiteral("url"), url}};
        if (file == QLatin1String("MyWebViewWidget.qml"))
            properties.insert(QStringLiteral("titleName"), QStringLiteral("热门网址"));
        auto s = show(file, properties);
        QVERIFY(s);
        QTRY_COMPARE(statusOf(*s), status);
        QTest::qWait(200); // a second hand-over would come by now
        if (reachesOpener)
            QCOMPARE(m_opened, QList<QUrl>{QUrl(url)});
        else
            QVERIFY2(m_opened.isEmpty(), qPrintable(m_opened.value(0).toString()));
        QQuickItem *address = s->item(QStringLiteral("externalWebAddress"));
        QVERIFY(address);
        QCOMPARE(address->property("text").toString(), url);
        QCOMPARE(address->property("textFormat").toInt(), int(Qt::PlainText));
        // No embedded view exists in this screen.
        QVERIFY(!s->page->property("view").value<QQuickItem *>());
    }

    // "再次打开" from the keyboard (Enter, Space) and the mouse hands the address over again each
    // time and the status follows the last try; a refused address stays refused.
    void openAgain()
    {
        const QString url = QStringLiteral("https://help.example.test/");
        m_systemOpens = false;
        auto s = show(QStringLiteral("ExternalWebScreen.qml"), {{QStringLiteral("url"), url}});
        QVERIFY(s);
        QTRY_COMPARE(statusOf(*s), kNotOpened);
        QCOMPARE(m_opened.size(), 1);

        QQuickItem *again = s->item(QStringLiteral("openAgainButton"));
        QVERIFY(again);
        m_systemOpens = true;
        again->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(s->window.get(), Qt::Key_Return);
        QCOMPARE(m_opened.size(), 2);
        QCOMPARE(statusOf(*s), kOpened);
        QTest::keyClick(s->window.get(), Qt::Key_Space);
        QCOMPARE(m_opened.size(), 3);
        clickItem(again);
        QCOMPARE(m_opened, QList<QUrl>(4, QUrl(url)));

        auto refused = show(QStringLiteral("ExternalWebScreen.qml"), {{QStringLiteral("url"), QStringLiteral("javascript:1")}});
        QVERIFY(refused);
        QTRY_COMPARE(statusOf(*refused), kNotOpened);
        QQuickItem *retry = refused->item(QStringLiteral("openAgainButton"));
        retry->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(refused->window.get(), Qt::Key_Return);
        QCOMPARE(statusOf(*refused), kNotOpened);
        QCOMPARE(m_opened.size(), 4);
    }

    // A screen reader hears the screen's title, the status and the address; Tab goes from the
    // back control through the title action to "再次打开", each a named button; Enter on the back
    // control asks to close the screen (it is on no stack here).
    void keyboardAndScreenReader()
    {
        const QString url = QStringLiteral("https://help.example.test/");
        auto s = show(QStringLiteral("ExternalWebScreen.qml"),
                      {{QStringLiteral("url"), url}, {QStringLiteral("title"), QStringLiteral("帮助中心")},
                       {QStringLiteral("actionText"), QStringLiteral("意见反馈")}});
        QVERIFY(s);
        QTRY_COMPARE(statusOf(*s), kOpened);
        // With QEL_SCREENSHOT_DIR set, the screen is saved there.
        if (const QString dir = qEnvironmentVariable("QEL_SCREENSHOT_DIR"); !dir.isEmpty())
            s->window->grabWindow().save(QDir(dir).filePath(QStringLiteral("external-web-screen.png")));
        auto *page = qobject_cast<QQuickItem *>(s->page.get());
        QCOMPARE(accessibleName(page), QStringLiteral("帮助中心"));
        QQuickItem *status = s->item(QStringLiteral("externalWebStatus"));
        QCOMPARE(accessibleRole(status), QAccessible::StaticText);
        QCOMPARE(accessibleName(status), kOpened);
        QQuickItem *address = s->item(QStringLiteral("externalWebAddress"));
        QCOMPARE(accessibleRole(address), QAccessible::StaticText);
        QVERIFY2(accessibleName(address).contains(url), qPrintable(accessibleName(address)));

        const QList<std::pair<QString, QString>> buttons = {{QStringLiteral("backButton"), QStringLiteral("返回")},
                                                            {QStringLiteral("titleAction"), QStringLiteral("意见反馈")},
                                                            {QStringLiteral("openAgainButton"), QStringLiteral("再次打开")}};
        s->item(buttons.first().first)->forceActiveFocus(Qt::TabFocusReason);
        for (const auto &[name, accessible] : buttons) {
            QQuickItem *button = s->item(name);
            QVERIFY2(button && button->hasActiveFocus(), qPrintable(name));
            QCOMPARE(accessibleRole(button), QAccessible::Button);
            QCOMPARE(accessibleName(button), accessible);
            QTest::keyClick(s->window.get(), Qt::Key_Tab);
        }

        QSignalSpy action(s->page.get(), SIGNAL(action()));
        s->item(QStringLiteral("titleAction"))->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(s->window.get(), Qt::Key_Space);
        QCOMPARE(action.size(), 1);
        QSignalSpy close(s->page.get(), SIGNAL(closeRequested()));
        s->item(QStringLiteral("backButton"))->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(s->window.get(), Qt::Key_Return);
        QCOMPARE(close.size(), 1);
        QCOMPARE(m_opened.size(), 1);
    }

#if !QEL_WEB_ENGINE
    // Without the engine the free-use page keeps its own part: "填写邀请码" opens the inviter
    // dialog from the keyboard and what is typed reaches the page's model.
    void freeUseInviterWithoutEngine()
    {
        auto s = show(QStringLiteral("FreeUsePage.qml"), {{QStringLiteral("url"), QStringLiteral("https://help.example.test/invite")}});
        QVERIFY(s);
        QTRY_COMPARE(statusOf(*s), kOpened);
        QQuickItem *action = s->item(QStringLiteral("titleAction"));
        QVERIFY(action);
        action->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(s->window.get(), Qt::Key_Return);
        QQuickItem *field = nullptr;
        QTRY_VERIFY((field = s->item(QStringLiteral("inviterDialogField"))) && field->isVisible() && field->hasActiveFocus());
        for (const QChar c : QStringLiteral("ABC123"))
            QTest::keyClick(s->window.get(), c.toLatin1());
        QObject *model = nullptr;
        for (QObject *o : s->page->findChildren<QObject *>())
            if (QByteArray(o->metaObject()->className()).startsWith("FreeUsePageModel"))
                model = o;
        QVERIFY(model);
        QCOMPARE(model->property("inviterText").toString(), QStringLiteral("ABC123"));
    }
#endif
};

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    TestExternalWebScreen test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_external_web_screen.moc"
