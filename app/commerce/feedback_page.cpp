/*
 * Holds the state of the feedback form and runs its two network flows, screenshot upload and
 * sending the report. Uploads append addresses to the image list, and sending joins that list with
 * the texts and ticked types into one request. Both flows can outlive the screen, so after each
 * wait they check a guarded pointer before touching members. Failures end as toasts and do not
 * leave the flows as exceptions.
 */
#include "feedback_page.h"

#include "account/user_model.h"
#include "backend/http_util.h"
#include "backend/logging.h"
#include "commerce/feedback_service.h"
#include "commerce/plan_service.h"
#include "shell/app_tool.h"
#include "shell/loading_view.h"
#include "shell/shared_models.h"

#include <QPointer>
#include <QUrl>

const QStringList &FeedbackPageModel::typeLabels()
{
    static const QStringList labels{QStringLiteral("节点问题"), QStringLiteral("稳定性"),
                                    QStringLiteral("产品问题"), QStringLiteral("速度问题"),
                                    QStringLiteral("充值问题"), QStringLiteral("其他")};
    return labels;
}

// Runs parallel to typeLabels(): the code at a position belongs to the label there, so both lists
// and the size of m_types must change together.
const QList<int> &FeedbackPageModel::typeCodes()
{
    static const QList<int> codes{1, 2, 3, 4, 5, 99};
    return codes;
}

FeedbackPageModel::FeedbackPageModel(QObject *parent) : QObject(parent) {}

void FeedbackPageModel::setContact(const QString &text)
{
    if (text == m_contact)
        return;
    m_contact = text;
    emit contactChanged();
}

void FeedbackPageModel::setAdvise(const QString &text)
{
    if (text == m_advise)
        return;
    m_advise = text;
    emit adviseChanged();
}

// An index outside the list reads as unticked.
bool FeedbackPageModel::typeChecked(int index) const
{
    return index >= 0 && index < m_types.size() && m_types.at(index);
}

// Signals only a real change; an index outside the list is ignored.
void FeedbackPageModel::setTypeChecked(int index, bool checked)
{
    if (index < 0 || index >= m_types.size() || m_types.at(index) == checked)
        return;
    m_types[index] = checked;
    emit typesChanged();
}

QString FeedbackPageModel::typeText(const QList<bool> &checked)
{
    // The output order differs from the label order. With the first and third labels ticked, the
    // codes are 1 and 3 and the result is "3|1"; with none ticked it is empty.
    static const QList<int> order{3, 1, 2, 4, 5, 99};
    QStringList parts;
    for (int code : order) {
        const qsizetype index = typeCodes().indexOf(code);
        // A list shorter than the labels counts as unticked for the missing places.
        if (index < checked.size() && checked.at(index))
            parts << QString::number(code);
    }
    return parts.join(u'|');
}

void FeedbackPageModel::start()
{
    // Repeated calls must not connect the signal again, or each user change would run
    // fillContact() several times.
    if (m_started)
        return;
    m_started = true;
    if (UserModel *user = SharedModels::instance().userModel)
        connect(user, &UserModel::changed, this, &FeedbackPageModel::fillContact);
    fillContact();
}

void FeedbackPageModel::fillContact()
{
    const UserModel *user = SharedModels::instance().userModel;
    // Only an empty field is filled, so a typed address survives later changes of the user record.
    if (m_contact.isEmpty() && user && user->userInfo())
        setContact(user->userInfo()->email);
}

void FeedbackPageModel::addImage(const QString &fileOrUrl)
{
    if (fileOrUrl.isEmpty())
        return;
    const QUrl url(fileOrUrl);
    // A file URL becomes a local path; other text is passed on as a path unchanged.
    const QString path = url.isLocalFile() ? url.toLocalFile() : fileOrUrl;
    QCoro::connect(addImageFlow(path), this, [] {});
}

