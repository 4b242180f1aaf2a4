#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

class UserModel;

// The feedback screen ("/feedback"): contact and suggestion texts, six feedback types, the
// uploaded screenshots, and sending the report. A fresh screen per opening.
class FeedbackPageModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString contact READ contact WRITE setContact NOTIFY contactChanged)
    Q_PROPERTY(QString advise READ advise WRITE setAdvise NOTIFY adviseChanged)
    // The addresses of the uploaded screenshots, in the order they were added.
    Q_PROPERTY(QStringList images READ images NOTIFY imagesChanged)
    Q_PROPERTY(int uploading READ uploading NOTIFY uploadingChanged)
public:
    // The types in the order of their labels: 节点问题 稳定性 产品问题 速度问题 充值问题 其他.
    static const QStringList &typeLabels();
    static const QList<int> &typeCodes();
    Q_INVOKABLE static QString typeLabel(int index) { return typeLabels().value(index); }

    explicit FeedbackPageModel(QObject *parent = nullptr);

    QString contact() const { return m_contact; }
    void setContact(const QString &text);
    QString advise() const { return m_advise; }
    void setAdvise(const QString &text);
    QStringList images() const { return m_images; }
    int uploading() const { return m_uploading; }

    // By label index (see typeLabels).
    Q_INVOKABLE bool typeChecked(int index) const;
    Q_INVOKABLE void setTypeChecked(int index, bool checked);

    // The codes of the ticked types in the fixed order 3, 1, 2, 4, 5, 99, joined by "|".
    static QString typeText(const QList<bool> &checked);

    // The screen was shown: fills the contact field now and whenever the user record changes.
    Q_INVOKABLE void start();
    // A chosen file (a local path or file URL); nothing for an empty choice.
    Q_INVOKABLE void addImage(const QString &fileOrUrl);
    QCoro::Task<> addImageFlow(QString path);
    // The close mark on a tile: every entry with that address goes.
    Q_INVOKABLE void removeImage(const QString &url);
    // "确定". A press while a report is being sent does nothing.
    Q_INVOKABLE void send();
    QCoro::Task<> sendFlow();

signals:
    void contactChanged();
    void adviseChanged();
    void imagesChanged();
    void uploadingChanged();
    void typesChanged();

private:
    void fillContact();

    QString m_contact;
    QString m_advise;
    QList<bool> m_types = QList<bool>(6, false);
    QStringList m_images;
    int m_uploading = 0;
    bool m_started = false;
    bool m_sending = false;
};
