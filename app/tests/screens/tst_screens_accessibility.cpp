#include "shell/app_startup.h"
#include "backend/config_entity.h"
#include "commerce/feedback_page.h"
#include "screens/setting_page.h"
#include "screens/connections_page.h"
#include "screens/user_rules_page.h"
#include "support/await_task.h"
#include "tunnel/user_rules.h"

#include "screens/home_fixture.h"
#include "support/quick_probe.h"

#include <QAccessible>
#include <QApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QDir>
#include <QtTest>

#include <algorithm>

Q_IMPORT_QML_PLUGIN(QelPlugin)

namespace {

// The update dialog and the download line over stand-ins of the home view's update object that
// count the answers.
const QByteArray kUpdateHarness = R"(
import QtQuick
import Qel
Item {
    width: 420; height: 700
    property alias dialog: dialog
    property alias upgrade: upgrade
    QtObject {
        id: upgrade
        property string dialogTitle: "有更新的版本可用"
        property string dialogText: "程序：Qel\n版本号：9.9.9"
        property int confirmed: 0
        property int cancelled: 0
        function dialogConfirm() { confirmed++ }
        function dialogCancel() { cancelled++ }
        function dialogDismiss() {}
    }
    UpgradeDialog { id: dialog; upgrade: upgrade }
    DownloadLine {
        objectName: "line"
        anchors.bottom: parent.bottom
        width: parent.width
        height: 80
        download: ({ downloadState: 2, progress: 1, percentText: "100.00" })
    }
}
)";

bool isInteractive(const QQuickItem *item)
{
    return item->inherits("QQuickAbstractButton") || item->inherits("QQuickTextInput")
           || item->inherits("QQuickTextEdit") || item->inherits("QQuickMouseArea");
}

bool shownAndEnabled(const QQuickItem *item)
{
    return item->isVisible() && item->isEnabled() && item->width() > 0 && item->height() > 0;
}

// The interactive items a user meets, in the tree's order; a control inside another one (the
// switch drawn inside its row) belongs to that one.
void collectInteractive(QQuickItem *item, QList<QQuickItem *> *out)
{
    if (!item || !item->isVisible())
        return;
    if (isInteractive(item) && shownAndEnabled(item)) {
        out->append(item);
        return;
    }
    for (QQuickItem *child : item->childItems())
        collectInteractive(child, out);
}

QString describe(QQuickItem *item)
{
    const QString name = item->objectName().isEmpty() ? QStringLiteral("(no object name)") : item->objectName();
    return QStringLiteral("%1 %2").arg(QString::fromLatin1(item->metaObject()->className()), name);
}

// What is missing on the item: an accessible role, an accessible name, keyboard focus.
QStringList problemsOf(QQuickItem *item)
{
    QStringList problems;
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(item);
    if (!iface) {
        problems << describe(item) + QStringLiteral(": no accessible interface");
        return problems;
    }
    if (iface->role() == QAccessible::NoRole || iface->role() == QAccessible::Client)
        problems << describe(item) + QStringLiteral(": no role");
    if (iface->text(QAccessible::Name).trimmed().isEmpty())
        problems << describe(item) + QStringLiteral(": no name");
    if (!item->activeFocusOnTab())
        problems << describe(item) + QStringLiteral(": not reached by Tab");
    return problems;
}

} // namespace

