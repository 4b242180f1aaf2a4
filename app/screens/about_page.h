#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

// The about screen ("/aboutPage"): its rows' actions and the version text, "1.0.0" until the
// installed version is known.
class AboutPageModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString version READ version NOTIFY versionChanged)
public:
    explicit AboutPageModel(QObject *parent = nullptr);

    QString version() const { return m_version; }

    // Customer service and the group need the remote configuration; without it (or without
    // the field) they do nothing.
    Q_INVOKABLE void contactService();
    Q_INVOKABLE void joinGroup();
    Q_INVOKABLE void privacy();
    Q_INVOKABLE void terms();

signals:
    void versionChanged();

private:
    QString m_version = QStringLiteral("1.0.0");
};

// The home view's hot-sites row: the remote configuration's page, else the site's "/hot".
class HomeWebModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString address READ address NOTIFY addressChanged)
public:
    explicit HomeWebModel(QObject *parent = nullptr);
    QString address() const;

signals:
    void addressChanged();
};

// The free-use screen's inviter dialog: its text (kept while the screen is open) and binding.
class FreeUsePageModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString inviterText READ inviterText WRITE setInviterText NOTIFY inviterTextChanged)
public:
    explicit FreeUsePageModel(QObject *parent = nullptr);
    QString inviterText() const { return m_inviterText; }
    void setInviterText(const QString &text);

    // "绑定邀请码": the text goes as it is; the dialog stays open.
    Q_INVOKABLE void bindInviter();

signals:
    void inviterTextChanged();

private:
    QString m_inviterText;
};
