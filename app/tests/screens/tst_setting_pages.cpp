/*
 * Drives the page models directly, with no window, and checks what they leave behind: stored
 * preferences, toasts, files on disk and the requests the devserver logged. The work runs in tasks
 * that awaitTask() waits for, while writes started by a plain flip or row click are polled for
 * with QTRY_COMPARE. The preferences store, the toasts and the two shared models live through the
 * whole run, so a test first sets the keys it relies on and looks at new toasts by position.
 * initTestCase() has to redirect the home folders, start the backend and sign in, in that order,
 * before the tests run.
 */
#include "platform/login_entries.h"
#include "account/login_model.h"
#include "account/user_model.h"
#include "backend/http_util.h"
#include "backend/shared_preferences_util.h"
#include "screens/antilost_page.h"
#include "screens/app_list.h"
#include "screens/img_util.h"
#include "screens/setting_page.h"
#include "shell/app_tool.h"
#include "shell/shared_models.h"
#include "tunnel/server_model.h"

#include "account/account_fixture.h"
#include "support/await_task.h"

#include <QImage>
#include <QStandardPaths>
#include <QRegularExpression>
#include <QtTest>

using namespace accounttest;

namespace {

// Lists the toasts in the model's row order. Tests note the list's size first and compare
// mid(before) afterwards, which relies on new toasts being added at the end.
QStringList toastTexts()
{
    QStringList out;
    ToastModel *t = AppTool::instance()->toasts();
    for (int i = 0; i < t->rowCount(); ++i)
        out << t->messageAt(i);
    return out;
}

SharedPreferencesUtil &store() { return SharedPreferencesUtil::getInstance(); }

// Creates the parent folders first, so a nested path such as kde/term.desktop works. The file is
// closed, and so flushed, when f goes out of scope. QVERIFY returns from this helper only: on a
// failed open the test is marked failed, but the caller carries on.
void writeFile(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(text);
}

} // namespace

// The settings screen's switches and account link, the per-app list, and the anti-loss picture
// saved into the Pictures folder, against the real devserver.
class TestSettingPages : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    // Stands in for the user's home folder: the autostart entry, the Pictures folder and the
    // desktop entry folders of these tests lie under it. Being declared before m_dev, it is
    // destroyed after it.
    QTemporaryDir m_user;
    DevServerProcess m_dev;
    UserModel m_userModel;
    ServerModel m_servers;