// The screens of updates, feedback, settings, utilities and the web: every interactive item has
// an accessible role and name and is reached by Tab, and their actions work from the keyboard.
class TestScreensAccessibility : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QQmlEngine m_engine;
    HomeModels m_models;

    using Shown = ShownPage;

    std::unique_ptr<Shown> show(QQmlComponent &component, const QVariantMap &properties = {})
    {
        return showPage(m_engine, component, properties);
    }

    std::unique_ptr<Shown> showScreen(const QString &file, const QVariantMap &properties = {})
    {
        QQmlComponent component(&m_engine, QUrl(QStringLiteral("qrc:/qt/qml/Qel/") + file));
        return show(component, properties);
    }

    // Every interactive item passes problemsOf(), and Tab from the first one visits them all.
    static void checkAll(Shown &s, QQuickItem *scope, int expectedAtLeast)
    {
        QList<QQuickItem *> items;
        collectInteractive(scope, &items);
        QVERIFY2(items.size() >= expectedAtLeast, qPrintable(QString::number(items.size())));
        QStringList problems;
        for (QQuickItem *item : items)
            problems << problemsOf(item);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral("\n"))));

        QList<QQuickItem *> visited;
        items.first()->forceActiveFocus(Qt::TabFocusReason);
        for (int i = 0; i < items.size() * 2 + 2; ++i) {
            QQuickItem *focused = s.window->activeFocusItem();
            // Focus inside a control (a text field's editor) counts for the control.
            while (focused && !items.contains(focused))
                focused = focused->parentItem();
            if (focused && !visited.contains(focused))
                visited << focused;
            QTest::keyClick(s.window.get(), Qt::Key_Tab);
        }
        QStringList missed;
        for (QQuickItem *item : items)
            if (!visited.contains(item))
                missed << describe(item);
        QVERIFY2(missed.isEmpty(), qPrintable(QStringLiteral("not reached by Tab: ") + missed.join(u',')));
    }

    // Typed into the focused item, character by character, as a keyboard (or an input method) would.
    static void typeText(Shown &s, const QString &text)
    {
        for (const QChar c : text) {
            QTest::sendKeyEvent(QTest::Press, s.window.get(), Qt::Key_unknown, QString(c), Qt::NoModifier);
            QTest::sendKeyEvent(QTest::Release, s.window.get(), Qt::Key_unknown, QString(c), Qt::NoModifier);
        }
    }

    static void press(Shown &s, QQuickItem *item, Qt::Key key)
    {
        item->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(s.window.get(), key);
    }

