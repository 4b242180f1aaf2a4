#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include "screens/upgrade_download.h"

// The home view's part in updates: the check with the auto-connect, the offer and retry dialogs,
// the download with its progress line, and the hand-over of the installer before the program
// ends. One check at a time, one offer per run, one auto-connect per run.
class HomeUpgrade : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the home view")
    Q_PROPERTY(int dialog READ dialog NOTIFY dialogChanged)
    Q_PROPERTY(QString dialogTitle READ dialogTitle NOTIFY dialogChanged)
    Q_PROPERTY(QString dialogText READ dialogText NOTIFY dialogChanged)
    Q_PROPERTY(UpgradeDownload *download READ download CONSTANT)
public:
    enum Dialog { NoDialog = 0, OptionalDialog = 1, ForcedDialog = 2, RetryDialog = 3 };
    Q_ENUM(Dialog)
    static constexpr int kSetupWaitMs = 3000;

    explicit HomeUpgrade(QObject *parent = nullptr);

    int dialog() const { return m_dialog; }
    QString dialogTitle() const;
    QString dialogText() const;
    UpgradeDownload *download() const { return m_download; }
    bool checkRunning() const { return m_checkRunning; }

    // The check timer's tick: starts a check unless one runs or an answer was already read.
    void checkTick();
    QCoro::Task<> versionUpgrade();

    // The dialog's buttons; a click outside closes it without any other effect.
    Q_INVOKABLE void dialogConfirm();
    Q_INVOKABLE void dialogCancel();
    Q_INVOKABLE void dialogDismiss();
    // "下载完成，立即安装", and the hook that runs when a shared model changes.
    Q_INVOKABLE void installClicked();
    void dependencyChanged();
    QCoro::Task<> toSetup();

    // The auto-connect belongs to the program's run, not to the home view; tests start afresh.
    static void resetForTest();

signals:
    void dialogChanged();

private:
    void autoConnect();
    void setDialog(Dialog d);
    void upgradeDeal();

    UpgradeDownload *m_download;
    Dialog m_dialog = NoDialog;
    QString m_offerText;
    QString m_link;
    bool m_checkRunning = false;
    bool m_setupRunning = false;
};
