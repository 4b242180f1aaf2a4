// The backend endpoints the client calls, over the state of StateStore.
#include "dev_crypto.h"
#include "dev_server.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cstdio>

namespace {

// Answers the client's calls out of the server's state, with one handler per method and path. A
// typical handler starts with begin(), which reads the parameters and finds the caller, and
// returns at once if that produced a refusal; it then checks its input, changes the state and
// calls persist() before answering. Orders tie several handlers together: placing one reserves a
// coupon, cancelling it frees the coupon, and payOrder uses the coupon up and extends the plan.
// Sessions are tied to an address and a device, so a new password or a removed device ends them.
const QString kLoginInvalid = QStringLiteral("登录失效，请重新登录");

bool validEmail(const QString &email)
{
    static const QRegularExpression re(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"));
    return email.size() <= 254 && re.match(email).hasMatch();
}

// The password arrives as a digest of 32 hex digits. Capital letters are refused, so one password
// has one spelling.
bool validDigest(const QString &digest)
{
    static const QRegularExpression re(QStringLiteral("^[0-9a-f]{32}$"));
    return re.match(digest).hasMatch();
}

// Amounts travel as text with two decimals. Below zero becomes "0.00", as with a coupon of 15 on a
// price of 9.99.
QString money(double v)
{
    return QString::number(v < 0 ? 0.0 : v, 'f', 2);
}

} // namespace

// The scheme is matched in either case, and 7 is the length of "bearer " with its space. A missing
// header or another scheme gives an empty token.
QString DevServer::bearerToken(const HttpRequest &request)
{
    const QString auth = QString::fromUtf8(request.header("Authorization")).trimmed();
    if (auth.startsWith(QLatin1String("bearer "), Qt::CaseInsensitive))
        return auth.mid(7).trimmed();
    return {};
}

DevServer::Caller DevServer::authenticate(const HttpRequest &request)
{
    QString token = bearerToken(request);
    // The query item is a fallback: a token in the header comes first.
    if (token.isEmpty())
        token = request.query(QStringLiteral("token"));
    Caller c;
    c.session = m_state.findSession(token);
    if (c.session)
        c.user = m_state.findUser(c.session->email);
    // Keeps both pointers set or both null, so a session whose account is gone counts as signed
    // out and testing c.user is enough.
    if (!c.user)
        c.session = nullptr;
    return c;
}

// Puts body and query into one list of texts. ok turns false when a JSON or form body cannot be
// read; the empty list returned then must not be taken for a request without parameters.
QList<QPair<QString, QString>> DevServer::params(const HttpRequest &request, bool *ok) const
{
    *ok = true;
    QList<QPair<QString, QString>> fields;
    if (request.method == QLatin1String("POST")) {
        // Compared by its beginning, so an addition such as "; charset=utf-8" does no harm. A type
        // that is neither multipart nor JSON is read as a form.
        const QByteArray type = request.header("Content-Type").toLower();
        if (type.startsWith("multipart/")) {
            // File uploads: their parts are read by the handler itself.
        } else if (type.startsWith("application/json")) {
            const QJsonDocument doc = QJsonDocument::fromJson(request.body);
            if (!doc.isObject()) {
                *ok = false;
                return {};
            }
            const QJsonObject o = doc.object();
            // Numbers become text, so {"type": 1} and {"type": "1"} look the same to the handlers.
            for (auto it = o.begin(); it != o.end(); ++it)
                fields.append({it.key(), it.value().isString() ? it.value().toString()
                                                              : QString::number(it.value().toDouble())});
        } else {
            const auto form = parseForm(request.body);
            if (!form) {
                *ok = false;
                return {};
            }
            fields = *form;
        }
    }
    // The query comes after the body, so a body field wins over a query item of the same name.
    fields.append(request.queryItems);
    return fields;
}

// The first match wins, which is what gives the body its precedence over the query. A missing
// field and an empty one both come back as empty text.
QString DevServer::param(const QList<QPair<QString, QString>> &fields, const QString &name)
{
    for (const auto &[k, v] : fields) {
        if (k == name)
            return v;
    }
    return {};
}

// Common start of the handlers, which unpack the result as [p, c, fail] by position, so the order
// of the members in Begun matters. Once a handler has seen that fail is empty, c.user is not null
// if signedIn was true.
DevServer::Begun DevServer::begin(const HttpRequest &request, bool signedIn)
{
    Begun b;
    bool ok = false;
    b.p = params(request, &ok);
    if (!ok) {
        // Returns before the caller is looked up, so a malformed body is reported even to someone
        // not signed in.
        b.fail = HttpReply::badRequest(QStringLiteral("请求格式错误"));
        return b;
    }
    b.c = authenticate(request);
    if (signedIn && !b.c.user)
        b.fail = HttpReply::refuse(403, kLoginInvalid);
    return b;
}

QJsonObject DevServer::userJson(const User &user) const
{
    // Level 0 or a missing end leaves the time blank. An end that has passed is still shown, as it
    // is not compared with the clock here.
    const bool active = user.level != 0 && user.planEnd.isValid();
    return {{"email", user.email},
            {"level", user.level},
            {"inviteCode", user.inviteCode},
            {"invitationPageLink", siteOrigin() + QStringLiteral("/invite?code=") + user.inviteCode},
            {"inviteNum", user.inviteNum},
            {"setMealExpiredTime", active ? StateStore::formatTime(user.planEnd) : QString()}};
}

// usable comes from the caller because it can depend on the plan being looked at, which the coupon
// does not know.
QJsonObject DevServer::couponJson(const Coupon &c, int usable) const
{
    return {{"amount", c.amount},
            {"endTime", c.endTime},
            {"memberCouponNo", c.memberCouponNo},
            {"couponNo", c.couponNo},
            {"couponName", c.couponName},
            // An open coupon held by an open order shows as 2 (in use) until the order ends.
            {"state", c.state == 1 && !c.reservedBy.isEmpty() ? 2 : c.state},
            {"usable", usable},
            {"thresholdAmount", c.thresholdAmount},
            {"iconUrl", siteOrigin() + QStringLiteral("/static/coupon.png")},
            {"rule", QStringLiteral("满%1美元可用").arg(c.thresholdAmount)}};
}

// The account, the coupon number and the plan days stay inside the server.
QJsonObject DevServer::orderJson(const Order &o) const
{
    return {{"orderNo", o.orderNo},
            {"setMealName", o.setMealName},
            {"setMealNo", o.setMealNo},
            {"orderAmount", o.orderAmount},
            {"payUrl", o.payUrl},
            {"state", o.state},
            {"createTime", StateStore::formatTime(o.createTime)},
            {"payTime", StateStore::formatTime(o.payTime)},
            {"currencySymbol", QStringLiteral("$")}};
}

QJsonObject DevServer::deviceJson(const Device &d) const
{
    return {{"id", d.id},
            {"deviceId", d.deviceId},
            {"deviceName", d.deviceName},
            {"deviceModel", d.deviceModel},
            {"createTime", StateStore::formatTime(d.createTime)},
            {"updateTime", StateStore::formatTime(d.updateTime)}};
}

// The one source for plans: the list, the coupon check and new orders all read it. Prices are
// texts, while days is a number that payOrder later adds to the plan's end.
QJsonArray DevServer::planCatalogue() const
{
    // The average price is typed in, not computed, so it has to be changed along with the sale
    // price: 26.99 over three months is 9.00, 89.99 over twelve is 7.50.
    auto plan = [](int id, const char *name, const char *price, const char *sale, const char *avg,
                   const char *no, int promoteType, const char *promoteDesc, int days) {
        return QJsonObject{{"id", id},
                           {"name", QString::fromUtf8(name)},
                           {"price", price},
                           {"salePrice", sale},
                           {"monAvgPrice", QString::fromUtf8(avg)},
                           {"setMealNo", no},
                           {"promoteType", promoteType},
                           {"promoteDesc", QString::fromUtf8(promoteDesc)},
                           {"days", days}};
    };
    return {plan(1, "月度会员", "12.99", "9.99", "$9.99/月", "SM-MONTH", 0, "", 30),
            plan(2, "季度会员", "35.97", "26.99", "$9.00/月", "SM-QUARTER", 0, "", 90),
            plan(3, "年度会员", "155.88", "89.99", "$7.50/月", "SM-YEAR", 1, "年付最划算", 365)};
}

// /payin/order accepts only the codes listed here, so a new method needs its entry here first.
QJsonArray DevServer::payMethods() const
{
    const QString icon = siteOrigin() + QStringLiteral("/static/pay.png");
    auto method = [&](int id, const char *name, const char *code, int isDefault) {
        return QJsonObject{{"id", id},
                           {"name", QString::fromUtf8(name)},
                           {"iconUrl", icon},
                           {"busiCode", code},
                           {"isDefault", isDefault}};
    };
    // 100200 and 100300 pay by QR code; 100400 opens an absolute page in the browser,
    // 100500 a page relative to the base address.
    return {method(1, "支付宝", "100200", 1), method(2, "微信支付", "100300", 0),
            method(3, "银行卡支付", "100400", 0), method(4, "网页支付", "100500", 0)};
}

// Gives an empty object for an unknown number, which callers test with isEmpty(). The result still
// has "days", unlike the plans sent to the client.
QJsonObject DevServer::findPlan(const QString &setMealNo) const
{
    for (const QJsonValue &p : planCatalogue()) {
        if (p["setMealNo"].toString() == setMealNo)
            return p.toObject();
    }
    return {};
}

// Compares part by part as numbers, so 1.10 is newer than 1.9. Missing or unreadable parts count
// as 0, which makes 1.2 equal to 1.2.0.
int DevServer::compareVersions(const QString &a, const QString &b)
{
    const QStringList pa = a.split(u'.'), pb = b.split(u'.');
    for (qsizetype i = 0; i < qMax(pa.size(), pb.size()); ++i) {
        const int x = pa.value(i).toInt(), y = pb.value(i).toInt();
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

// Marks the order paid, uses up its coupon and extends the plan. Returns an empty text on success
// and otherwise the reason, leaving the order as it was.
QString DevServer::payOrder(Order &order)
{
    if (order.state == 3)
        return {};  // paid before: one payment only
    // 1 and 2 are the open states; a cancelled order has 4 and is turned away here.
    if (order.state != 1 && order.state != 2)
        return QStringLiteral("订单已关闭，不能支付");
    // Looked up before the order is changed, so a missing account leaves the order open.
    User *user = m_state.findUser(order.email);
    if (!user)
        return QStringLiteral("订单的账号已不存在");
    const QDateTime now = QDateTime::currentDateTime();
    order.state = 3;
    order.payTime = now;
    for (Coupon &c : user->coupons) {
        // The test for an empty number keeps an order without a coupon from matching a coupon that
        // has no number.
        if (!order.couponNo.isEmpty() && c.memberCouponNo == order.couponNo) {
            c.state = 3;  // used
            c.reservedBy.clear();
        }
    }
    // A plan still running is extended from its end, so no days are lost: 10 days left plus 30
    // bought make 40. An expired plan or level 0 counts from now.
    const QDateTime base = (user->planEnd.isValid() && user->planEnd > now && user->level != 0)
        ? user->planEnd
        : now;
    user->planEnd = base.addDays(order.planDays);
    // Whichever plan was bought, the level becomes 1; userJson and node connect treat 0 as having
    // no plan.
    user->level = 1;
    persist();
    return {};
}

// Helper lambdas such as consumeCode and couponUsable are captured by copy, because the handlers
// run after this function has returned and its locals are gone.
void DevServer::registerApi()
{
    // ---- accounts ----------------------------------------------------------
    route("POST", "/auth/sendCode", [this](const HttpRequest &r) {
        const auto [p, c, fail] = begin(r, false);
        if (fail)
            return *fail;
        const QString email = param(p, "username").trimmed();
        // The type may come under either name; codeBizType is read when type is missing or empty.
        const QString typeText = param(p, "type").isEmpty() ? param(p, "codeBizType") : param(p, "type");
        // Text that is not a number becomes 0, which the check below refuses.
        const int type = typeText.toInt();
        if (!validEmail(email))
            return HttpReply::refuse(400, QStringLiteral("请输入正确邮箱"));
        if (type != 1 && type != 2)
            return HttpReply::refuse(400, QStringLiteral("验证码类型错误"));
        const bool exists = m_state.findUser(email) != nullptr;
        // Type 1 is for registering and needs a free address; type 2 is for a new password and
        // needs an existing account.
        if (type == 1 && exists)
            return HttpReply::refuse(400, QStringLiteral("该邮箱已注册"));
        if (type == 2 && !exists)
            return HttpReply::refuse(400, QStringLiteral("该邮箱未注册"));
        CodeRecord rec;
        // consumeCode compares with the lower-case address, so a code stored in another spelling
        // would not be found.
        rec.email = email.toLower();
        rec.type = type;
        // The upper bound is exclusive, so the number runs from 0 to 999999 and is filled up to
        // six digits: 42 becomes "000042". It stays a text to keep those zeros.
        rec.code = QStringLiteral("%1").arg(QRandomGenerator::system()->bounded(0, 1000000), 6, 10,
                                           QLatin1Char('0'));
        rec.issued = QDateTime::currentDateTime();
        m_state.codes.append(rec);
        persist();
        // No mail is sent: the code is printed here and can be read through /__admin/codes.
        std::fprintf(stderr, "qel-devserver: e-mail code for %s (type %d): %s\n",
                     qPrintable(rec.email), type, qPrintable(rec.code));
        return HttpReply::ok(QJsonValue::Null, QStringLiteral("验证码发送成功"));
    });

    // Takes the newest unused code of the type for the address: valid for 10 minutes,
    // used once, and void after 5 wrong guesses.
    auto consumeCode = [this](const QString &email, int type, const QString &code) {
        // Codes are appended as they are issued, so going backwards meets the newest first.
        for (qsizetype i = m_state.codes.size() - 1; i >= 0; --i) {
            CodeRecord &c = m_state.codes[i];
            if (c.email != email.toLower() || c.type != type || c.used)
                continue;
            // The newest unused code decides alone: once it is older than 600 seconds the answer
            // is no, and older codes are not tried.
            if (c.issued.secsTo(QDateTime::currentDateTime()) > 600)
                return false;
            if (c.code != code) {
                // Counts first and compares then, so the fifth wrong guess is the one that voids
                // the code. The caller has to persist after a failure too.
                if (++c.failedTries >= 5)
                    c.used = true;
                return false;
            }
            c.used = true;
            return true;
        }
        return false;
    };

    route("POST", "/auth/register", [this, consumeCode](const HttpRequest &r) {
        const auto [p, c, fail] = begin(r, false);
        if (fail)
            return *fail;
        const QString email = param(p, "email").trimmed();
        const QString digest = param(p, "password");
        const QString old = param(p, "vdqDigitalId").trimmed();
        if (!validEmail(email))
            return HttpReply::refuse(400, QStringLiteral("请输入正确邮箱"));
        if (!validDigest(digest))
            return HttpReply::refuse(400, QStringLiteral("密码格式错误"));
        if (m_state.findUser(email))
            return HttpReply::refuse(400, QStringLiteral("该邮箱已注册"));
        // Last of the checks, because a right code is used up by it. A malformed digest or a taken
        // address is refused earlier and leaves the code usable.
        if (!consumeCode(email, 1, param(p, "verifyCode").trimmed())) {
            // Saves the count of wrong guesses that consumeCode may have raised, even though the
            // request is refused.
            persist();
            return HttpReply::refuse(400, QStringLiteral("验证码错误或已过期"));
        }
        User &u = m_state.addUser(email, digest);
        // Optional here: without the field an empty text is stored.
        u.vdqDigitalId = old;
        persist();
        return HttpReply::ok(QJsonValue::Null, QStringLiteral("注册成功"));
    });

    route("POST", "/auth/login", [this](const HttpRequest &r) {
        const auto [p, c, fail] = begin(r, false);
        if (fail)
            return *fail;
        const QString email = param(p, "username").trimmed();
        User *u = m_state.findUser(email);
        // An unknown address and a wrong password get the same answer. The null test has to come
        // first, as checkPassword takes the user by reference.
        if (!u || !StateStore::checkPassword(*u, param(p, "password")))
            return HttpReply::refuse(400, QStringLiteral("账号或密码错误"));
        const QString deviceId = param(p, "deviceId");
        const QString platform = param(p, "platform");
        // Records the machine in the account's device list, which /device/list shows and
        // /device/remove works on.
        m_state.touchDevice(*u, deviceId, param(p, "deviceName"),
                            platform == QLatin1String("3") ? QStringLiteral("Windows")
                                                           : QStringLiteral("platform ") + platform);
        // The session carries the device id, so that removing the device can find and end it.
        const QString token = m_state.addSession(u->email, deviceId);
        persist();
        // expires_in is in seconds: 30 * 24 * 3600 = 2592000, thirty days.
        return HttpReply::ok(QJsonObject{{"access_token", token},
                                         {"token_type", "bearer"},
                                         {"expires_in", 30 * 24 * 3600}},
                             QStringLiteral("登录成功"));
    });

    route("POST", "/auth/retrievePassword", [this, consumeCode](const HttpRequest &r) {
        const auto [p, c, fail] = begin(r, false);
        if (fail)
            return *fail;
        const QString email = param(p, "email").trimmed();
        const QString digest = param(p, "password");
        User *u = m_state.findUser(email);
        if (!u)
            return HttpReply::refuse(400, QStringLiteral("该邮箱未注册"));
        if (!validDigest(digest))
            return HttpReply::refuse(400, QStringLiteral("密码格式错误"));
        // Like registration, it takes the code after the other checks, so a malformed digest does
        // not cost the user the code.
        if (!consumeCode(email, 2, param(p, "verifyCode").trimmed())) {
            persist();
            return HttpReply::refuse(400, QStringLiteral("验证码错误或已过期"));
        }
        StateStore::setPassword(*u, digest);
        // A new password ends every session of the account.
        const QString owner = u->email;
        // Compares with the stored address, the one login gave to addSession, and not with the
        // spelling typed into this request.
        m_state.sessions.removeIf([&](const Session &s) { return s.email == owner; });
        persist();
        return HttpReply::ok(QJsonValue::Null, QStringLiteral("密码重置成功"));
    });

    route("GET", "/user/info", [this](const HttpRequest &r) {
        const auto [p, c, fail] = begin(r, true);
        if (fail)
            return *fail;
        return HttpReply::ok(userJson(*c.user));
    });

    route("GET", "/user/syncDigitalId", [this](const HttpRequest &r) {
        const auto [p, c, fail] = begin(r, true);
        if (fail)
            return *fail;
        // One to twenty digits and nothing else, so an empty number is refused too.
        static const QRegularExpression digits(QStringLiteral("^[0-9]{1,20}$"));
        const QString old = r.query("vdqDigitalId").trimmed();
        const QString email = r.query("email");
        if (!digits.match(old).hasMatch())
            return HttpReply::refuse(400, QStringLiteral("请输入正确的老账号"));
        // The address is optional. If given it must be the caller's own, in whatever case.
        if (!email.isEmpty() && email.compare(c.user->email, Qt::CaseInsensitive) != 0)
            return HttpReply::refuse(400, QStringLiteral("邮箱与当前账号不一致"));
        // c is const, but the user it points to is not, so this changes the stored account.
        c.user->vdqDigitalId = old;
        persist();
        return HttpReply::ok(QJsonValue::Null, QStringLiteral("同步成功"));
    });

    route("POST", "/user/setInviter", [this](const HttpRequest &r) {
        const auto [p, c, fail] = begin(r, true);
        if (fail)
            return *fail;
        const QString code = param(p, "inviter").trimmed();
        if (code.isEmpty())
            return HttpReply::refuse(400, QStringLiteral("请输入邀请码"));
        // An inviter can be set once. This also keeps inviteNum from being raised twice for one
        // account.
        if (!c.user->inviter.isEmpty())
            return HttpReply::refuse(400, QStringLiteral("已经绑定过邀请码"));
        // Needed before the search, which would find the caller's own account and count it as its
        // inviter.
        if (code == c.user->inviteCode)
            return HttpReply::refuse(400, QStringLiteral("不能填写自己的邀请码"));
        User *inviter = nullptr;
        for (User &u : m_state.users) {
            if (u.inviteCode == code)
                inviter = &u;
        }
        if (!inviter)
            return HttpReply::refuse(400, QStringLiteral("邀请码不存在"));
        // Two accounts change together: the caller keeps the code, the owner of the code gets the
        // count. Both are saved by one persist().
        c.user->inviter = code;
        inviter->inviteNum += 1;
        persist();
        return HttpReply::ok(QJsonValue::Null, QStringLiteral("绑定成功"));
    });

    // ---- configuration -----------------------------------------------------
    route("GET", "/config/list", [this](const HttpRequest &) {
        const QString site = siteOrigin();
        return HttpReply::ok(QJsonObject{
            {"commonProblem", site + "/help"},
            {"popularUrl", site + "/hot"},
            {"customerServiceUrl", site + "/service"},
            {"antiLostLink", site + "/static/antilost.png"},
            {"websiteUrl", site + "/download"},
            {"telegramUrl", site + "/group"},
            {"termsOfService", site + "/protocol-service"},
            {"privacyPolicy", site + "/protocol-private"},
            {"trialPeriodEnds", QJsonValue::Null},
            {"connNodeIsNotLoginIn", "请先登录"},
            {"inviteUrl", site + "/invite"},
            {"invitationPageUrl", site + "/invite"}});
    });

    route("GET", "/config/alternateDomainName", [this](const HttpRequest &) {
        // By default the main listener under another host name: a different origin
        // text that reaches the same server.
        const QString alt = m_state.settings.alternateDomain.isEmpty()
            ? QStringLiteral("https://localhost:%1").arg(mainPort())
            : m_state.settings.alternateDomain;
        return HttpReply::ok(alt);
    });

    route("GET", "/version/upgrade", [this](const HttpRequest &r) {
        const QString mine = r.query("versionNumber");
        const Settings &s = m_state.settings;
        // 2 means up to date, 1 below the minimum, 3 between the two. With minimum 1.2.0 and
        // latest 1.4.0, 1.1.9 gets 1, 1.3 gets 3 and 1.4.0 gets 2. The minimum is tested first,
        // since a version below it is normally below the latest as well. A missing number counts
        // as version 0.
        int mandatory = 2;
        if (compareVersions(mine, s.minVersion) < 0)
            mandatory = 1;
        else if (compareVersions(mine, s.latestVersion) < 0)
            mandatory = 3;
        return HttpReply::ok(QJsonObject{
            {"mandatoryUpgrade", mandatory},
            {"data", QJsonObject{{"downloadLink",
                                  siteOrigin() + QStringLiteral("/appfile/Qel-Setup-%1.exe").arg(s.latestVersion)},
                                 {"appName", "Qel"},
                                 {"releaseDate", "2026-12-01 10:00:00"},
                                 {"versionNumber", s.latestVersion}}}});
    });

    // ---- nodes ---------------------------------------------------------------
    route("GET", "/node/list", [this](const HttpRequest &r) {
        const auto [p, c, fail] = begin(r, true);
        if (fail)
            return *fail;
        QJsonArray list;
        for (const QJsonValue &v : m_nodes) {
            // A copy, so removing the password leaves it in m_nodes, where node connect needs it.
            QJsonObject n = v.toObject();
            n.remove(QStringLiteral("nodePwd"));  // handed out only by node connect
            list.append(n);
        }
        return HttpReply::ok(QJsonObject{{"nodeList", list}});
    });

    route("GET", "/node/connect", [this](const HttpRequest &r) {
        const auto [p, c, fail] = begin(r, true);
        if (fail)
            return *fail;
        const QDateTime now = QDateTime::currentDateTime();
        // The plan is checked before the traffic and the node, so an expired account gets 10502
        // whatever node it names. A plan without an end counts as expired.
        if (c.user->level == 0 || !c.user->planEnd.isValid() || c.user->planEnd < now)
            return HttpReply::refuse(10502, QStringLiteral("套餐已过期"));
        if (c.user->trafficExhausted)
            return HttpReply::refuse(10504, QStringLiteral("套餐流量已用完"));
        const QString nodeNo = r.query("nodeNo");
        QJsonObject node;
        for (const QJsonValue &v : m_nodes) {
            // Without the test for an empty nodeNo, a request that names no node would match a
            // node lacking that member, as it reads as empty text too.
            if (v["nodeNo"].toString() == nodeNo && !nodeNo.isEmpty())
                node = v.toObject();
        }
        if (node.isEmpty())
            return HttpReply::refuse(404, QStringLiteral("节点不存在"));
        const QByteArray document = QJsonDocument(node).toJson(QJsonDocument::Compact);
        const int lengths[] = {16, 24, 32};
        // bounded(3) gives 0, 1 or 2, so the key length varies from answer to answer and the
        // client has to cope with 16, 24 and 32.
        const QByteArray keyText =
            DevCrypto::randomKeyText(lengths[QRandomGenerator::global()->bounded(3)]);
        const DevCrypto::EncryptedAnswer enc =
            DevCrypto::encryptForClient(document, keyText, m_devKeyPem);
        HttpReply reply = HttpReply::ok(QString::fromLatin1(enc.dataBase64));
        // The answer comes in two pieces from the same encryption, one as the data and one in this
        // header; they belong together and cannot be mixed with those of another answer.
        reply.headers.append({"xxr", enc.xxrBase64});
        return reply;
    });

    // ---- plans, coupons, orders ----------------------------------------------
    route("GET", "/setmeal/list", [this](const HttpRequest &) {
        QJsonArray plans;
        for (const QJsonValue &v : planCatalogue()) {
            QJsonObject p = v.toObject();
            // The number of days is for the server's own use when an order is placed.
            p.remove(QStringLiteral("days"));
            plans.append(p);
        }
        return HttpReply::ok(QJsonObject{{"setMealList", plans}, {"paySettingList", payMethods()}});
    });

    // A coupon serves a plan when it is open, not held by another open order,
    // not past its end and the plan's price reaches its threshold.
    auto couponUsable = [](const Coupon &c, const QJsonObject &plan) {
        // An unknown plan arrives as an empty object and makes each coupon unusable.
        if (c.state != 1 || !c.reservedBy.isEmpty() || plan.isEmpty())
            return false;
        // An end time that is empty or in another format does not parse, and the coupon then
        // counts as having no end.
        const QDateTime end = QDateTime::fromString(c.endTime, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        if (end.isValid() && end < QDateTime::currentDateTime())
            return false;
        // Measured against the sale price, not the list price, and equality is enough: a threshold
        // of 20 fits a plan at 26.99 but not one at 9.99.
        return plan["salePrice"].toString().toDouble() >= c.thresholdAmount.toDouble();
    };

    route("GET", "/member-coupon/list/setmeal", [this, couponUsable](const HttpRequest &r) {
        const auto [p, c, fail] = begin(r, true);
        if (fail)
            return *fail;
        const QJsonObject plan = findPlan(r.query("setmealNo"));
        QJsonArray list;
        QString best;
        // Starts below zero so that a usable coupon with amount 0 can still become the default.
        // Among equal amounts the first one stays.
        double bestAmount = -1;
        for (const Coupon &cp : c.user->coupons) {
            const bool usable = couponUsable(cp, plan);
            // This is the stored state, which remains 1 while an order holds the coupon. Such a
            // coupon is listed, shown as in use and not usable.
            if (cp.state != 1)
                continue;  // used and expired coupons are not offered for a plan
            list.append(couponJson(cp, usable ? 1 : 0));
            if (usable && cp.amount.toDouble() > bestAmount) {
                bestAmount = cp.amount.toDouble();
                best = cp.memberCouponNo;
            }
        }
        return HttpReply::ok(QJsonObject{{"defaultCouponNo", best}, {"data", list}});
    });

    route("GET", "/member-coupon/list", [this](const HttpRequest &r) {
        const auto [p, c, fail] = begin(r, true);
        if (fail)
            return *fail;
        QJsonArray list;
        // Lists used coupons as well. With no plan to compare with, usable means here just open
        // and not held by an order.
        for (const Coupon &cp : c.user->coupons)
            list.append(couponJson(cp, cp.state == 1 && cp.reservedBy.isEmpty() ? 1 : 0));
        return HttpReply::ok(list);
    });

    route("GET", "/member-coupon/list/home", [this](const HttpRequest &r) {
        // Offers: the open coupons of the signed-in account; nothing for guests.
        const Caller c = authenticate(r);
        QJsonArray list;
        if (c.user && m_state.settings.homeCoupons) {
            for (const Coupon &cp : c.user->coupons) {
                if (cp.state == 1 && cp.reservedBy.isEmpty())
                    list.append(couponJson(cp, 1));
            }
        }
        return HttpReply::ok(list);
    });

    route("POST", "/payin/order", [this, couponUsable](const HttpRequest &r) {
        const auto [p, c, fail] = begin(r, true);
        if (fail)
            return *fail;
        const QJsonObject plan = findPlan(param(p, "setmealNo"));
        if (plan.isEmpty())
            return HttpReply::refuse(400, QStringLiteral("套餐不存在"));
        const QString busiCode = param(p, "busiCode");
        bool knownMethod = false;
        // Checked against the same list the client was offered.
        for (const QJsonValue &m : payMethods())
            knownMethod = knownMethod || m["busiCode"].toString() == busiCode;
        if (!knownMethod)
            return HttpReply::refuse(400, QStringLiteral("支付方式不可用"));
        const QString couponNo = param(p, "couponNos").trimmed();
        Coupon *coupon = nullptr;
        if (!couponNo.isEmpty()) {
            for (Coupon &cp : c.user->coupons) {
                if (cp.memberCouponNo == couponNo)
                    coupon = &cp;
            }
            // The coupon is judged again here, since the number comes from the request and the
            // coupon may have been reserved or have expired after it was listed.
            if (!coupon || !couponUsable(*coupon, plan))
                return HttpReply::refuse(400, QStringLiteral("此套餐不可使用该优惠券"));
        }
        Order o;
        o.orderNo = m_state.nextOrderNo();
        o.email = c.user->email;
        // Name, price and days are copied into the order, so a later change of the catalogue does
        // not alter what was ordered.
        o.setMealNo = plan["setMealNo"].toString();
        o.setMealName = plan["name"].toString();
        // A coupon of 5.00 on 26.99 gives "21.99"; money() stops at zero if the coupon is worth
        // more.
        o.orderAmount = money(plan["salePrice"].toString().toDouble()
                              - (coupon ? coupon->amount.toDouble() : 0.0));
        o.busiCode = busiCode;
        o.couponNo = coupon ? coupon->memberCouponNo : QString();
        o.planDays = plan["days"].toInt();
        o.createTime = QDateTime::currentDateTime();
        o.payUrl = busiCode == QLatin1String("100500")
            ? QStringLiteral("/pay/") + o.orderNo
            : siteOrigin() + QStringLiteral("/pay/") + o.orderNo;
        // Set after the last check that can refuse the order. From here couponUsable turns the
        // coupon down for others, until cancelling or paying clears the mark.
        if (coupon)
            coupon->reservedBy = o.orderNo;
        m_state.orders.append(o);
        persist();
        const bool qr = busiCode == QLatin1String("100200") || busiCode == QLatin1String("100300");
        // isQRCode is sent as the text "true" or "false", not as a JSON boolean.
        return HttpReply::ok(QJsonObject{{"orderNo", o.orderNo},
                                         {"payUrl", o.payUrl},
                                         {"isQRCode", qr ? "true" : "false"},
                                         {"orderAmount", o.orderAmount}},
                             QStringLiteral("下单成功"));
    });

    route("POST", "/order/qrCode/orderInfo", [this](const HttpRequest &r) {
        const auto [p, c, fail] = begin(r, true);
        if (fail)
            return *fail;
        const Order *o = m_state.findOrder(param(p, "orderNo"));
        // Someone else's order gets the same answer as an unknown number, so the reply does not
        // tell that it exists.
        if (!o || o->email != c.user->email)
            return HttpReply::refuse(404, QStringLiteral("订单不存在"));
        return HttpReply::ok(orderJson(*o));
    });

    route("GET", "/order/page", [this](const HttpRequest &r) {
        const auto [p, c, fail] = begin(r, true);
        if (fail)
            return *fail;
        bool sizeOk = false;
        int size = r.query("size").toInt(&sizeOk);
        // A missing, unreadable, zero or negative size becomes 10, and the line below caps it at
        // 500. The page count divides by it, so it must not be 0.
        if (!sizeOk || size <= 0)
            size = 10;
        size = qMin(size, 500);
        QJsonArray records;
        int total = 0;
        for (qsizetype i = m_state.orders.size() - 1; i >= 0; --i) {  // newest first
            const Order &o = m_state.orders[i];
            if (o.email != c.user->email)
                continue;
            // Counts past the point where the page is full, as the total has to cover all orders
            // of the account.
            ++total;
            if (records.size() < size)
                records.append(orderJson(o));
        }
        // The page count is rounded up: 23 orders at size 10 give (23 + 9) / 10 = 3, and no orders
        // give 0.
        return HttpReply::ok(QJsonObject{{"records", records},
                                         {"total", total},
                                         {"size", size},
                                         {"current", 1},
                                         {"pages", (total + size - 1) / size}});
    });

    route("POST", "/order/cancel", [this](const HttpRequest &r) {
        const auto [p, c, fail] = begin(r, true);
        if (fail)
            return *fail;
        Order *o = m_state.findOrder(param(p, "orderNo"));
        if (!o || o->email != c.user->email)
            return HttpReply::refuse(404, QStringLiteral("订单不存在"));
        if (o->state == 3)
            return HttpReply::refuse(400, QStringLiteral("订单已支付，不能取消"));
        // An order cancelled before skips this block and gets the same success answer, so a
        // repeated request changes nothing.
        if (o->state == 1 || o->state == 2) {
            o->state = 4;
            for (Coupon &cp : c.user->coupons) {
                // Frees the coupon by the order number stored in it, so it can serve a new order.
                if (cp.reservedBy == o->orderNo)
                    cp.reservedBy.clear();
            }
            persist();
        }
        return HttpReply::ok(QJsonValue::Null, QStringLiteral("取消成功"));
    });

    // ---- home screen -----------------------------------------------------------
    route("GET", "/advert/list", [this](const HttpRequest &) {
        return HttpReply::ok(m_state.settings.banners);
    });
    route("GET", "/notice/list", [this](const HttpRequest &) {
        return HttpReply::ok(m_state.settings.notices);
    });

    // ---- devices ---------------------------------------------------------------
    route("GET", "/device/list", [this](const HttpRequest &r) {
        const auto [p, c, fail] = begin(r, true);
        if (fail)
            return *fail;
        QJsonArray list;
        for (const Device &d : c.user->devices)
            list.append(deviceJson(d));
        return HttpReply::ok(QJsonObject{{"deviceList", list}});
    });

    route("GET", "/device/remove", [this](const HttpRequest &r) {
        const auto [p, c, fail] = begin(r, true);
        if (fail)
            return *fail;
        const QString deviceId = r.query("deviceId");
        // A caller may remove the device it is using, which drops its own session. The address is
        // therefore copied, and c.session must not be used after the sessions are removed.
        const QString owner = c.user->email;
        const qsizetype removed = c.user->devices.removeIf(
            [&](const Device &d) { return d.deviceId == deviceId; });
        // Covers an empty id and a device of another account too, since only the caller's own list
        // is searched.
        if (removed == 0)
            return HttpReply::refuse(404, QStringLiteral("设备不存在"));
        // An unbound machine is signed out: its tokens stop working.
        m_state.removeSessionsFor(owner, deviceId);
        persist();
        return HttpReply::ok(QJsonValue::Null, QStringLiteral("解绑成功"));
    });

    // ---- feedback --------------------------------------------------------------
    route("POST", "/feedback/uploadImage", [this](const HttpRequest &r) {
        const auto [p, c, fail] = begin(r, true);
        if (fail)
            return *fail;
        // begin() leaves multipart bodies alone, so p holds just the query items and the file has
        // to be taken from the body here.
        const auto parts = parseMultipart(r.header("Content-Type"), r.body);
        if (!parts)
            return HttpReply::badRequest(QStringLiteral("需要 multipart/form-data 请求体"));
        const MultipartPart *file = nullptr;
        for (const MultipartPart &part : *parts) {
            // If several parts have this name, the last one is used.
            if (part.name == "file")
                file = &part;
        }
        if (!file || file->data.isEmpty())
            return HttpReply::badRequest(QStringLiteral("缺少文件"));
        // The limit is 10485760 bytes; a file of exactly that size is accepted.
        if (file->data.size() > 10 * 1024 * 1024)
            return HttpReply::refuse(413, QStringLiteral("文件过大"));
        // The stored name is ours; only a short alphanumeric extension is kept.
        static const QRegularExpression extRe(QStringLiteral("\\.([A-Za-z0-9]{1,5})$"));
        // "Photo.JPG" keeps .jpg and "a.tar.gz" keeps .gz, while "x.jpeg2000" gets no extension
        // because it is longer than five characters. Nothing else of the client's name reaches the
        // path.
        const auto m = extRe.match(QString::fromUtf8(file->fileName));
        const QString name = QString::fromLatin1(DevCrypto::randomHex(16))
            + (m.hasMatch() ? u'.' + m.captured(1).toLower() : QString());
        QFile out(QDir(m_options.stateDir).filePath(QStringLiteral("uploads/") + name));
        // Opening does not create the uploads folder, so it must exist already. A short write
        // counts as a failure like a failed open.
        if (!out.open(QIODevice::WriteOnly) || out.write(file->data) != file->data.size())
            return HttpReply::refuse(500, QStringLiteral("文件保存失败"));
        return HttpReply::ok(siteOrigin() + QStringLiteral("/uploads/") + name,
                             QStringLiteral("上传成功"));
    });

    route("POST", "/feedback/submit", [this](const HttpRequest &r) {
        const auto [p, c, fail] = begin(r, true);
        if (fail)
            return *fail;
        if (param(p, "advise").trimmed().isEmpty())
            return HttpReply::refuse(400, QStringLiteral("请描述您发现的问题或建议。"));
        if (param(p, "contact").isEmpty())
            return HttpReply::refuse(400, QStringLiteral("请输入可用邮箱号，以便我们回复您。"));
        QJsonArray images;
        // Several images come in one field, joined by |. An empty field gives an empty list.
        for (const QString &img : param(p, "image").split(u'|', Qt::SkipEmptyParts))
            images.append(img);
        // "account" is taken from the session, while "email" and "contact" are what the user typed
        // and may differ from it.
        m_state.feedback.append(QJsonObject{{"account", c.user->email},
                                            {"email", param(p, "email")},
                                            {"contact", param(p, "contact")},
                                            {"advise", param(p, "advise")},
                                            {"feedbackType", param(p, "feedbackType")},
                                            {"images", images},
                                            {"time", StateStore::formatTime(QDateTime::currentDateTime())}});
        persist();
        return HttpReply::ok(QJsonValue::Null, QStringLiteral("反馈成功"));
    });
}
