/*
 * Holds the server's users, sessions, orders, codes, feedback and settings in memory and keeps a
 * copy of them in state.json. open() comes first: it remembers the directory and defaults, then
 * loads the file or, when there is none, seeds a demo account and writes it. Lookups hand out
 * pointers into the lists, which callers may change in place but must not keep once the list grows
 * or shrinks. Apart from open() on a new directory and reset(), changes stay in memory until
 * save() is called. Passwords and session tokens are stored only as hashes.
 */
#include "state_store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTextStream>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>

namespace {

// Times are written in UTC and to the whole second, with "" for one that is not set. fromIso()
// reverses this, turning "" back into an invalid time and the rest into local time.
QString isoTime(const QDateTime &t)
{
    return t.isValid() ? t.toUTC().toString(Qt::ISODate) : QString();
}

QDateTime fromIso(const QJsonValue &v)
{
    const QString s = v.toString();
    if (s.isEmpty())
        return {};
    return QDateTime::fromString(s, Qt::ISODate).toLocalTime();
}

// The keys are the file format and must agree with couponFromJson(); a field added to only one of
// the two is lost on the next load.
QJsonObject couponToJson(const Coupon &c)
{
    return {{"memberCouponNo", c.memberCouponNo}, {"couponNo", c.couponNo},
            {"couponName", c.couponName},         {"amount", c.amount},
            {"thresholdAmount", c.thresholdAmount}, {"endTime", c.endTime},
            {"state", c.state},                   {"reservedBy", c.reservedBy}};
}

Coupon couponFromJson(const QJsonObject &o)
{
    Coupon c;
    c.memberCouponNo = o["memberCouponNo"].toString();
    c.couponNo = o["couponNo"].toString();
    c.couponName = o["couponName"].toString();
    c.amount = o["amount"].toString();
    c.thresholdAmount = o["thresholdAmount"].toString();
    c.endTime = o["endTime"].toString();
    // A coupon without a stored state is read as state 1, the one seedCoupons() gives to coupons
    // that still run.
    c.state = o["state"].toInt(1);
    c.reservedBy = o["reservedBy"].toString();
    return c;
}

// Has no salt, so the same token gives the same text each time and findSession() can search by it.
QString sha256Hex(const QString &text)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Derives 32 bytes with 20000 rounds of HMAC-SHA-256. Neither number is kept in state.json, so
// changing the rounds, the length or the hash makes the stored passwords fail to match.
QByteArray pbkdf2(const QString &secret, const QByteArray &salt)
{
    QByteArray out(32, '\0');
    const QByteArray pass = secret.toUtf8();
    PKCS5_PBKDF2_HMAC(pass.constData(), int(pass.size()),
                      reinterpret_cast<const unsigned char *>(salt.constData()), int(salt.size()),
                      20000, EVP_sha256(), int(out.size()),
                      reinterpret_cast<unsigned char *>(out.data()));
    return out;
}

} // namespace

// Takes a digest of the password, not the password itself; seed() passes the result of md5Hex().
// Each call draws a new 16-byte salt, so two users with the same password get different hashes.
// Both values are kept as hex text, 32 and 64 characters long.
void StateStore::setPassword(User &user, const QString &passwordDigest)
{
    QByteArray salt(16, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(salt.data()), int(salt.size()));
    user.passwordSalt = QString::fromLatin1(salt.toHex());
    user.passwordHash = QString::fromLatin1(pbkdf2(passwordDigest, salt).toHex());
}

// Repeats the derivation with the stored salt. The digest is hashed as text, so it must match in
// letter case too: md5Hex() gives lower case, and the same digest in upper case would fail.
bool StateStore::checkPassword(const User &user, const QString &passwordDigest)
{
    const QByteArray want = QByteArray::fromHex(user.passwordHash.toLatin1());
    const QByteArray got = pbkdf2(passwordDigest, QByteArray::fromHex(user.passwordSalt.toLatin1()));
    // The sizes are compared first because CRYPTO_memcmp() reads got.size() bytes from both sides;
    // a user with an empty stored hash is turned down here. The comparison takes the same time
    // wherever the bytes differ.
    return want.size() == got.size() && CRYPTO_memcmp(want.constData(), got.constData(), got.size()) == 0;
}