private slots:
    void initTestCase()
    {
        // Set before anything looks up a path, so that the autostart entry and the saved pictures
        // land in the temporary folder and not in the home of whoever runs the test.
        qputenv("HOME", m_user.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", m_user.filePath(QStringLiteral("config")).toUtf8());
        const QString error = startBackend(m_home, m_dev);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // The shared models are plain pointers to members of this object, which lives until the
        // run ends.
        SharedModels::instance().userModel = &m_userModel;
        SharedModels::instance().serverModel = &m_servers;
        // accountLink() expects this account's e-mail in its request, so the sign-in has to last
        // for the whole run.
        QVERIFY(HttpUtil::isSuccess(awaitTask(LoginModel().signIn(&m_userModel, kDemoEmail, kDemoPassword))));
    }

    // Runs before each test function and each data row. Without it, a fault from one accountLink()
    // row would also hit the next, and an earlier request would make the "empty" row look as if it
    // had sent something.
    void init()
    {
        m_dev.clearFaults();
        m_dev.clearRequests();
    }

    // The switches read the same number differently: 2 is off for the net test but on for auto
    // connect, and an absent value is on for auto reconnect but off for the net test and the
    // background switch.
    void switchShows_data()
    {
        QTest::addColumn<int>("which");
        QTest::addColumn<int>("stored"); // -1: absent
        QTest::addColumn<bool>("on");
        QTest::newRow("net test 1") << 0 << 1 << true;
        QTest::newRow("net test 2") << 0 << 2 << false;
        QTest::newRow("net test absent") << 0 << -1 << false;
        QTest::newRow("auto connect 2") << 2 << 2 << true;
        QTest::newRow("auto connect 0") << 2 << 0 << false;
        QTest::newRow("background absent") << 1 << -1 << false;
        QTest::newRow("auto reconnect absent: on") << 3 << -1 << true;
        QTest::newRow("auto reconnect 0") << 3 << 0 << false;
        QTest::newRow("auto reconnect 1") << 3 << 1 << true;
    }

    void switchShows()
    {
        QFETCH(int, which);
        QFETCH(int, stored);
        QFETCH(bool, on);
        // The number serves as the enum value here and picks the getter further down, so the
        // enum's order and that chain of conditions must stay in step.
        const auto s = static_cast<SettingPageModel::Switch>(which);
        const QString key = SettingPageModel::keyOf(s);
        if (stored < 0) {
            // The store cannot forget one key; the reading of an absent value is checked alone.
            QCOMPARE(SettingPageModel::shownOn(s, std::nullopt), on);
            return;
        }
        awaitTask(store().setInt(key, stored));
        SettingPageModel page;
        awaitTask(page.load());
        const bool shown = which == 0   ? page.netTest()
                           : which == 1 ? page.toBackground()
                           : which == 2 ? page.autoConnect()
                                        : page.autoReconnect();
        QCOMPARE(shown, on);
    }

    // Clicks before the stored values arrived do nothing; a flip stores 1 or 0; a click beside
    // the switch stores the shown value again ("连接测试": nothing).
    void flipsAndRowClicks()
    {
        // The 2 is a marker: auto connect shows it as on, but a click stores 1 or 0. As long as 2
        // is still there nothing was written, and a 1 after a row click proves that the shown
        // value was stored again.
        awaitTask(store().setInt(QStringLiteral("QEL_AUTO_CONNECT"), 2));
        awaitTask(store().setInt(QStringLiteral("QEL_NET_TEST"), 0));
        awaitTask(store().setInt(QStringLiteral("QEL_TO_BACK_GROUND"), 2));
        SettingPageModel page;
        page.flip(SettingPageModel::AutoConnect);
        QVERIFY(!page.autoConnect());
        awaitTask(page.load());
        QCOMPARE(awaitTask(store().getInt(QStringLiteral("QEL_AUTO_CONNECT"))), 2);
        QVERIFY(page.autoConnect());

        page.rowClicked(SettingPageModel::AutoConnect);
        QTRY_COMPARE(awaitTask(store().getInt(QStringLiteral("QEL_AUTO_CONNECT"))), 1);
        page.rowClicked(SettingPageModel::NetTest);
        page.rowClicked(SettingPageModel::ToBackground);
        QTRY_COMPARE(awaitTask(store().getInt(QStringLiteral("QEL_TO_BACK_GROUND"))), 1);
        // That nothing is written cannot be polled for. The net test row was clicked before the
        // background row, whose write has arrived by now, and the extra wait gives a stray write
        // time to show up.
        QTest::qWait(100);
        QCOMPARE(awaitTask(store().getInt(QStringLiteral("QEL_NET_TEST"))), 0);

        page.flip(SettingPageModel::NetTest);
        page.flip(SettingPageModel::AutoConnect);
        // The getters change at once, while the store follows later; hence the plain checks here
        // and the polling below.
        QVERIFY(page.netTest());
        QVERIFY(!page.autoConnect());
        QTRY_COMPARE(awaitTask(store().getInt(QStringLiteral("QEL_NET_TEST"))), 1);
        QTRY_COMPARE(awaitTask(store().getInt(QStringLiteral("QEL_AUTO_CONNECT"))), 0);
    }

    // "开机自启" is the desktop's entry itself: on writes qel --autostart, off removes it, and a
    // refused write leaves the switch off. "系统代理" is on until turned off.
    void autostartAndSystemProxy()
    {
        const QString entry = m_user.filePath(QStringLiteral("config/autostart/qel.desktop"));
        SettingPageModel page;
        awaitTask(page.load());
        QVERIFY(!page.autostart());
        QVERIFY(page.systemProxy());
        page.flip(SettingPageModel::Autostart);
        QVERIFY(page.autostart());
        QVERIFY(QFile::exists(entry));
        // The result of commandLine() is dereferenced, which needs the entry to exist, as checked
        // just above. Comparing separate arguments keeps the check independent of how the line is
        // quoted.
        QCOMPARE(DesktopExec::split(*LoginEntries::create()->commandLine(LoginEntries::Entry::Autostart)),
                 (QStringList{LoginEntries::sibling(QStringLiteral("qel")), QStringLiteral("--autostart")}));
        // A second model has no memory of the flip, so its position must come from the entry on
        // disk.
        SettingPageModel reopened;
        awaitTask(reopened.load());
        QVERIFY(reopened.autostart());
        reopened.flip(SettingPageModel::Autostart);
        QVERIFY(!reopened.autostart());
        QVERIFY(!QFile::exists(entry));

        // A plain file takes the place of the autostart folder, so neither the folder nor an entry
        // inside it can be created. Unlike removed write permission, this also stops a run as
        // root.
        QFile blocker(m_user.filePath(QStringLiteral("config/autostart")));
        QVERIFY(QDir(blocker.fileName()).removeRecursively());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        reopened.flip(SettingPageModel::Autostart);
        QVERIFY(!reopened.autostart());
        QVERIFY(blocker.remove());

        page.flip(SettingPageModel::SystemProxy);
        QVERIFY(!page.systemProxy());
        // An empty optional does not equal one holding false, so this proves that "off" is really
        // written. That matters because the switch also shows on before anything has been turned
        // off.
        QTRY_COMPARE(awaitTask(store().getBool(QStringLiteral("QEL_SYSTEM_PROXY"))), std::optional<bool>(false));
        page.flip(SettingPageModel::SystemProxy);
        QTRY_COMPARE(awaitTask(store().getBool(QStringLiteral("QEL_SYSTEM_PROXY"))), std::optional<bool>(true));
    }

    void accountLink_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QString>("toast");
        QTest::addColumn<bool>("sent");
        QTest::newRow("empty") << "" << QJsonObject() << "请输入要关联的老账号" << false;
        QTest::newRow("linked") << "10086" << QJsonObject() << "同步成功" << true;
        // A refusal shows the server's own message as the toast, while the 502 in the next row
        // gives a fixed text. Both count as sent, since the request did reach the devserver.
        QTest::newRow("refused") << "10086"
                                 << QJsonObject{{"path", "/user/syncDigitalId"}, {"mode", "refuse"}, {"msg", "老账号不存在"}}
                                 << "老账号不存在" << true;
        QTest::newRow("failed GET") << "10086" << statusFault(QStringLiteral("/user/syncDigitalId"), 502)
                                    << "[网络错误]同步失败" << true;
    }

    // Each outcome leaves the field's text as it was.
    void accountLink()
    {
        QFETCH(QString, text);
        QFETCH(QJsonObject, fault);
        QFETCH(QString, toast);
        QFETCH(bool, sent);
        if (!fault.isEmpty())
            QVERIFY(m_dev.injectFault(fault) > 0);
        SettingPageModel page;
        page.setLinkText(text);
        const int before = toastTexts().size();
        awaitTask(page.syncFlow());
        // Comparing the whole tail of the list demands exactly one new toast, not merely that the
        // text is among them.
        QCOMPARE(toastTexts().mid(before), QStringList{toast});
        QCOMPARE(page.linkText(), text);
        const auto requests = m_dev.requests(QStringLiteral("/user/syncDigitalId"));
        QCOMPARE(!requests.isEmpty(), sent);
        // The guard also keeps last() from being called on an empty list.
        if (sent) {
            const auto items = DevServerProcess::queryItems(requests.last());
            QCOMPARE(valueOf(items, QStringLiteral("vdqDigitalId")), text);
            QCOMPARE(valueOf(items, QStringLiteral("email")), kDemoEmail);
        }
    }

    // Desktop entries: applications only, hidden ones left out, names localised, ids from the
    // path; an earlier folder wins for the same id.
    void desktopEntries()
    {
        const QString a = m_user.filePath(QStringLiteral("apps-a")), b = m_user.filePath(QStringLiteral("apps-b"));
        writeFile(a + "/editor.desktop", "[Desktop Entry]\nType=Application\nName=Editor\nName[zh_CN]=编辑器\nIcon=/nonexistent.png\n");
        writeFile(a + "/hidden.desktop", "[Desktop Entry]\nType=Application\nName=Hidden\nNoDisplay=true\n");
        writeFile(a + "/gone.desktop", "[Desktop Entry]\nType=Application\nName=Gone\nHidden=true\n");
        writeFile(a + "/link.desktop", "[Desktop Entry]\nType=Link\nName=Link\nURL=https://x\n");
        // Checks two things: the subfolder becomes part of the id, giving kde-term, and the Name
        // in the action group does not replace Term.
        writeFile(a + "/kde/term.desktop", "[Desktop Entry]\nName=Term\nType=Application\n[Desktop Action new]\nName=Other\n");
        writeFile(b + "/editor.desktop", "[Desktop Entry]\nType=Application\nName=Shadowed\n");
        writeFile(b + "/player.desktop", "[Desktop Entry]\nType=Application\nName=Player\n");
        // The default locale is process-wide, so it is put back to C right after the listing,
        // before other tests can see it.
        QLocale::setDefault(QLocale(QStringLiteral("zh_CN")));
        QList<InstalledApp> apps = InstalledApps::fromDesktopEntries({a, b});
        QLocale::setDefault(QLocale::c());
        // Sorting makes the comparison independent of the listing order, and puts the editor first
        // for the icon check at the end, where an icon path to a missing file must come out empty.
        std::sort(apps.begin(), apps.end(), [](const auto &x, const auto &y) { return x.packageName < y.packageName; });
        QStringList got;
        for (const InstalledApp &app : apps)
            got << app.packageName + u'=' + app.name;
        QCOMPARE(got, (QStringList{"editor=编辑器", "kde-term=Term", "player=Player"}));
        QVERIFY(apps.first().iconPath.isEmpty());
    }

    // The stored list is split without empty names; a click moves a package in or out (a
    // package clicked off and on moves to the end); a failed listing keeps the stored list.
    void perAppList()
    {
        QCOMPARE(AppListPageModel::splitList(QStringLiteral(";a;;b;")), (QStringList{"a", "b"}));
        // "two" is not among the installed applications below and must survive the clicks. The
        // list goes from one;two to two (One off), two;three (Three on), two;three;one (One on
        // again) and finally two;one (Three off).
        awaitTask(store().setString(QStringLiteral("QEL_NOT_ALLOW_APP_LIST"), QStringLiteral("one;;two")));
        AppListPageModel page;
        page.setSource([] { return QList<InstalledApp>{{"One", "one", {}}, {"Three", "three", {}}}; });
        awaitTask(page.load());
        QCOMPARE(page.excluded(), (QStringList{"one", "two"}));
        QVERIFY(page.apps().at(0).toMap().value("excluded").toBool());
        QVERIFY(!page.apps().at(1).toMap().value("excluded").toBool());
        awaitTask(page.toggleFlow(0));
        awaitTask(page.toggleFlow(1));
        QCOMPARE(awaitTask(store().getString(QStringLiteral("QEL_NOT_ALLOW_APP_LIST"))), QStringLiteral("two;three"));
        awaitTask(page.toggleFlow(0));
        awaitTask(page.toggleFlow(1));
        QCOMPARE(awaitTask(store().getString(QStringLiteral("QEL_NOT_ALLOW_APP_LIST"))), QStringLiteral("two;one"));

        AppListPageModel failing;
        // The return type is spelled out because a lambda that only throws would be deduced as
        // returning void.
        failing.setSource([]() -> QList<InstalledApp> { throw std::runtime_error("no list"); });
        const int before = toastTexts().size();
        awaitTask(failing.load());
        QCOMPARE(toastTexts().mid(before), QStringList{QStringLiteral("获取应用列表失败")});
        QVERIFY(failing.apps().isEmpty());
        QCOMPARE(awaitTask(store().getString(QStringLiteral("QEL_NOT_ALLOW_APP_LIST"))), QStringLiteral("two;one"));
    }

    void imageFileName_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("name");
        QTest::newRow("png") << "https://x.test/static/antilost.png" << "antilost.png";
        QTest::newRow("query dropped") << "https://x.test/a/code.JPG?x=1" << "code.JPG";
        QTest::newRow("not an image name") << "https://x.test/a/run.sh" << "run.sh.png";
        // Encoded separators count as separators: just the last part is kept, so the name cannot
        // point outside the folder it is saved in.
        QTest::newRow("separators") << "https://x.test/a/..%2F..%2Fx.png" << "x.png";
        QTest::newRow("nothing left") << "https://x.test/" << "image.png";
    }

    void imageFileName()
    {
        QFETCH(QString, url);
        QFETCH(QString, name);
        QCOMPARE(GalleryUtil::imageFileName(url), name);
    }

    // No configuration: no picture. Once it arrives, the picture is saved into Pictures as an
    // image, a second save does not overwrite the first; a Pictures folder that cannot be made
    // gives the permission toast and saves nothing.
    void antiLostPicture()
    {
        // The page is created before the configuration is fetched, so it has to notice the later
        // arrival itself. An earlier test that fetched it into m_servers would break the
        // empty-link check.
        AntiLostPageModel page;
        QSignalSpy changed(&page, &AntiLostPageModel::linkChanged);
        QVERIFY(page.link().isEmpty());
        awaitTask(m_servers.getConfig());
        QVERIFY(changed.count() >= 1);
        QCOMPARE(page.link(), m_dev.baseUrl() + QStringLiteral("/static/antilost.png"));

        const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
        // This must hold before going on, because the folder is deleted with all its contents
        // further down.
        QVERIFY(pictures.startsWith(m_user.path()));
        int before = toastTexts().size();
        awaitTask(page.saveFlow());
        awaitTask(page.saveFlow());
        QCOMPARE(toastTexts().mid(before), (QStringList{QStringLiteral("保存二维码到相册成功"), QStringLiteral("保存二维码到相册成功")}));
        // A QImage is null both when the file is missing and when it cannot be decoded, so this
        // covers existence and content together.
        QVERIFY(!QImage(pictures + QStringLiteral("/antilost.png")).isNull());
        QVERIFY(!QImage(pictures + QStringLiteral("/antilost (1).png")).isNull());

        // A plain file at the folder's path makes creating the folder fail. It is removed at the
        // end so that the next test does not find it there.
        QDir(pictures).removeRecursively();
        writeFile(pictures, "not a folder");
        before = toastTexts().size();
        awaitTask(page.saveFlow());
        QCOMPARE(toastTexts().mid(before), QStringList{QStringLiteral("无法存储图片，请先授权！")});
        QFile::remove(pictures);
    }

    // A picture over its size limit is stopped while it arrives, whether the answer announces
    // its size or not: the devserver, sending it in eight parts, sees the client leave early.
    void aPictureStopsAtItsSizeLimit_data()
    {
        QTest::addColumn<bool>("noLength");
        QTest::newRow("announced size") << false;
        QTest::newRow("no announced size") << true;
    }

    void aPictureStopsAtItsSizeLimit()
    {
        QFETCH(bool, noLength);
        const QString path = QStringLiteral("/static/antilost.png");
        QVERIFY(m_dev.injectFault({{"path", path}, {"mode", "slow"}, {"holdMs", 8000}, {"noLength", noLength}}) > 0);
        const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
        // If the folder does not exist the list is empty, which still works for the comparison at
        // the end.
        const QStringList saved = QDir(pictures).entryList(QDir::Files);
        // The log is read from this position on; otherwise the line left by the first data row
        // would satisfy the second.
        const qsizetype logged = m_dev.log().size();
        // Stays empty if no exception comes, so a save that succeeds fails the comparison below.
        QString failure;
        try {
            awaitTask(GalleryUtil::saveNetworkImage(m_dev.baseUrl() + path, 64), 20000);
        } catch (const GalleryUtil::Failed &e) {
            failure = QString::fromUtf8(e.what());
        }
        // The message speaks of an unrecognisable picture and says nothing of size, so it cannot
        // prove an early stop. The devserver's log has to show that.
        QCOMPARE(failure, QStringLiteral("图片无法识别"));
        static const QRegularExpression left(
            QStringLiteral("slow answer to /static/antilost.png: the client left after [0-7] of 8 parts"));
        // The devserver may notice the closed connection some time after the client gave up, so
        // its log is polled. The pattern stops at 7 parts, as 8 would mean the whole picture was
        // sent.
        QTRY_VERIFY_WITH_TIMEOUT(left.match(m_dev.log().mid(logged)).hasMatch(), 15000);
        QVERIFY(!m_dev.log().mid(logged).contains(QLatin1String("all 8 parts sent")));
        QCOMPARE(QDir(pictures).entryList(QDir::Files), saved);
    }
};

QTEST_MAIN(TestSettingPages)
#include "tst_setting_pages.moc"
