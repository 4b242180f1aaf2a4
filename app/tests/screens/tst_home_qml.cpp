#include "backend/shared_preferences_util.h"

#include "screens/home_fixture.h"
#include "support/await_task.h"

#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(QelPlugin)

namespace {
QStringList g_warnings;
QtMessageHandler g_previous = nullptr;

void collectWarnings(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
{
    if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg)
        g_warnings << msg;
    if (g_previous)
        g_previous(type, ctx, msg);
}

void clickItem(QQuickItem *item)
{
    const QPointF c = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(item->window(), Qt::LeftButton, {}, c.toPoint());
}
} // namespace

// The home page in a real window, without shared models (nothing reaches the network): it loads
// without warnings, shows the disconnected state, and the mode sheet opens and stores a choice.
class TestHomeQml : public QObject
{
    Q_OBJECT
    QTemporaryDir m_home;

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
        g_previous = qInstallMessageHandler(collectWarnings);
    }

    void homePageLoadsAndModeSheetWorks()
    {
        QQmlApplicationEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine.loadData(QByteArrayLiteral(
            "import QtQuick\nimport QtQuick.Controls.Basic\nimport Qel\n"
            "ApplicationWindow { width: 420; height: 700; visible: true\n"
            "  HomePage { anchors.fill: parent } }"));
        QCOMPARE(engine.rootObjects().size(), 1);
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
        QVERIFY(window);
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
        QTRY_COMPARE(findItemNamed(root, QStringLiteral("modeLabel"))->property("text").toString(), QStringLiteral("智能模式"));

        clickItem(findItemNamed(root, QStringLiteral("modeRowArea")));
        QQuickItem *globalRow = nullptr;
        QTRY_VERIFY((globalRow = findItemNamed(root, QStringLiteral("modeGlobalRow"))) && globalRow->isVisible());
        QTRY_VERIFY(globalRow->y() >= 0);
        QTest::qWait(400); // the sheet's enter transition
        clickItem(globalRow);
        QTRY_COMPARE(findItemNamed(root, QStringLiteral("modeLabel"))->property("text").toString(), QStringLiteral("全局模式"));
        QTRY_COMPARE(awaitTask(SharedPreferencesUtil::getInstance().getInt(QStringLiteral("QEL_GLOBAL_MODE"))),
                     std::optional<qint64>(1));

        QVERIFY2(g_warnings.isEmpty(), qPrintable(g_warnings.join('\n')));
    }
};

QTEST_MAIN(TestHomeQml)
#include "tst_home_qml.moc"