// Local time for display, with no zone in the text; the stored times go through isoTime() instead.
// An invalid time gives "".
QString StateStore::formatTime(const QDateTime &t)
{
    return t.isValid() ? t.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QString();
}

QString StateStore::md5Hex(const QString &text)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

// Returns an error text, empty on success. An unreadable or unsuitable file is reported and left
// as it is, never replaced by a fresh seed.
QString StateStore::open(const QString &dir, const Settings &defaults)
{
    // Both are set before anything else, since save() needs the directory and seed() and
    // fromJson() need the defaults.
    m_dir = dir;
    m_defaults = defaults;
    QFile f(QDir(dir).filePath(QStringLiteral("state.json")));
    if (!f.exists()) {
        seed();
        return save() ? QString() : QStringLiteral("cannot write %1").arg(f.fileName());
    }
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read %1: %2").arg(f.fileName(), f.errorString());
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
    // Covers broken JSON as well as a valid array, because a failed parse gives a document that is
    // no object.
    if (!doc.isObject())
        return QStringLiteral("%1 is not a JSON object: %2").arg(f.fileName(), err.errorString());
    return fromJson(doc.object());
}

// Writes the whole state each time. QSaveFile fills a temporary file and puts it in place of the
// old one only in commit(), so a failed write leaves the previous state.json intact.
bool StateStore::save()
{
    QSaveFile f(QDir(m_dir).filePath(QStringLiteral("state.json")));
    if (!f.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "qel-devserver: cannot write state: %s\n", qPrintable(f.errorString()));
        return false;
    }
    f.write(QJsonDocument(toJson()).toJson(QJsonDocument::Indented));
    // commit() also fails if an earlier write did, which is why the result of write() is not
    // looked at above.
    if (!f.commit()) {
        std::fprintf(stderr, "qel-devserver: cannot write state: %s\n", qPrintable(f.errorString()));
        return false;
    }
    return true;
}

// Returns to the state of a first start: the demo account alone, with the default settings.
// Pointers from the find methods are invalid afterwards, and existing tokens no longer match a
// session.
void StateStore::reset()
{
    users.clear();
    sessions.clear();
    orders.clear();
    codes.clear();
    feedback = {};
    // The counters go back before seed() runs, so the demo user's coupons are again MC000001 to
    // MC000003.
    nextDeviceId = nextOrderSerial = nextCouponSerial = 1;
    seed();
    save();
}

// Expects empty lists, because addUser() appends without looking for an existing account.
void StateStore::seed()
{
    settings = m_defaults;
    // The reference points into the users list, so it is used up before another user can be added.
    User &demo = addUser(QStringLiteral("demo@qel.dev"), md5Hex(QStringLiteral("demo1234")));
    demo.level = 1;
    demo.planEnd = QDateTime::currentDateTime().addDays(365);
}

// Ignores letter case, so addresses that differ only in case are one account. Returns null when
// nobody matches.
User *StateStore::findUser(const QString &email)
{
    for (User &u : users) {
        if (u.email.compare(email, Qt::CaseInsensitive) == 0)
            return &u;
    }
    return nullptr;
}

Session *StateStore::findSession(const QString &token)
{
    // Requests without a token end here, before any hashing or search.
    if (token.isEmpty())
        return nullptr;
    // The list holds only hashes, so the token is hashed the same way as in addSession() and the
    // results are compared.
    const QString hash = sha256Hex(token);
    for (Session &s : sessions) {
        if (s.tokenHash == hash)
            return &s;
    }
    return nullptr;
}

Order *StateStore::findOrder(const QString &orderNo)
{
    for (Order &o : orders) {
        if (o.orderNo == orderNo)
            return &o;
    }
    return nullptr;
}

