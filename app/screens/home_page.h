#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

// The home route's screen: runs region detection and the one-time loads once per program start,
// keeps the connection controller's shown state in step with the models and the foreground state.
class HomePageModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool firstLoaded READ firstLoaded NOTIFY firstLoadedChanged)
public:
    explicit HomePageModel(QObject *parent = nullptr);

    bool firstLoaded() const { return s_firstLoaded; }

    // The page was inserted: the first run of the program does the one-time steps.
    Q_INVOKABLE void start();
    QCoro::Task<> firstLoad();

    // Forgets that the one-time steps ran (tests start a fresh program state with it).
    static void resetForTest() { s_firstLoaded = false; }

signals:
    void firstLoadedChanged();

private:
    void syncStatus();
    // The notices, banners and offered coupons are loaded once here when they exist.
    void loadOneTimeNotices();

    static bool s_firstLoaded;
};