private slots:
    void initTestCase()
    {
        // Controls fill in their accessible role and name once accessibility is switched on.
        QAccessible::setActive(true);
        qputenv("XDG_DATA_HOME", m_dir.filePath(QStringLiteral("data")).toUtf8());
        // One installed application for the per-app list.
        const QString apps = m_dir.filePath(QStringLiteral("share/applications"));
        QVERIFY(QDir().mkpath(apps));
        QFile entry(apps + QStringLiteral("/editor.desktop"));
        QVERIFY(entry.open(QIODevice::WriteOnly));
        entry.write("[Desktop Entry]\nType=Application\nName=Editor\n");
        entry.close();
        qputenv("XDG_DATA_DIRS", m_dir.filePath(QStringLiteral("share")).toUtf8());
        QCoreApplication::setApplicationName(QStringLiteral("Qel"));
        m_engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        m_models.install(this);
        ConfigEntity config;
        // Nothing listens there: the picture falls back to the placeholder.
        config.antiLostLink = QStringLiteral("https://127.0.0.1:9/anti-lost.png");
        m_models.servers->setConfigEntity(config);
    }

    // Each screen's interactive items, with the least number of them it must have.
    void screens_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QVariantMap>("properties");
        QTest::addColumn<int>("atLeast");
        // back, 3 arrow rows, 3 switch rows
        QTest::newRow("settings") << "screens/SettingPage.qml" << QVariantMap{} << 7;
        // back, the save button
        QTest::newRow("anti-lost") << "screens/AntiLostPage.qml" << QVariantMap{} << 2;
        // back, one application
        QTest::newRow("per-app list") << "screens/AppListPage.qml" << QVariantMap{} << 2;
        // back, the sign-in button
        QTest::newRow("sign-in") << "screens/SignPage.qml" << QVariantMap{} << 2;
        // back, five rows
        QTest::newRow("about") << "screens/AboutPage.qml" << QVariantMap{} << 6;
        // back, e-mail, advice, add picture, six types, send
        QTest::newRow("feedback") << "commerce/FeedbackPage.qml" << QVariantMap{} << 11;
        // back, the feedback action (the page itself is an accessible document)
        QTest::newRow("help") << "screens/HelpPage.qml" << QVariantMap{{"url", "about:blank"}} << 2;
        QTest::newRow("free use") << "screens/FreeUsePage.qml" << QVariantMap{{"url", "about:blank"}} << 2;
        QTest::newRow("web view") << "screens/MyWebViewWidget.qml"
                                  << QVariantMap{{"url", "about:blank"}, {"titleName", "热门网址"}} << 1;
        // back, the title action, "再次打开" (a refused address: nothing goes to the desktop)
        QTest::newRow("no-engine web screen") << "screens/ExternalWebScreen.qml"
                                              << QVariantMap{{"url", "about:blank"}, {"actionText", "意见反馈"}} << 3;
        QTest::newRow("hot-sites row") << "screens/HomeWeb.qml" << QVariantMap{} << 1;
        // back, add, and edit and remove for each of the two stored rules
        QTest::newRow("user rules") << "screens/UserRulesPage.qml" << QVariantMap{} << 6;
        // back, the filter (no tunnel runs here: no rows)
        QTest::newRow("connections") << "screens/ConnectionsPage.qml" << QVariantMap{} << 2;
    }
    void screens()
    {
        QFETCH(QString, file);
        QFETCH(QVariantMap, properties);
        QFETCH(int, atLeast);
        if (file.contains(QLatin1String("UserRules")))
            QVERIFY(awaitTask(UserRules::save({*UserRules::check(QStringLiteral("a.example"), true).rule,
                                                *UserRules::check(QStringLiteral("10.0.0.0/8"), false).rule})));
        auto s = showScreen(file, properties);
        QVERIFY(s);
        QTest::qWait(300); // lists and pictures that fill in after the first frame
        checkAll(*s, s->window->contentItem(), atLeast);
    }

    // "自定义规则" from the keyboard: the settings row leads there; "添加规则" opens the editor,
    // whose controls all pass; a refused value is announced and changes nothing; Enter on a
    // good one saves it and closes the editor; a row's "删除" removes it.
    void userRulesFromKeyboard()
    {
        QVERIFY(awaitTask(UserRules::save({})));
        {
            auto settings = showScreen(QStringLiteral("screens/SettingPage.qml"));
            QVERIFY(settings);
            QQuickItem *row = settings->item(QStringLiteral("userRulesRow"));
            QVERIFY(row);
            QCOMPARE(QAccessible::queryAccessibleInterface(row)->text(QAccessible::Name), QStringLiteral("自定义规则"));
        }
        auto s = showScreen(QStringLiteral("screens/UserRulesPage.qml"));
        QVERIFY(s);
        auto *model = s->page->findChild<UserRulesPageModel *>();
        QVERIFY(model);
        QTRY_VERIFY(model->loaded());
        press(*s, s->item(QStringLiteral("addRuleButton")), Qt::Key_Return);
        QQuickItem *field = nullptr;
        QTRY_VERIFY((field = s->item(QStringLiteral("ruleValueField"))) && field->isVisible() && field->hasActiveFocus());
        QTest::qWait(200);
        QQuickItem *overlay = field;
        while (overlay->parentItem() && !overlay->parentItem()->inherits("QQuickOverlay"))
            overlay = overlay->parentItem();
        checkAll(*s, overlay, 6); // field, keyword box, two targets, cancel, save

        field->forceActiveFocus();
        typeText(*s, QStringLiteral("a.example,Direct"));
        QTest::keyClick(s->window.get(), Qt::Key_Return);
        QQuickItem *error = s->item(QStringLiteral("ruleError"));
        QTRY_VERIFY(error && error->isVisible());
        QAccessibleInterface *alert = QAccessible::queryAccessibleInterface(error);
        QCOMPARE(alert->role(), QAccessible::AlertMessage);
        QVERIFY(alert->text(QAccessible::Name).startsWith(QStringLiteral("规则不能包含")));
        QVERIFY(field->isVisible()); // the editor stays, with the text
        QVERIFY(awaitTask(UserRules::load()).isEmpty());

        field->setProperty("text", QString());
        field->forceActiveFocus();
        typeText(*s, QStringLiteral("Shop.Example"));
        press(*s, s->item(QStringLiteral("ruleProxyRadio")), Qt::Key_Space);
        press(*s, s->item(QStringLiteral("ruleSave")), Qt::Key_Return);
        QTRY_VERIFY(!field->isVisible());
        QTRY_COMPARE(awaitTask(UserRules::load()).size(), 1);
        const UserRule stored = awaitTask(UserRules::load()).first();
        QCOMPARE(stored.value, QStringLiteral("shop.example"));
        QVERIFY(!stored.direct);
        QQuickItem *remove = nullptr;
        QTRY_VERIFY((remove = s->item(QStringLiteral("removeRule0"))));
        QCOMPARE(QAccessible::queryAccessibleInterface(remove)->text(QAccessible::Name), QStringLiteral("删除 shop.example"));
        press(*s, remove, Qt::Key_Return);
        QTRY_VERIFY(awaitTask(UserRules::load()).isEmpty());
    }

    // "连接" with a list as the core gives it: rows by keyboard and screen reader, the filter,
    // and "总是直连" on a row adds the rule for its host.
    void connectionsFromKeyboard()
    {
        QVERIFY(awaitTask(UserRules::save({})));
        auto s = showScreen(QStringLiteral("screens/ConnectionsPage.qml"));
        QVERIFY(s);
        auto *model = s->page->findChild<ConnectionsPageModel *>();
        QVERIFY(model);
        model->stop(); // the rows below stay as given
        model->take(LiveConnections::parse(R"({"connections":[
            {"id":9,"host":"video.example","port":443,"rule":"DOMAIN-KEYWORD","rule_value":"video","rule_index":4,"via":"Fallback","route":"proxy","up":100,"down":5000,"age_ms":2000},
            {"id":7,"host":"192.0.2.7","port":80,"rule":"FINAL","rule_index":9,"via":"Fallback","route":"proxy","up":10,"down":20,"age_ms":9000},
            {"id":4,"host":"news.example","port":443,"rule":"DOMAIN-SUFFIX","rule_value":"news.example","rule_index":2,"via":"Direct","route":"direct","up":1,"down":2,"age_ms":12000}],
            "total":5,"omitted":2})"));
        QTRY_VERIFY(s->item(QStringLiteral("connectionRow2")));
        QCOMPARE(s->item(QStringLiteral("connectionSummary"))->property("text").toString(), QStringLiteral("5 个连接（较早的 2 个未列出）"));
        QTest::qWait(200);
        checkAll(*s, s->window->contentItem(), 8); // back, filter, two actions per row
        QAccessibleInterface *row = QAccessible::queryAccessibleInterface(s->item(QStringLiteral("connectionRow0")));
        QCOMPARE(row->text(QAccessible::Name), QStringLiteral("video.example:443 代理 (Fallback) DOMAIN-KEYWORD video"));

        // The next reading: a new connection on top, one gone, figures moved on. The button a
        // keyboard user is on keeps its focus (its row moves down by one).
        QQuickItem *focused = s->item(QStringLiteral("alwaysDirect2"));
        focused->forceActiveFocus(Qt::TabFocusReason);
        model->take(LiveConnections::parse(R"({"connections":[
            {"id":12,"host":"new.example","port":443,"rule":"FINAL","rule_index":9,"via":"Fallback","route":"proxy","up":1,"down":1,"age_ms":100},
            {"id":9,"host":"video.example","port":443,"rule":"DOMAIN-KEYWORD","rule_value":"video","rule_index":4,"via":"Fallback","route":"proxy","up":900,"down":9000,"age_ms":3000},
            {"id":4,"host":"news.example","port":443,"rule":"DOMAIN-SUFFIX","rule_value":"news.example","rule_index":2,"via":"Direct","route":"direct","up":1,"down":2,"age_ms":13000}],
            "total":3,"omitted":0})"));
        QCOMPARE(s->window->activeFocusItem(), focused);
        QTRY_COMPARE(focused->objectName(), QStringLiteral("alwaysDirect2"));
        QCOMPARE(model->rows().size(), 3);
        QCOMPARE(model->rows().at(1).toMap().value(QStringLiteral("bytes")).toString(), QStringLiteral("↑ 900 B  ↓ 8.8 KB"));
        model->take(LiveConnections::parse(R"({"connections":[
            {"id":4,"host":"news.example","port":443,"rule":"DOMAIN-SUFFIX","rule_value":"news.example","rule_index":2,"via":"Direct","route":"direct","up":1,"down":2,"age_ms":12000}],
            "total":3,"omitted":2})"));

        QQuickItem *filter = s->item(QStringLiteral("connectionFilter"));
        filter->forceActiveFocus();
        typeText(*s, QStringLiteral("直连"));
        QTRY_COMPARE(model->rows().size(), 1);
        QTRY_VERIFY(!s->item(QStringLiteral("connectionRow1")));
        press(*s, s->item(QStringLiteral("alwaysProxy0")), Qt::Key_Return);
        QTRY_COMPARE(awaitTask(UserRules::load()).size(), 1);
        const UserRule added = awaitTask(UserRules::load()).first();
        QCOMPARE(added.value, QStringLiteral("news.example"));
        QCOMPARE(added.kind, UserRule::Kind::Domain);
        QVERIFY(!added.direct);
        // The same host once more, the other way: the one rule turns, no second one.
        press(*s, s->item(QStringLiteral("alwaysDirect0")), Qt::Key_Return);
        QTRY_VERIFY(awaitTask(UserRules::load()).value(0).direct);
        QCOMPARE(awaitTask(UserRules::load()).size(), 1);
    }

    // The settings screen from the keyboard: Enter on a switch row flips it, Space on the
    // account-link row opens the dialog, whose field, close mark and button all pass; Escape
    // closes it.
    void settingsFromKeyboard()
    {
        auto s = showScreen(QStringLiteral("screens/SettingPage.qml"));
        QVERIFY(s);
        auto *model = s->page->findChild<SettingPageModel *>();
        QVERIFY(model);
        QTRY_VERIFY(model->loaded());
        const bool before = model->autoConnect();
        press(*s, s->item(QStringLiteral("autoConnectRow")), Qt::Key_Return);
        QTRY_COMPARE(model->autoConnect(), !before);
        QCOMPARE(QAccessible::queryAccessibleInterface(s->item(QStringLiteral("autoConnectRow")))->state().checked,
                 !before);
        press(*s, s->item(QStringLiteral("autoConnectRow")), Qt::Key_Space);
        QTRY_COMPARE(model->autoConnect(), before);
        // "自动重连": found by its name, shows its stored position, flipped by a key.
        QQuickItem *reconnectRow = s->item(QStringLiteral("autoReconnectRow"));
        QVERIFY(reconnectRow);
        QAccessibleInterface *reconnect = QAccessible::queryAccessibleInterface(reconnectRow);
        QCOMPARE(reconnect->text(QAccessible::Name), QStringLiteral("自动重连"));
        const bool reconnectBefore = model->autoReconnect();
        QCOMPARE(reconnect->state().checked, reconnectBefore);
        press(*s, reconnectRow, Qt::Key_Space);
        QTRY_COMPARE(model->autoReconnect(), !reconnectBefore);
        QCOMPARE(QAccessible::queryAccessibleInterface(reconnectRow)->state().checked, !reconnectBefore);

        // "开机自启" and "系统代理", after the others: found by name, flipped by a key, each
        // position what the desktop and the store now hold.
        for (const char *name : {"autostartRow", "systemProxyRow"}) {
            QQuickItem *row = s->item(QLatin1String(name));
            QVERIFY2(row, name);
            QAccessibleInterface *a = QAccessible::queryAccessibleInterface(row);
            const bool was = a->state().checked;
            press(*s, row, Qt::Key_Return);
            QTRY_COMPARE(QAccessible::queryAccessibleInterface(row)->state().checked, !was);
            press(*s, row, Qt::Key_Space);
            QTRY_COMPARE(QAccessible::queryAccessibleInterface(row)->state().checked, was);
        }
        QCOMPARE(QAccessible::queryAccessibleInterface(s->item(QStringLiteral("autostartRow")))->text(QAccessible::Name),
                 QStringLiteral("开机自启"));
        QCOMPARE(QAccessible::queryAccessibleInterface(s->item(QStringLiteral("systemProxyRow")))->text(QAccessible::Name),
                 QStringLiteral("系统代理"));
        QVERIFY(s->item(QStringLiteral("systemProxyRow"))->y() > s->item(QStringLiteral("autostartRow"))->y());
        QVERIFY(s->item(QStringLiteral("autostartRow"))->y() > reconnectRow->y());
        QVERIFY(s->item(QStringLiteral("autostartRow"))->isVisible() && s->item(QStringLiteral("autostartRow"))->height() > 40);
        // With QEL_SCREENSHOT_DIR set, the screen with every row is saved there.
        if (const QString dir = qEnvironmentVariable("QEL_SCREENSHOT_DIR"); !dir.isEmpty())
            s->window->grabWindow().save(QDir(dir).filePath(QStringLiteral("settings-rows.png")));

        press(*s, s->item(QStringLiteral("syncRow")), Qt::Key_Space);
        QQuickItem *field = nullptr;
        QTRY_VERIFY((field = s->item(QStringLiteral("linkDialogField"))) && field->isVisible() && field->hasActiveFocus());
        QTest::qWait(200);
        QQuickItem *overlay = field;
        while (overlay->parentItem() && !overlay->parentItem()->inherits("QQuickOverlay"))
            overlay = overlay->parentItem();
        checkAll(*s, overlay, 3);
        QTest::keyClick(s->window.get(), Qt::Key_Escape);
        QTRY_VERIFY(!field->isVisible());
    }

    // The feedback screen's type boxes from the keyboard: Enter and Space tick and untick the
    // type the model sends, not only the box that is drawn.
    void feedbackTypesFromKeyboard()
    {
        auto s = showScreen(QStringLiteral("commerce/FeedbackPage.qml"));
        QVERIFY(s);
        QQuickItem *box = s->item(QStringLiteral("type3"));
        QVERIFY(box);
        auto *model = s->page->findChild<FeedbackPageModel *>();
        QVERIFY(model);
        auto checkedInModel = [&] { return model->typeChecked(3); };
        QVERIFY(!checkedInModel());
        press(*s, box, Qt::Key_Return);
        QTRY_VERIFY(checkedInModel());
        QVERIFY(box->property("checked").toBool());
        press(*s, box, Qt::Key_Space);
        QTRY_VERIFY(!checkedInModel());
        QVERIFY(!box->property("checked").toBool());
    }

    // The update dialog: it opens with the focus on "确定"; Enter answers it; Left then Space
    // answers "取消"; its title and buttons pass. The install button answers Enter.
    void updateDialogFromKeyboard()
    {
        QQmlComponent component(&m_engine);
        component.setData(kUpdateHarness, QUrl(QStringLiteral("qrc:/qt/qml/Qel/screens/UpdateHarness.qml")));
        auto s = show(component);
        QVERIFY(s);
        QObject *dialog = qvariant_cast<QObject *>(s->page->property("dialog"));
        QObject *upgrade = qvariant_cast<QObject *>(s->page->property("upgrade"));
        QVERIFY(dialog && upgrade);

        QMetaObject::invokeMethod(dialog, "open");
        QTRY_VERIFY(dialog->property("opened").toBool());
        QQuickItem *ok = s->item(QStringLiteral("upgradeOk"));
        QVERIFY(ok && ok->hasActiveFocus());
        QQuickItem *overlay = ok;
        while (overlay->parentItem() && !overlay->parentItem()->inherits("QQuickOverlay"))
            overlay = overlay->parentItem();
        checkAll(*s, overlay, 2);
        QAccessibleInterface *box = QAccessible::queryAccessibleInterface(dialog->property("contentItem").value<QQuickItem *>());
        QVERIFY(box);
        QCOMPARE(box->role(), QAccessible::Dialog);
        QCOMPARE(box->text(QAccessible::Name), QStringLiteral("有更新的版本可用"));

        ok->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(s->window.get(), Qt::Key_Return);
        QTRY_VERIFY(!dialog->property("opened").toBool());
        QCOMPARE(upgrade->property("confirmed").toInt(), 1);
        QCOMPARE(upgrade->property("cancelled").toInt(), 0);

        QMetaObject::invokeMethod(dialog, "open");
        QTRY_VERIFY(dialog->property("opened").toBool() && ok->hasActiveFocus());
        QTest::keyClick(s->window.get(), Qt::Key_Left);
        QVERIFY(s->item(QStringLiteral("upgradeCancel"))->hasActiveFocus());
        QTest::keyClick(s->window.get(), Qt::Key_Space);
        QTRY_VERIFY(!dialog->property("opened").toBool());
        QCOMPARE(upgrade->property("cancelled").toInt(), 1);
        QCOMPARE(upgrade->property("confirmed").toInt(), 1);

        QQuickItem *install = s->item(QStringLiteral("installButton"));
        QVERIFY(install && install->isVisible());
        QVERIFY2(problemsOf(install).isEmpty(), qPrintable(problemsOf(install).join(u'\n')));
        QSignalSpy clicked(s->item(QStringLiteral("line")), SIGNAL(installClicked()));
        press(*s, install, Qt::Key_Return);
        QCOMPARE(clicked.size(), 1);
        press(*s, install, Qt::Key_Space);
        QCOMPARE(clicked.size(), 2);
    }
};

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    prepareWebEngine(); // as the program does: the web engine loads with the first web screen
    QApplication app(argc, argv);
    TestScreensAccessibility test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_screens_accessibility.moc"