// Draws until the code is free. The upper bound of bounded() is exclusive, so codes run from
// 100000 to 999998 and have six digits.
QString StateStore::newInviteCode()
{
    for (;;) {
        const QString code = QString::number(QRandomGenerator::global()->bounded(100000, 999999));
        bool taken = false;
        for (const User &u : users)
            taken = taken || u.inviteCode == code;
        if (!taken)
            return code;
    }
}

// Does not check whether the address is taken; callers should ask findUser() first. The returned
// reference is good until the users list changes.
User &StateStore::addUser(const QString &email, const QString &passwordDigest)
{
    User u;
    u.email = email;
    setPassword(u, passwordDigest);
    u.inviteCode = newInviteCode();
    u.createdAt = QDateTime::currentDateTime();
    users.append(u);
    // append() stored a copy of u, so the coupons must go to the element in the list and not to
    // the local variable.
    seedCoupons(users.last());
    return users.last();
}

// Gives two coupons that run for 30 days and one that ended yesterday and is marked with state 4,
// so an expired one is there from the start.
void StateStore::seedCoupons(User &user)
{
    const QDateTime now = QDateTime::currentDateTime();
    auto make = [&](const QString &kind, const QString &name, const QString &amount,
                    const QString &threshold, const QDateTime &end, int state) {
        Coupon c;
        // Padded to six digits: serial 4 becomes MC000004. The counter is shared by all users,
        // which keeps the numbers distinct between accounts.
        c.memberCouponNo = QStringLiteral("MC%1").arg(nextCouponSerial++, 6, 10, QLatin1Char('0'));
        c.couponNo = kind;
        c.couponName = name;
        c.amount = amount;
        c.thresholdAmount = threshold;
        c.endTime = formatTime(end);
        c.state = state;
        user.coupons.append(c);
    };
    make(QStringLiteral("C-NEW5"), QStringLiteral("新人优惠券"), QStringLiteral("5.00"),
         QStringLiteral("20.00"), now.addDays(30), 1);
    make(QStringLiteral("C-YEAR10"), QStringLiteral("年卡优惠券"), QStringLiteral("10.00"),
         QStringLiteral("50.00"), now.addDays(30), 1);
    make(QStringLiteral("C-OLD3"), QStringLiteral("过期优惠券"), QStringLiteral("3.00"),
         QStringLiteral("10.00"), now.addDays(-1), 4);
}

// Makes a token of 20 random bytes as 40 hex characters and stores its hash. The return value is
// the only copy of the token, so it cannot be looked up later. Older sessions of the same device
// stay unless removeSessionsFor() is called.
QString StateStore::addSession(const QString &email, const QString &deviceId)
{
    QByteArray raw(20, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(raw.data()), int(raw.size()));
    const QString token = QString::fromLatin1(raw.toHex());
    sessions.append(Session{sha256Hex(token), email, deviceId});
    return token;
}

// Both the address and the device must match, so the user's sessions on other devices live on.
void StateStore::removeSessionsFor(const QString &email, const QString &deviceId)
{
    sessions.removeIf([&](const Session &s) {
        return s.email.compare(email, Qt::CaseInsensitive) == 0 && s.deviceId == deviceId;
    });
}

// Records that a user's device was seen. A known device keeps its id, model and creation time, and
// only its name and update time change; an unknown one is added.
void StateStore::touchDevice(User &user, const QString &deviceId, const QString &deviceName,
                             const QString &deviceModel)
{
    const QDateTime now = QDateTime::currentDateTime();
    for (Device &d : user.devices) {
        if (d.deviceId == deviceId) {
            d.deviceName = deviceName;
            d.updateTime = now;
            return;
        }
    }
    Device d;
    // The counter runs across all users, so an id names one device in the whole store and not just
    // within an account.
    d.id = nextDeviceId++;
    d.deviceId = deviceId;
    d.deviceName = deviceName;
    d.deviceModel = deviceModel;
    d.createTime = now;
    d.updateTime = now;
    user.devices.append(d);
}

