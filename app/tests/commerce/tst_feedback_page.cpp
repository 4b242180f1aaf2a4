/*
 * Drives FeedbackPageModel without its screen and checks each step from both ends: the toasts the
 * user would see, and the requests and reports the devserver recorded. Faults injected into the
 * server produce refusals, HTTP errors and slow answers. Most flows are awaited to their end,
 * while the tests about timing call send() or addImage() and let the event loop run. The toast
 * list and the stored reports carry over from test to test, so checks on them compare with a count
 * taken beforehand.
 */
#include "account/login_model.h"
#include "account/user_model.h"
#include "backend/http_util.h"
#include "commerce/feedback_page.h"
#include "commerce/feedback_service.h"
#include "commerce/plan_service.h"
#include "shell/app_tool.h"
#include "shell/shared_models.h"

#include "account/account_fixture.h"
#include "support/await_task.h"

#include <QImage>
#include <QJsonArray>
#include <QSignalSpy>
#include <QtTest>

using namespace accounttest;

namespace {

// Lists the toasts in row order. Callers note the size before an action and compare mid(size)
// afterwards, which also catches a toast too many.
QStringList toastTexts()
{
    QStringList out;
    ToastModel *t = AppTool::instance()->toasts();
    for (int i = 0; i < t->rowCount(); ++i)
        out << t->messageAt(i);
    return out;
}

} // namespace

// The feedback screen's view model against the real devserver: type text order, the checks,
// screenshots uploaded through their own multipart request, the report with both images, and
// a refusal that keeps the user's text.
class TestFeedbackPage : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    // Holds the generated screenshots and is deleted with the test object.
    QTemporaryDir m_files;
    DevServerProcess m_dev;
    // SharedModels keeps a plain pointer to this object, so it has to live as long as pages are
    // being created.
    UserModel m_user;

    // The file format follows from the suffix in the name, and the returned path can go straight
    // to addImageFlow().
    QString image(const QString &name, QColor color)
    {
        QImage img(32, 32, QImage::Format_RGB32);
        img.fill(color);
        const QString path = m_files.filePath(name);
        img.save(path);
        return path;
    }

    // Fetched anew on each call. A state without this key yields an empty array, so the size is 0
    // before the first report.
    QJsonArray storedReports()
    {
        return m_dev.admin("GET", QStringLiteral("/__admin/state")).value(QStringLiteral("feedback")).toArray();
    }

    // A page that passes all three checks of sendFlow(): start() fills in the contact, and the
    // text and one checked type are set here. Box 5 is sent as 99.
    std::unique_ptr<FeedbackPageModel> filledPage()
    {
        auto page = std::make_unique<FeedbackPageModel>();
        page->start();
        page->setAdvise(QStringLiteral("节点经常断开"));
        page->setTypeChecked(5, true);
        return page;
    }

