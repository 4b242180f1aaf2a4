#pragma once

#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <optional>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

// The home route's screen: runs region detection and the one-time loads once per program start,
// keeps the connection controller's shown state in step with the models and the foreground state.
class HomePageModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool firstLoaded READ firstLoaded NOTIFY firstLoadedChanged)
    // The service's notice and the offered coupons ({"amountText"}), one dialog at a time:
    // the notice first, only while the home screen is the one shown (not under the sign-in or
    // registration screen) and never over the data-use notice.
    Q_PROPERTY(bool noticeDialogOpen READ noticeDialogOpen NOTIFY dialogsChanged)
    Q_PROPERTY(QString noticeTitle READ noticeTitle NOTIFY dialogsChanged)
    Q_PROPERTY(QString noticeText READ noticeText NOTIFY dialogsChanged)
    Q_PROPERTY(bool offerDialogOpen READ offerDialogOpen NOTIFY dialogsChanged)
    Q_PROPERTY(QVariantList offerCoupons READ offerCoupons NOTIFY dialogsChanged)
    Q_PROPERTY(bool dataUseNoticeShown READ dataUseNoticeShown WRITE setDataUseNoticeShown NOTIFY dialogsChanged)
    // The home screen is the screen on top of the navigator.
    Q_PROPERTY(bool homeShown READ homeShown WRITE setHomeShown NOTIFY dialogsChanged)
public:
    explicit HomePageModel(QObject *parent = nullptr);

    bool firstLoaded() const { return s_firstLoaded; }

    // The page was inserted: the first run of the program does the one-time steps.
    Q_INVOKABLE void start();
    QCoro::Task<> firstLoad();

    bool noticeDialogOpen() const { return m_noticeOpen; }
    QString noticeTitle() const { return m_noticeTitle; }
    QString noticeText() const { return m_noticeText; }
    bool offerDialogOpen() const { return m_offerOpen; }
    QVariantList offerCoupons() const { return m_offerCoupons; }
    bool dataUseNoticeShown() const { return m_dataUseShown; }
    void setDataUseNoticeShown(bool shown);
    bool homeShown() const { return m_homeShown; }
    void setHomeShown(bool shown);
    // The banner answer's image and link addresses, in the order received; nothing shows them.
    QStringList bannerImages() const { return m_bannerImages; }
    QStringList bannerLinks() const { return m_bannerLinks; }

    // "我知道了" on the notice; the close image or "领取" on the offer (nothing is sent).
    Q_INVOKABLE void closeNotice();
    Q_INVOKABLE void closeOffer();

    // The three one-time calls, each on its own. One that fails runs again once another backend
    // call has been answered (a relay or a network that came up late), at most kMaxRetries
    // times; its failure is shown once.
    QCoro::Task<> loadBanners();
    QCoro::Task<> loadNotice();
    QCoro::Task<> loadOffers();

    // Forgets that the one-time steps ran (tests start a fresh program state with it).
    static void resetForTest() { s_firstLoaded = false; }

signals:
    void firstLoadedChanged();
    void dialogsChanged();

private:
    void syncStatus();
    // The notices, banners and offered coupons are loaded once here when they exist.
    void loadOneTimeNotices();

    // Opens the next due dialog when none is open, home is shown and the data-use notice is not.
    void showNextDialog();
    // An open dialog steps back into the queue, to come again when nothing stands in its way.
    void stepBack();

    enum Load { Banners = 1, Notice = 2, Offers = 4 };
    static constexpr int kMaxRetries = 3;
    static constexpr int kRelayWaitMs = 10000;
    // A one-time load failed: kept for the next answered call; the toast only the first time.
    void loadFailed(Load load, const QString &toast);
    void retryFailedLoads();

    static bool s_firstLoaded;
    int m_failedLoads = 0;  // Load bits waiting for a retry
    int m_toastedLoads = 0; // Load bits whose failure was shown
    int m_retries = 0;
    QStringList m_bannerImages;
    QStringList m_bannerLinks;
    std::optional<std::pair<QString, QString>> m_pendingNotice;
    bool m_noticeSettled = false;  // the notice call has ended, with or without a notice
    std::optional<QVariantList> m_pendingOffer;
    bool m_noticeOpen = false;
    QString m_noticeTitle;
    QString m_noticeText;
    bool m_offerOpen = false;
    QVariantList m_offerCoupons;
    bool m_dataUseShown = false;
    bool m_homeShown = true;
};