// Joins the local time and a serial of at least four digits: 7 becomes 0007, and 12345 is written
// in full. The serial is saved with the state, so two orders in the same second still differ, even
// across a restart.
QString StateStore::nextOrderNo()
{
    return QStringLiteral("QEL%1%2")
        .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmss")))
        .arg(nextOrderSerial++, 4, 10, QLatin1Char('0'));
}

// Builds the full content of state.json. Coupons and devices are nested in their user, while
// sessions, orders and codes name the user by e-mail. A new field has to be added here and in
// fromJson() alike.
QJsonObject StateStore::toJson() const
{
    QJsonArray us;
    for (const User &u : users) {
        QJsonArray cs, ds;
        for (const Coupon &c : u.coupons)
            cs.append(couponToJson(c));
        for (const Device &d : u.devices) {
            ds.append(QJsonObject{{"id", d.id},
                                  {"deviceId", d.deviceId},
                                  {"deviceName", d.deviceName},
                                  {"deviceModel", d.deviceModel},
                                  {"createTime", isoTime(d.createTime)},
                                  {"updateTime", isoTime(d.updateTime)}});
        }
        us.append(QJsonObject{{"email", u.email},
                              {"passwordSalt", u.passwordSalt},
                              {"passwordHash", u.passwordHash},
                              {"level", u.level},
                              {"planEnd", isoTime(u.planEnd)},
                              {"inviteCode", u.inviteCode},
                              {"inviteNum", u.inviteNum},
                              {"inviter", u.inviter},
                              {"vdqDigitalId", u.vdqDigitalId},
                              {"trafficExhausted", u.trafficExhausted},
                              {"coupons", cs},
                              {"devices", ds},
                              {"createdAt", isoTime(u.createdAt)}});
    }
    QJsonArray ss;
    for (const Session &s : sessions)
        ss.append(QJsonObject{{"tokenHash", s.tokenHash}, {"email", s.email}, {"deviceId", s.deviceId}});
    QJsonArray os;
    for (const Order &o : orders) {
        os.append(QJsonObject{{"orderNo", o.orderNo},
                              {"email", o.email},
                              {"setMealNo", o.setMealNo},
                              {"setMealName", o.setMealName},
                              {"orderAmount", o.orderAmount},
                              {"busiCode", o.busiCode},
                              {"couponNo", o.couponNo},
                              {"payUrl", o.payUrl},
                              {"state", o.state},
                              {"createTime", isoTime(o.createTime)},
                              {"payTime", isoTime(o.payTime)},
                              {"planDays", o.planDays}});
    }
    QJsonArray cds;
    for (const CodeRecord &c : codes) {
        cds.append(QJsonObject{{"email", c.email},
                               {"type", c.type},
                               {"code", c.code},
                               {"issued", isoTime(c.issued)},
                               {"used", c.used},
                               {"failedTries", c.failedTries}});
    }
    return {
        {"version", 2},
        {"users", us},
        {"sessions", ss},
        {"orders", os},
        {"codes", cds},
        {"feedback", feedback},
        {"settings", QJsonObject{{"myIp", settings.myIp},
                                 {"alternateDomain", settings.alternateDomain},
                                 {"latestVersion", settings.latestVersion},
                                 {"minVersion", settings.minVersion},
                                 {"notices", settings.notices},
                                 {"banners", settings.banners},
                                 {"homeCoupons", settings.homeCoupons}}},
        {"counters", QJsonObject{{"device", nextDeviceId},
                                 {"order", nextOrderSerial},
                                 {"coupon", nextCouponSerial}}},
    };
}