private slots:
    void initTestCase()
    {
        const QString error = startBackend(m_home, m_dev);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // Set before any page exists, since the page takes its contact address from the user
        // record.
        SharedModels::instance().userModel = &m_user;
        QVERIFY(HttpUtil::isSuccess(awaitTask(LoginModel().signIn(&m_user, kDemoEmail, kDemoPassword))));
    }

    // Runs before every test and every data row, so request counts start at zero and no fault
    // leaks into the next case. Stored reports and uploaded files are not reset here.
    void init()
    {
        m_dev.clearFaults();
        m_dev.clearRequests();
    }

    void typeText_data()
    {
        QTest::addColumn<QList<bool>>("checked");
        QTest::addColumn<QString>("text");
        // Label order: 节点问题 稳定性 产品问题 速度问题 充值问题 其他.
        QTest::newRow("all") << QList<bool>{true, true, true, true, true, true} << "3|1|2|4|5|99";
        // The codes do not simply follow the box order: boxes 0 and 5 give 1 and 99, yet with all
        // six checked the text starts with 3.
        QTest::newRow("other and node") << QList<bool>{true, false, false, false, false, true} << "1|99";
        QTest::newRow("speed and product") << QList<bool>{false, false, true, true, false, false} << "3|4";
        QTest::newRow("only other") << QList<bool>{false, false, false, false, false, true} << "99";
        // Parentheses build six unchecked boxes; braces would be read as a list of values.
        QTest::newRow("none") << QList<bool>(6, false) << "";
    }

    void typeText()
    {
        QFETCH(QList<bool>, checked);
        QFETCH(QString, text);
        QCOMPARE(FeedbackPageModel::typeText(checked), text);
    }

    // Each check stops the send before anything goes out; a contact of one space passes.
    void checksStopTheSend()
    {
        FeedbackPageModel page;
        page.start();
        QCOMPARE(page.contact(), kDemoEmail); // filled from the user record
        page.setContact(QString());
        // Each of the three sends below gets one check further than the one before, so the toasts
        // also prove the order: contact, then description, then type.
        const int before = toastTexts().size();
        awaitTask(page.sendFlow());
        // The contact is not trimmed before the check, so a single space counts as filled in.
        page.setContact(QStringLiteral(" "));
        awaitTask(page.sendFlow());
        page.setAdvise(QStringLiteral("x"));
        awaitTask(page.sendFlow());
        QCOMPARE(toastTexts().mid(before),
                 (QStringList{QStringLiteral("请输入可用邮箱号，以便我们回复您。"), QStringLiteral("请描述您发现的问题或建议。"),
                              QStringLiteral("请勾选一个或多个反馈类型")}));
        QVERIFY(m_dev.requests(QStringLiteral("/feedback/submit")).isEmpty());
    }

    // Two screenshots uploaded (one added twice and removed), the report carries both
    // addresses, the devserver holds both images and the text; the text fields are cleared,
    // the boxes and images stay.
    void sendsReportWithScreenshots()
    {
        auto page = filledPage();
        page->setTypeChecked(0, true);
        awaitTask(page->addImageFlow(image(QStringLiteral("a.png"), Qt::red)));
        // The name on disk is q"uo\te.png. A quote or backslash would break the quoted filename in
        // the multipart header, so each is sent as an underscore, as checked below.
        awaitTask(page->addImageFlow(image(QStringLiteral("q\"uo\\te.png"), Qt::blue)));
        // Adding the same file again is a full upload with an entry of its own; nothing is merged
        // by path.
        awaitTask(page->addImageFlow(m_files.filePath(QStringLiteral("a.png"))));
        QCOMPARE(page->images().size(), 3);
        page->removeImage(page->images().at(2));
        QCOMPARE(page->images().size(), 2);

        const QList<QJsonObject> uploads = m_dev.requests(QStringLiteral("/feedback/uploadImage"));
        // Removing an image from the page does not undo its upload, so all three requests are
        // counted. Index 1 is the file with the special characters.
        QCOMPARE(uploads.size(), 3);
        const QJsonObject second = uploads.at(1);
        QVERIFY(DevServerProcess::headerValues(second, QStringLiteral("Authorization")).value(0).startsWith(QStringLiteral("bearer ")));
        // The scheme with its space is seven characters long, so a longer value means that a token
        // follows it.
        QVERIFY(DevServerProcess::headerValues(second, QStringLiteral("Authorization")).value(0).size() > 7);
        QCOMPARE(DevServerProcess::headerValues(second, QStringLiteral("Accept-Language")), QStringList{QStringLiteral("zh-CN")});
        QVERIFY(second.value(QStringLiteral("query")).toString().isEmpty());
        // The recorded body may arrive as base64 or as plain text. Joining both fields works for
        // either, because a missing one adds nothing.
        const QByteArray body = QByteArray::fromBase64(second.value(QStringLiteral("bodyBase64")).toString().toLatin1())
                                + second.value(QStringLiteral("body")).toString().toUtf8();
        QVERIFY2(body.contains("name=\"file\"; filename=\"q_uo_te.png\""), body.left(300).constData());

        const int reports = storedReports().size();
        const int before = toastTexts().size();
        awaitTask(page->sendFlow());
        QCOMPARE(toastTexts().mid(before), QStringList{QStringLiteral("反馈成功，我们会尽快解决您的问题")});
        // The count from before the send is the index of the new report: with none stored earlier
        // it is at(0).
        const QJsonObject stored = storedReports().at(reports).toObject();
        QCOMPARE(stored.value(QStringLiteral("advise")).toString(), QStringLiteral("节点经常断开"));
        // Box 0 was checked here and box 5 in filledPage(), which gives 1 and 99.
        QCOMPARE(stored.value(QStringLiteral("feedbackType")).toString(), QStringLiteral("1|99"));
        QCOMPARE(stored.value(QStringLiteral("email")).toString(), kDemoEmail);
        QCOMPARE(stored.value(QStringLiteral("images")).toArray().size(), 2);
        for (const QJsonValue &img : stored.value(QStringLiteral("images")).toArray())
            QVERIFY(page->images().contains(img.toString()));
        // Counts files in the whole server directory, the removed image's included. The exact
        // number holds because no earlier test uploads anything; a new upload test placed before
        // this one would change it.
        QCOMPARE(QDir(m_dev.stateDir() + QStringLiteral("/uploads")).entryList(QDir::Files).size(), 3);
        QVERIFY(page->contact().isEmpty());
        QVERIFY(page->advise().isEmpty());
        QVERIFY(page->typeChecked(0) && page->typeChecked(5));
        QCOMPARE(page->images().size(), 2);
    }

    // "反馈成功" only when the answer's "success" is true: a refusal shows its msg, a failed call
    // the network error; the text stays either way.
    void refusalKeepsText_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QString>("toast");
        QTest::newRow("refused") << QJsonObject{{"path", "/feedback/submit"}, {"mode", "refuse"}, {"msg", "今日反馈次数已用完"}}
                                 << "今日反馈次数已用完";
        // A bare HTTP error carries no message from the service, so the page falls back to its own
        // text.
        QTest::newRow("HTTP 502") << statusFault(QStringLiteral("/feedback/submit"), 502) << "[网络错误]反馈失败";
    }

    void refusalKeepsText()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(QString, toast);
        // Checked because without the fault the send would succeed, and the test would fail later
        // for a misleading reason.
        QVERIFY(m_dev.injectFault(fault) > 0);
        auto page = filledPage();
        const int before = toastTexts().size();
        awaitTask(page->sendFlow());
        QCOMPARE(toastTexts().mid(before), QStringList{toast});
        QCOMPARE(page->advise(), QStringLiteral("节点经常断开"));
        QCOMPARE(page->contact(), kDemoEmail);
    }

    // A second press of "确定" while the report is on its way sends nothing more; once it has
    // been answered, the next press sends again.
    void secondPressWhileSending()
    {
        // The first submit is held for a second and then answered, which leaves time for the
        // second press. With a single use, the send at the end is answered without delay.
        QVERIFY(m_dev.injectFault({{"path", "/feedback/submit"}, {"mode", "hang"}, {"holdMs", 1000},
                                   {"answerAfterHold", true}, {"times", 1}})
                > 0);
        auto page = filledPage();
        const int reports = storedReports().size();
        const QString done = QStringLiteral("反馈成功，我们会尽快解决您的问题");
        // Earlier tests leave the same toast behind, so the wait below looks for one more than
        // this.
        const qsizetype shown = toastTexts().count(done);
        // send() returns while the report is still on its way, so the next call meets a running
        // one. Awaiting sendFlow() here would finish the first report before the second press.
        page->send();
        page->send();
        QTRY_COMPARE_WITH_TIMEOUT(toastTexts().count(done), shown + 1, 10000);
        // Gives a wrongly sent second report time to reach the server before the requests are
        // counted.
        QTest::qWait(300);
        QCOMPARE(m_dev.requests(QStringLiteral("/feedback/submit")).size(), 1);
        QCOMPARE(storedReports().size(), reports + 1);
        page->setContact(kDemoEmail); // a report that went through clears both texts
        page->setAdvise(QStringLiteral("又断开了"));
        awaitTask(page->sendFlow());
        QCOMPARE(m_dev.requests(QStringLiteral("/feedback/submit")).size(), 2);
    }

    // A file over 10 MiB is refused before anything is sent; a failed upload changes nothing.
    void uploadFailures()
    {
        FeedbackPageModel page;
        QFile big(m_files.filePath(QStringLiteral("big.png")));
        QVERIFY(big.open(QIODevice::WriteOnly));
        // One byte over the limit, made by setting the size alone. The content does not matter, as
        // the file is turned away before it is uploaded.
        QVERIFY(big.resize(FeedbackService::kMaxUploadBytes + 1));
        big.close();
        int before = toastTexts().size();
        awaitTask(page.addImageFlow(big.fileName()));
        QCOMPARE(toastTexts().mid(before), QStringList{QStringLiteral("图片不能超过10MB")});
        QVERIFY(m_dev.requests(QStringLiteral("/feedback/uploadImage")).isEmpty());

        // Installed only after the check that the large file caused no request, so the two
        // failures stay apart.
        QVERIFY(m_dev.injectFault(statusFault(QStringLiteral("/feedback/uploadImage"), 500)) > 0);
        before = toastTexts().size();
        awaitTask(page.addImageFlow(image(QStringLiteral("c.png"), Qt::green)));
        QCOMPARE(toastTexts().mid(before), QStringList{QStringLiteral("[网络错误]上传失败")});
        QVERIFY(page.images().isEmpty());
    }

    // An upload that ends after the screen closed touches nothing.
    void uploadAfterCloseTouchesNothing()
    {
        QVERIFY(m_dev.injectFault({{"path", "/feedback/uploadImage"}, {"mode", "hang"}, {"holdMs", 800},
                                   {"answerAfterHold", true}}) > 0);
        // Held by pointer so that the page can be destroyed in the middle of its upload.
        auto page = std::make_unique<FeedbackPageModel>();
        // Counts insertions and not the rows present, so a toast that came and went again would
        // still be noticed.
        QSignalSpy toasts(AppTool::instance()->toasts(), &QAbstractItemModel::rowsInserted);
        page->addImage(image(QStringLiteral("d.png"), Qt::yellow));
        // Lets the request leave before the page is destroyed. The answer comes after about 800
        // ms, and the waits add up to 1700 ms, so it arrives well inside the second one.
        QTest::qWait(200);
        page.reset();
        QTest::qWait(1500);
        QCOMPARE(toasts.count(), 0);
        // Proves that the upload had really started; otherwise the missing toast would say
        // nothing.
        QCOMPARE(m_dev.requests(QStringLiteral("/feedback/uploadImage")).size(), 1);
    }
};

// Supplies main() and the event loop that the awaited flows and timed waits run on.
QTEST_MAIN(TestFeedbackPage)
#include "tst_feedback_page.moc"
