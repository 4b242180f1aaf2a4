#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

// Everything the stand-in remembers between runs, kept as one JSON file in the
// state directory and written atomically after every change.

struct Coupon {
    QString memberCouponNo;   // this user's copy
    QString couponNo;         // the coupon kind
    QString couponName;
    QString amount;           // dollars, "5.00"
    QString thresholdAmount;  // dollars
    QString endTime;          // "yyyy-MM-dd HH:mm:ss"
    int state = 1;            // 1 usable, 3 used, 4 expired (2, in use, is derived from reservedBy)
    QString reservedBy;       // order number holding it while the order is open
};

struct Device {
    int id = 0;
    QString deviceId;
    QString deviceName;
    QString deviceModel;
    QDateTime createTime;
    QDateTime updateTime;
};

struct User {
    QString email;
    // The client sends the MD5 digest of the password; only a salted PBKDF2 hash of
    // that digest is kept.
    QString passwordSalt;
    QString passwordHash;
    int level = 0;            // 0: no membership
    QDateTime planEnd;        // invalid: never had a plan
    QString inviteCode;
    int inviteNum = 0;
    QString inviter;          // invite code this user entered
    QString vdqDigitalId;     // number of the linked old account
    bool trafficExhausted = false;
    QList<Coupon> coupons;
    QList<Device> devices;
    QDateTime createdAt;
};

struct Session {
    QString tokenHash;   // SHA-256 of the bearer token; the token itself is not kept
    QString email;
    QString deviceId;
};

struct Order {
    QString orderNo;
    QString email;
    QString setMealNo;
    QString setMealName;
    QString orderAmount;      // "25.00"
    QString busiCode;
    QString couponNo;         // memberCouponNo used, "" for none
    QString payUrl;
    int state = 1;            // 1 open, 3 paid, 4 cancelled
    QDateTime createTime;
    QDateTime payTime;
    int planDays = 0;
};

struct CodeRecord {
    QString email;
    int type = 0;             // 1 registration, 2 password reset
    QString code;
    QDateTime issued;
    bool used = false;
    int failedTries = 0;      // a code dies after a few wrong guesses
};

struct Settings {
    QString myIp;
    QString alternateDomain;  // "" means: the server's own alternate origin
    QString latestVersion;
    QString minVersion;       // versions below this must update
    QJsonArray notices;       // [{"title","notice"}]
    QJsonArray banners;       // [{"imgUrl","jumpUrl"}]
    bool homeCoupons = true;  // offer the account's open coupons on the home screen
};

class StateStore {
public:
    // Reads DIR/state.json, or seeds a fresh state when there is none.
    // Returns an error text, empty on success.
    QString open(const QString &dir, const Settings &defaults);
    // Writes state.json atomically; returns false and logs when it cannot.
    bool save();
    // Back to the seeded state (the demo account only).
    void reset();

    static QString formatTime(const QDateTime &t);  // "yyyy-MM-dd HH:mm:ss", local
    static QString md5Hex(const QString &text);

    User *findUser(const QString &email);
    Session *findSession(const QString &token);
    Order *findOrder(const QString &orderNo);

    User &addUser(const QString &email, const QString &passwordDigest);
    static void setPassword(User &user, const QString &passwordDigest);
    static bool checkPassword(const User &user, const QString &passwordDigest);
    // Opens a session and returns its bearer token.
    QString addSession(const QString &email, const QString &deviceId);
    void removeSessionsFor(const QString &email, const QString &deviceId);
    // Records the device of a sign-in, or refreshes its last-seen time.
    void touchDevice(User &user, const QString &deviceId, const QString &deviceName,
                     const QString &deviceModel);
    QString nextOrderNo();
    QString newInviteCode();
    void seedCoupons(User &user);

    QList<User> users;
    QList<Session> sessions;
    QList<Order> orders;
    QList<CodeRecord> codes;
    QJsonArray feedback;
    Settings settings;
    int nextDeviceId = 1;
    int nextOrderSerial = 1;
    int nextCouponSerial = 1;

    QString dir() const { return m_dir; }

private:
    QJsonObject toJson() const;
    QString fromJson(const QJsonObject &o);
    void seed();

    QString m_dir;
    Settings m_defaults;
};