// Fills the store from a parsed file and returns an error text, "" on success. It appends to the
// lists, so they must be empty beforehand; after an error they may be partly filled.
QString StateStore::fromJson(const QJsonObject &o)
{
    // A file without a version reads as 0 and is refused as well.
    if (o["version"].toInt() != 2)
        return QStringLiteral("%1/state.json comes from another version of qel-devserver; "
                              "remove it to start afresh")
            .arg(m_dir);
    for (const QJsonValue &uv : o["users"].toArray()) {
        const QJsonObject uo = uv.toObject();
        User u;
        u.email = uo["email"].toString();
        u.passwordSalt = uo["passwordSalt"].toString();
        u.passwordHash = uo["passwordHash"].toString();
        u.level = uo["level"].toInt();
        u.planEnd = fromIso(uo["planEnd"]);
        u.inviteCode = uo["inviteCode"].toString();
        u.inviteNum = uo["inviteNum"].toInt();
        u.inviter = uo["inviter"].toString();
        u.vdqDigitalId = uo["vdqDigitalId"].toString();
        u.trafficExhausted = uo["trafficExhausted"].toBool();
        u.createdAt = fromIso(uo["createdAt"]);
        for (const QJsonValue &cv : uo["coupons"].toArray())
            u.coupons.append(couponFromJson(cv.toObject()));
        for (const QJsonValue &dv : uo["devices"].toArray()) {
            const QJsonObject d = dv.toObject();
            u.devices.append(Device{d["id"].toInt(), d["deviceId"].toString(),
                                    d["deviceName"].toString(), d["deviceModel"].toString(),
                                    fromIso(d["createTime"]), fromIso(d["updateTime"])});
        }
        // Sessions and orders refer to users by address, so a user without one stops the load.
        if (u.email.isEmpty())
            return QStringLiteral("state.json holds a user without e-mail");
        users.append(u);
    }
    for (const QJsonValue &sv : o["sessions"].toArray()) {
        const QJsonObject so = sv.toObject();
        sessions.append(Session{so["tokenHash"].toString(), so["email"].toString(),
                                so["deviceId"].toString()});
    }
    for (const QJsonValue &ov : o["orders"].toArray()) {
        const QJsonObject oo = ov.toObject();
        Order ord;
        ord.orderNo = oo["orderNo"].toString();
        ord.email = oo["email"].toString();
        ord.setMealNo = oo["setMealNo"].toString();
        ord.setMealName = oo["setMealName"].toString();
        ord.orderAmount = oo["orderAmount"].toString();
        ord.busiCode = oo["busiCode"].toString();
        ord.couponNo = oo["couponNo"].toString();
        ord.payUrl = oo["payUrl"].toString();
        ord.state = oo["state"].toInt(1);
        ord.createTime = fromIso(oo["createTime"]);
        ord.payTime = fromIso(oo["payTime"]);
        ord.planDays = oo["planDays"].toInt();
        orders.append(ord);
    }
    for (const QJsonValue &cv : o["codes"].toArray()) {
        const QJsonObject co = cv.toObject();
        codes.append(CodeRecord{co["email"].toString(), co["type"].toInt(), co["code"].toString(),
                                fromIso(co["issued"]), co["used"].toBool(),
                                co["failedTries"].toInt()});
    }
    // Kept as raw JSON and written back unchanged by toJson().
    feedback = o["feedback"].toArray();
    const QJsonObject so = o["settings"].toObject();
    // The default applies only when the key is missing or holds no string; a stored "" stays "".
    settings.myIp = so["myIp"].toString(m_defaults.myIp);
    settings.alternateDomain = so["alternateDomain"].toString();
    settings.latestVersion = so["latestVersion"].toString(m_defaults.latestVersion);
    settings.minVersion = so["minVersion"].toString(m_defaults.minVersion);
    settings.homeCoupons = so["homeCoupons"].toBool(m_defaults.homeCoupons);
    // Looks for the key instead of an empty array, so a list that was emptied on purpose stays
    // empty after a restart.
    settings.notices = so.contains("notices") ? so["notices"].toArray() : m_defaults.notices;
    settings.banners = so.contains("banners") ? so["banners"].toArray() : m_defaults.banners;
    const QJsonObject c = o["counters"].toObject();
    // The counters must carry on where they stopped; starting again at 1 beside loaded data would
    // hand out numbers already in use.
    nextDeviceId = c["device"].toInt(1);
    nextOrderSerial = c["order"].toInt(1);
    nextCouponSerial = c["coupon"].toInt(1);
    return {};
}
