/*
 * Drives the qel-cli binary as a child process through its update check and its feedback command,
 * judging exit codes, output and the files left on disk. Server settings and faults are changed
 * over the admin paths before the run they are meant for. One profile folder and one temporary
 * folder serve the whole class. Qt Test runs the slots in declared order, so the update check
 * comes first, without a login, and feedback starts on a profile that is still signed out.
 */
#include "support/device_binding.h"
#include "support/local_stack.h"

#include <QImage>
#include <QJsonArray>
#include <QProcess>
#include <QtTest>

// qel-cli's update check (with the installer download) and feedback against the local stack.
class TestQelCliUpdatesE2e : public QObject
{
    Q_OBJECT

    LocalStack m_stack;
    // Receives the downloaded installer and the test picture; removed with its contents when the
    // test object is destroyed.
    QTemporaryDir m_files;

    struct Run
    {
        int code = -1;
        QString out;
        QString err;
    };

    Run cli(const QStringList &args, const QByteArray &input = {})
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("XDG_DATA_HOME"), m_stack.dir() + QStringLiteral("/profile"));
        e.insert(QStringLiteral("SSL_CERT_FILE"), m_stack.caBundle());
        e.remove(QStringLiteral("QT_LOGGING_RULES"));
        QProcess p;
        p.setProcessEnvironment(e);
        // QEL_BUILD_BIN must name the folder holding qel-cli; when it is unset the path becomes
        // /qel-cli and the start fails.
        p.start(qEnvironmentVariable("QEL_BUILD_BIN") + QStringLiteral("/qel-cli"),
                QStringList{QStringLiteral("--config"), m_stack.configPath(), QStringLiteral("--accept-privacy")} + args);
        p.write(input);
        p.closeWriteChannel();
        if (!p.waitForFinished(90000))
            p.kill();
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
    }

    bool admin(const QString &path, const QJsonObject &body)
    {
        return devServerAdmin(m_stack.baseUrl(), m_stack.caBundle(), path, body);
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_stack.start(), qPrintable(m_stack.errorString()));
    }

    void updateCheck()
    {
        QVERIFY(admin(QStringLiteral("/__admin/settings"), {{"latestVersion", "0.1.0"}, {"minVersion", "0.0.0"}}));
        Run r = cli({QStringLiteral("update-check")});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.out.trimmed(), QStringLiteral("是最新版本"));

        QVERIFY(admin(QStringLiteral("/__admin/settings"), {{"latestVersion", "0.2.0"}}));
        // Raising the latest version from 0.1.0 to 0.2.0 turns the same command into an offer. The
        // argument after --download is the target folder, and the saved file's path must come last
        // on stdout.
        r = cli({QStringLiteral("update-check"), QStringLiteral("--download"), m_files.path()});
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.contains(QStringLiteral("有更新的版本可用\n程序：Qel\n版本号：0.2.0\n安装包：Qel-Setup-0.2.0.exe\n发布日期：2026-12-01")),
                 qPrintable(r.out + r.err));
        const QString saved = m_files.filePath(QStringLiteral("Qel-Setup-0.2.0.exe"));
        QVERIFY(r.out.trimmed().endsWith(saved));
        // 262144 bytes: the size shows that the body was written, not just an empty file created.
        QCOMPARE(QFileInfo(saved).size(), 256 * 1024);

        // No size from the server: nothing saved, a non-zero exit.
        QVERIFY(admin(QStringLiteral("/__admin/faults"), {{"path", "/appfile/Qel-Setup-0.2.0.exe"}, {"mode", "nolength"}}));
        // The first download has to go, or the check that nothing was saved would trip over it.
        // The removal also fails if that file was missing.
        QVERIFY(QFile::remove(saved));
        r = cli({QStringLiteral("update-check"), QStringLiteral("--download"), m_files.path()});
        QCOMPARE(r.code, 1);
        QVERIFY(!QFile::exists(saved));
        // Clears the admin changes so they do not reach into feedback().
        QVERIFY(admin(QStringLiteral("/__admin/reset"), {}));
    }

    void feedback()
    {
        Run r = cli({QStringLiteral("feedback"), QStringLiteral("5"), QStringLiteral("text")});
        QCOMPARE(r.code, 1);
        QVERIFY(r.err.contains(QStringLiteral("登录失效，请重新登录")));
        r = cli({QStringLiteral("login"), QStringLiteral("demo@qel.dev")}, "demo1234\n");
        QCOMPARE(r.code, 0);

        QImage img(16, 16, QImage::Format_RGB32);
        img.fill(Qt::red);
        const QString shot = m_files.filePath(QStringLiteral("shot.png"));
        QVERIFY(img.save(shot));
        // Two numbers joined by a comma go in one argument, and the same picture may be attached
        // twice.
        r = cli({QStringLiteral("feedback"), QStringLiteral("0,5"), QStringLiteral("连不上"), shot, shot});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.out.trimmed(), QStringLiteral("反馈成功，我们会尽快解决您的问题"));

        QVERIFY(admin(QStringLiteral("/__admin/faults"), {{"path", "/feedback/submit"}, {"mode", "refuse"}, {"msg", "今日已反馈"}}));
        r = cli({QStringLiteral("feedback"), QStringLiteral("1"), QStringLiteral("再试")});
        QCOMPARE(r.code, 1);
        QVERIFY(r.err.contains(QStringLiteral("今日已反馈")));
        // A number that is not accepted exits with 2, apart from the 1 used for a backend refusal.
        r = cli({QStringLiteral("feedback"), QStringLiteral("9"), QStringLiteral("x")});
        QCOMPARE(r.code, 2);
    }
};

// Unlike the guiless variant, this creates a GUI application when Qt GUI is linked, so a machine
// without a display needs a platform plugin such as offscreen.
QTEST_MAIN(TestQelCliUpdatesE2e)
#include "tst_qel_cli_updates_e2e.moc"
