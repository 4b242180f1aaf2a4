#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <optional>

#include <qcoro/qcorotask.h>

// What the backend says about updates: up to date, an optional or a forced update, and the
// installer. One shared instance; every field is absent until the first answer was read, and
// mandatoryUpgrade, once read, stays for the rest of the run.
class UpgradeModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the shared instance is made by the start screen")
    Q_PROPERTY(int mandatoryUpgrade READ mandatoryUpgradeOrZero NOTIFY changed)
    Q_PROPERTY(QString downloadLink READ downloadLink NOTIFY changed)
    Q_PROPERTY(QString appName READ appName NOTIFY changed)
    Q_PROPERTY(QString releaseDate READ releaseDate NOTIFY changed)
    Q_PROPERTY(QString versionNumber READ versionNumber NOTIFY changed)
public:
    enum Mandatory { Forced = 1, UpToDate = 2, Optional = 3 };

    explicit UpgradeModel(QObject *parent = nullptr);

    // The one shared instance, made with the other shared models; null until then.
    static UpgradeModel *shared();
    static void setShared(UpgradeModel *model);

    std::optional<int> mandatoryUpgrade() const { return m_mandatory; }
    int mandatoryUpgradeOrZero() const { return m_mandatory.value_or(0); }
    QString downloadLink() const { return m_downloadLink; }
    QString appName() const { return m_appName; }
    QString releaseDate() const { return m_releaseDate; }
    QString versionNumber() const { return m_versionNumber; }

    // GET "/version/upgrade" through the API client; stores the answer and yields true. Raises
    // when the call failed, was refused or the answer cannot be read (nothing is stored then).
    QCoro::Task<bool> getUpgradeInfo();
    // Takes a decoded envelope; raises RecordError when it cannot be read.
    void applyAnswer(const QVariant &answer);

    // "程序：…\n版本号：…\n安装包：…\n发布日期：…" for the offer dialogs; the date part ends at the
    // first space of releaseDate.
    static QString offerText(const QString &appName, const QString &versionNumber,
                             const QString &fileName, const QString &releaseDate);
    // The installer's file name for a link: the last segment of its path (no query), reduced to
    // a safe base name with the installer's extension. None when the link is not https or
    // nothing usable is left.
    static std::optional<QString> installerFileName(const QString &link);
    // The name reduced to something that is one plain file in one folder on every system.
    static QString safeBaseName(QString name, const QString &extension);
    // The installer's extension.
    static QString installerExtension() { return QStringLiteral(".exe"); }

signals:
    void changed();

private:
    std::optional<int> m_mandatory;
    QString m_downloadLink, m_appName, m_releaseDate, m_versionNumber;
};