QCoro::Task<> FeedbackPageModel::addImageFlow(QString path)
{
    if (path.isEmpty())
        co_return;
    QPointer<FeedbackPageModel> self(this);
    // A counter and not a flag, because several uploads can overlap.
    ++m_uploading;
    emit uploadingChanged();
    QString address;
    try {
        address = co_await FeedbackService().uploadImage(path);
    } catch (const UploadRefused &e) {
        qCWarning(lcCommerce) << "upload refused:" << e.what();
        // An upload that ends after the screen closed touches nothing.
        if (self)
            AppTool::showTopToast(e.reason() == UploadRefused::TooLarge ? QStringLiteral("图片不能超过10MB")
                                                                        : QStringLiteral("无法读取该文件"),
                                  true);
    } catch (const RefusedAnswer &e) {
        qCWarning(lcCommerce) << "upload refused by the backend:" << e.what();
        if (self)
            AppTool::showTopToast(e.msg(), true);
    } catch (const std::exception &e) {
        qCWarning(lcCommerce) << "upload error:" << e.what();
        if (self)
            AppTool::showTopToast(QStringLiteral("[网络错误]上传失败"), true);
    }
    // Each caught failure comes through here too, with an empty address, so the counter goes down
    // exactly once per upload while the screen exists.
    if (!self)
        co_return;
    --m_uploading;
    emit uploadingChanged();
    if (!address.isEmpty()) {
        m_images.append(address);
        emit imagesChanged();
    }
}

void FeedbackPageModel::removeImage(const QString &url)
{
    if (m_images.removeAll(url) > 0)
        emit imagesChanged();
}

void FeedbackPageModel::send()
{
    QCoro::connect(sendFlow(), this, [] {});
}

QCoro::Task<> FeedbackPageModel::sendFlow()
{
    // A second press while a report is on its way would send it twice.
    if (m_sending)
        co_return;
    // The checks run before anything is marked as busy, so an early return has nothing to undo.
    // Only the first missing entry is reported.
    if (m_contact.isEmpty()) {
        AppTool::showTopToast(QStringLiteral("请输入可用邮箱号，以便我们回复您。"), true);
        co_return;
    }
    if (m_advise.isEmpty()) {
        AppTool::showTopToast(QStringLiteral("请描述您发现的问题或建议。"), true);
        co_return;
    }
    const QString types = typeText(m_types);
    if (types.isEmpty()) {
        AppTool::showTopToast(QStringLiteral("请勾选一个或多个反馈类型"), true);
        co_return;
    }
    QPointer<FeedbackPageModel> self(this);
    // Copies, so the report carries the texts as they were when sending began.
    const QString contact = m_contact;
    const QString advise = m_advise;
    m_sending = true;
    LoadingView::singleton()->show();
    try {
        const UserModel *user = SharedModels::instance().userModel;
        // Thrown inside the try, so the handler below also clears the sending flag and the loading
        // view.
        if (!user || !user->userInfo())
            throw std::runtime_error("no user record");
        HttpParams params;
        params.set(QStringLiteral("image"), m_images.join(u'|'));
        params.set(QStringLiteral("email"), user->userInfo()->email);
        params.set(QStringLiteral("contact"), contact);
        params.set(QStringLiteral("advise"), advise);
        params.set(QStringLiteral("feedbackType"), types);
        const QVariantMap answer = co_await FeedbackService().feedback(params);
        // The loading view is shared and not part of this screen, so it is dismissed before the
        // check that may end the flow.
        LoadingView::singleton()->dismiss();
        if (!self)
            co_return;
        m_sending = false;
        if (HttpUtil::isSuccess(answer)) {
            // An emptied contact field can be filled again by fillContact() at the next user
            // change.
            setContact(QString());
            setAdvise(QString());
            AppTool::showTopToast(QStringLiteral("反馈成功，我们会尽快解决您的问题"), false);
        } else {
            AppTool::showTopToast(answer.value(QStringLiteral("msg")).toString(), true);
        }
    } catch (const std::exception &e) {
        qCWarning(lcCommerce) << "error:[网络错误]反馈失败" << e.what();
        LoadingView::singleton()->dismiss();
        if (self) {
            m_sending = false;
            AppTool::showTopToast(QStringLiteral("[网络错误]反馈失败"), true);
        }
    }
}
