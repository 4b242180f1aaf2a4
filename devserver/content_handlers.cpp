// The download host's files, the what-is-my-IP answer and the web site's pages.
#include "dev_server.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QUrlQuery>

namespace {

// A short mainland list in the downloaded form: IPv4 blocks first, then IPv6, ";"-joined.
const char kDefaultMainlandList[] =
    "1.0.1.0/24;1.0.2.0/23;1.0.8.0/21;1.0.32.0/19;1.1.0.0/24;1.1.2.0/23;1.1.4.0/22;1.1.8.0/24;"
    "1.1.9.0/24;1.1.10.0/23;1.1.12.0/22;1.1.16.0/20;1.1.32.0/19;1.2.0.0/23;1.2.2.0/24;1.2.4.0/24;"
    "1.2.5.0/24;1.2.6.0/23;1.2.8.0/24;1.2.9.0/24;1.2.10.0/23;1.2.12.0/22;1.2.16.0/20;1.2.32.0/19;"
    "1.2.64.0/18;1.3.0.0/16;1.4.1.0/24;1.4.2.0/23;1.4.4.0/24;1.4.5.0/24;1.4.6.0/23;1.4.8.0/21;"
    "1.4.16.0/20;1.4.32.0/19;1.4.64.0/18;1.8.0.0/16;1.10.0.0/21;1.10.8.0/23;1.10.11.0/24;"
    "1.10.12.0/22;1.10.16.0/20;1.10.32.0/19;1.10.64.0/18;1.12.0.0/14;1.24.0.0/13;1.45.0.0/16;"
    "1.48.0.0/14;1.56.0.0/13;1.68.0.0/14;1.80.0.0/12;1.116.0.0/14;1.180.0.0/14;1.184.0.0/15;"
    "1.188.0.0/14;1.192.0.0/13;1.202.0.0/15;1.204.0.0/14;14.0.0.0/21;14.16.0.0/12;14.104.0.0/13;"
    "14.112.0.0/12;14.134.0.0/15;14.144.0.0/12;14.196.0.0/15;14.204.0.0/15;14.208.0.0/12;"
    "27.8.0.0/13;27.16.0.0/12;27.36.0.0/14;27.40.0.0/13;27.128.0.0/15;27.144.0.0/16;27.148.0.0/14;"
    "27.152.0.0/13;27.184.0.0/13;27.192.0.0/11;36.1.0.0/16;36.4.0.0/14;36.16.0.0/12;36.32.0.0/14;"
    "36.40.0.0/13;36.48.0.0/15;36.96.0.0/11;36.128.0.0/10;39.64.0.0/11;39.96.0.0/13;"
    "39.128.0.0/10;42.48.0.0/13;42.56.0.0/14;42.80.0.0/15;42.84.0.0/14;42.88.0.0/13;"
    "42.120.0.0/15;42.176.0.0/13;42.184.0.0/15;42.202.0.0/15;42.204.0.0/14;42.224.0.0/12;"
    "58.16.0.0/13;58.24.0.0/15;58.30.0.0/15;58.32.0.0/11;58.66.0.0/15;58.100.0.0/15;"
    "58.116.0.0/14;58.128.0.0/13;58.192.0.0/11;59.32.0.0/11;59.64.0.0/12;59.80.0.0/14;"
    "59.108.0.0/14;59.172.0.0/14;59.192.0.0/10;60.0.0.0/11;60.160.0.0/11;60.208.0.0/12;"
    "61.128.0.0/10;101.0.0.0/15;101.16.0.0/12;101.32.0.0/12;101.64.0.0/13;110.0.0.0/15;"
    "110.16.0.0/14;110.40.0.0/14;110.48.0.0/16;110.52.0.0/15;110.80.0.0/13;110.96.0.0/11;"
    "111.0.0.0/10;112.0.0.0/10;113.0.0.0/13;113.8.0.0/15;113.12.0.0/14;113.16.0.0/15;"
    "113.24.0.0/14;113.31.0.0/16;113.44.0.0/14;113.48.0.0/14;113.52.160.0/19;113.54.0.0/15;"
    "113.56.0.0/15;113.58.0.0/16;113.59.0.0/17;113.62.0.0/15;113.64.0.0/10;114.28.0.0/16;"
    "114.54.0.0/15;114.60.0.0/14;114.64.0.0/14;114.68.0.0/16;114.80.0.0/12;114.96.0.0/13;"
    "114.104.0.0/14;114.110.0.0/20;114.111.0.0/19;114.112.0.0/13;114.132.0.0/16;114.135.0.0/16;"
    "114.138.0.0/15;114.141.64.0/21;114.196.0.0/15;114.212.0.0/15;114.214.0.0/16;114.216.0.0/13;"
    "114.224.0.0/12;115.24.0.0/14;115.28.0.0/15;115.32.0.0/14;115.44.0.0/14;115.48.0.0/12;"
    "115.84.0.0/18;115.85.192.0/18;115.100.0.0/14;115.104.0.0/14;115.120.0.0/14;115.124.16.0/20;"
    "115.148.0.0/14;115.152.0.0/13;115.166.64.0/19;115.168.0.0/13;115.180.0.0/14;115.190.0.0/15;"
    "115.192.0.0/11;116.0.8.0/21;116.1.0.0/16;116.2.0.0/15;116.4.0.0/14;116.8.0.0/14;"
    "116.13.0.0/16;116.16.0.0/12;116.52.0.0/14;116.56.0.0/15;116.58.128.0/20;116.62.0.0/15;"
    "116.66.0.0/17;116.76.0.0/15;116.78.0.0/15;116.85.0.0/16;116.89.144.0/20;116.90.80.0/20;"
    "116.95.0.0/16;116.112.0.0/14;116.116.0.0/15;116.128.0.0/10;116.192.0.0/16;116.193.16.0/20;"
    "116.196.0.0/16;116.197.160.0/21;116.198.0.0/16;116.199.0.0/17;116.204.0.0/15;116.207.0.0/16;"
    "116.208.0.0/14;116.212.160.0/20;116.213.64.0/18;116.213.128.0/17;116.214.32.0/19;"
    "116.216.0.0/14;116.224.0.0/12;116.242.0.0/15;116.244.0.0/15;116.246.0.0/15;116.248.0.0/15;"
    "116.252.0.0/15;116.254.128.0/17;116.255.128.0/17;117.8.0.0/13;117.21.0.0/16;117.22.0.0/15;"
    "117.24.0.0/13;117.32.0.0/13;117.40.0.0/14;117.44.0.0/15;117.48.0.0/14;117.53.48.0/20;"
    "117.57.0.0/16;117.58.0.0/17;117.59.0.0/16;117.60.0.0/14;117.64.0.0/13;117.72.0.0/15;"
    "117.74.64.0/19;117.75.0.0/16;117.76.0.0/14;117.80.0.0/12;117.100.0.0/15;117.103.16.0/20;"
    "117.106.0.0/15;117.112.0.0/13;117.120.64.0/18;117.121.0.0/17;117.121.128.0/18;"
    "117.121.192.0/21;117.122.128.0/17;117.124.0.0/14;117.128.0.0/10;"
    "2001:250::/35;2001:250:2000::/35;2001:250:4000::/34;2001:250:8000::/33;2001:251::/32;"
    "2001:252::/32;2001:254::/32;2001:256::/32;2400:3200::/32;2408:8000::/20;240e::/20";

// Wraps a body in the common page frame. The title is escaped here, but the body goes in as raw
// HTML, so a caller must escape whatever it places in it. Both values are passed to one arg()
// call, which fills the placeholders in a single pass: a "%1" or "%2" inside a title or body stays
// as it is. The title is used twice, in the head and as the heading.
QString htmlPage(const QString &title, const QString &body)
{
    return QStringLiteral("<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
                          "<meta name=\"viewport\" content=\"width=device-width\"><title>%1</title>"
                          "<style>body{font-family:sans-serif;margin:2em;line-height:1.6}"
                          "button{font-size:1.1em;padding:.5em 2em}</style></head>"
                          "<body><h1>%1</h1>%2</body></html>")
        .arg(title.toHtmlEscaped(), body);
}

// The charset named here must match toUtf8(), or the Chinese text would be garbled. Callers that
// report an error pass their own status, such as 404 or 409.
HttpReply html(const QString &title, const QString &body, int status = 200)
{
    return HttpReply::text(htmlPage(title, body).toUtf8(), "text/html; charset=utf-8", status);
}

QByteArray pngOf(const QImage &image)
{
    // The buffer writes straight into this array through the pointer, so the array has to be
    // declared first and outlive it.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A square picture in a fixed colour with a checker pattern: enough for image views.
QByteArray patternPng(int size, QRgb colour)
{
    QImage img(size, size, QImage::Format_RGB32);
    img.fill(Qt::white);
    // Eight cells to a side: size 240 gives cells of 30 pixels, size 48 cells of 6. The lower
    // bound of 1 matters for sizes below 8, where the integer division gives 0 and the loop would
    // divide by zero.
    const int cell = qMax(1, size / 8);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            // Cells whose column and row numbers add up to an even value are coloured, so the top
            // left cell always is. With cells of 6, pixel (5, 0) is in cell 0 and coloured, while
            // (6, 0) is in cell 1 and stays white.
            if (((x / cell) + (y / cell)) % 2 == 0)
                img.setPixel(x, y, colour);
        }
    }
    return pngOf(img);
}

// The sample flags of the node list: four simple designs of our own, 96 x 64.
QByteArray flagPng(int design)
{
    QImage img(96, 64, QImage::Format_ARGB32);
    // A new QImage holds uninitialised pixels. The fill also supplies the white parts that designs
    // 1 and 2 leave undrawn.
    img.fill(Qt::white);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    switch (design) {
    case 1: // blue bands with a gold disc
        p.fillRect(0, 0, 96, 18, QColor(0x1F, 0x5F, 0xBF));
        p.fillRect(0, 46, 96, 18, QColor(0x1F, 0x5F, 0xBF));
        p.setBrush(QColor(0xF2, 0xB8, 0x22));
        // Centre y 32 and radius 11 span 21 to 43, inside the white band that runs from 18 to 46.
        p.drawEllipse(QPointF(48, 32), 11, 11);
        break;
    case 2: // teal, white and coral upright bands
        p.fillRect(0, 0, 32, 64, QColor(0x13, 0x8D, 0x90));
        // The middle band, x 32 to 64, is the white of the initial fill.
        p.fillRect(64, 0, 32, 64, QColor(0xF2, 0x6B, 0x5B));
        break;
    case 3: // navy and orange halves split by a white diagonal
        p.setBrush(QColor(0x23, 0x2F, 0x6B));
        p.drawPolygon(QPolygonF({QPointF(0, 64), QPointF(0, 0), QPointF(96, 64)}));
        p.setBrush(QColor(0xF0, 0x8A, 0x24));
        p.drawPolygon(QPolygonF({QPointF(0, 0), QPointF(96, 0), QPointF(96, 64)}));
        // The pen is set only now, so that the two triangles above get no outline. The line runs
        // along their shared edge and must be drawn last to cover it.
        p.setPen(QPen(Qt::white, 10));
        p.drawLine(QPointF(0, 0), QPointF(96, 64));
        break;
    default: // red field with an offset white cross
        // Design 4 arrives here too, as does any number without a case of its own.
        p.fillRect(0, 0, 96, 64, QColor(0xC8, 0x24, 0x2F));
        p.fillRect(28, 0, 12, 64, Qt::white);
        p.fillRect(0, 26, 96, 12, Qt::white);
        break;
    }
    // Ends painting before the image is encoded; otherwise the painter would stay active on it
    // until the function returns.
    p.end();
    return pngOf(img);
}

QByteArray contentTypeFor(const QString &name)
{
    // Takes the text after the last dot, in lower case, so "a.b.PNG" counts as png. A name without
    // a dot is returned whole by section(), and so normally ends at the generic type below.
    const QString ext = name.section(u'.', -1).toLower();
    if (ext == QLatin1String("png")) return "image/png";
    if (ext == QLatin1String("jpg") || ext == QLatin1String("jpeg")) return "image/jpeg";
    if (ext == QLatin1String("gif")) return "image/gif";
    if (ext == QLatin1String("webp")) return "image/webp";
    if (ext == QLatin1String("bmp")) return "image/bmp";
    return "application/octet-stream";
}

} // namespace

// Reads the candidates afresh on each call, so an edited list is served without a restart. A file
// that is missing, unreadable or blank is passed over for the next one, and this includes the file
// named in the options. The result is therefore never empty.
QString DevServer::mainlandList() const
{
    // Precedence: --ipcn-file, then ipcn_c.txt in the state directory, then the
    // project's generated list, then the short built-in list.
    QStringList candidates;
    if (!m_options.ipcnFile.isEmpty())
        candidates << m_options.ipcnFile;
    candidates << QDir(m_options.stateDir).filePath(QStringLiteral("ipcn_c.txt"));
    const QDir data(QStringLiteral(QEL_SOURCE_DIR "/app/tunnel/data"));
    // Sorted by name, so when several files match, the alphabetically first one with content wins.
    // If the directory does not exist, the list is empty and nothing is added.
    for (const QString &f : data.entryList({QStringLiteral("ipcn*.txt"), QStringLiteral("*mainland*cidr*.txt")},
                                           QDir::Files, QDir::Name))
        candidates << data.filePath(f);
    for (const QString &path : candidates) {
        QFile f(path);
        if (f.open(QIODevice::ReadOnly)) {
            // Only the outer white space is removed; line breaks inside the list are kept.
            const QString text = QString::fromUtf8(f.readAll()).trimmed();
            if (!text.isEmpty())
                return text;
        }
    }
    return QString::fromLatin1(kDefaultMainlandList);
}

QByteArray DevServer::installerBytes() const
{
    // A stand-in installer: 256 KiB of a fixed pattern, so that downloads report a size.
    QByteArray bytes("MZ Qel stand-in installer\r\n");
    // Room for the final size at once, so that appending byte by byte does not keep reallocating.
    bytes.reserve(256 * 1024);
    // State of a xorshift generator. It must not start at zero, because shifts and xors of zero
    // stay zero. The fixed start makes each call return the same bytes.
    quint32 x = 2463534242u;
    // The size includes the text header, so the result is exactly 262144 bytes long.
    while (bytes.size() < 256 * 1024) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes.append(static_cast<char>(x & 0xff));
    }
    return bytes;
}

QByteArray DevServer::antiLostPng() const
{
    return patternPng(240, qRgb(20, 20, 20));
}

// Registers the handlers. Those that capture this read options and state when a request arrives,
// not at registration, so the server object must outlive its routes.
void DevServer::registerContent()
{
    route("GET", "/ip", [this](const HttpRequest &) {
        return HttpReply::text(m_state.settings.myIp.toUtf8(), "text/plain; charset=utf-8");
    });

    route("GET", "/appfile/ipcn_c.txt", [this](const HttpRequest &) {
        return HttpReply::text(mainlandList().toUtf8(), "text/plain; charset=utf-8");
    });

    route("GET", "/appfile/domains.txt", [this](const HttpRequest &) {
        // Overseas domains | overseas keywords | mainland domains | mainland keywords,
        // with line breaks inside as the real file has them.
        const QString text = QStringLiteral(
            "google.com;youtube.com;github.com;wikipedia.org;qel.test\r\n|"
            "google;youtube;github;wikipedia\n|"
            "baidu.com;qq.com;taobao.com;bilibili.com\r\n|"
            "baidu;taobao;alipay;bilibili\r\n");
        // The parts keep their line breaks: splitting at "|" leaves "qel.test" with "\r\n" behind
        // it, and a reader has to trim each part before comparing.
        return HttpReply::text(text.toUtf8(), "text/plain; charset=utf-8");
    });

    route("GET", "/appfile/severnode.txt", [this](const HttpRequest &) {
        const QString a = m_options.relayEndpoints.value(0, QStringLiteral("127.0.0.1:1"));
        const QString b = m_options.relayEndpoints.value(1, a);
        return HttpReply::text((a + u'|' + b + QStringLiteral("\r\n")).toUtf8(),
                               "text/plain; charset=utf-8");
    });

    route("GET", "/appfile/", [this](const HttpRequest &r) {
        // Accepts any version made of digits and dots, such as Qel-Setup-1.2.0.exe, and serves the
        // same bytes for each. Qel-Setup-beta.exe gets the 404 page.
        static const QRegularExpression installer(QStringLiteral("^/appfile/Qel-Setup-[0-9.]{1,20}\\.exe$"));
        if (!installer.match(r.path).hasMatch())
            return html(QStringLiteral("404"), QStringLiteral("<p>没有这个文件。</p>"), 404);
        HttpReply reply = HttpReply::text(installerBytes(), "application/octet-stream");
        // The download is offered under the last segment of the requested path, so the saved name
        // carries the version that was asked for.
        reply.headers.append({"Content-Disposition",
                              "attachment; filename=\"" + r.path.section(u'/', -1).toLatin1() + '"'});
        return reply;
    });

    // The web site.
    const QList<QPair<QString, QPair<QString, QString>>> pages = {
        {"/", {"Qel", "<p>hello from the Qel local stand-in.</p>"}},
        {"/hot", {"热门网址", "<ul><li><a href=\"https://www.wikipedia.org/\">Wikipedia</a></li>"
                              "<li><a href=\"https://github.com/\">GitHub</a></li></ul>"}},
        {"/protocol-private", {"隐私政策", "<p>本地服务替身的隐私政策：仅用于开发和测试，不收集任何数据。</p>"}},
        {"/protocol-service", {"服务条款", "<p>本地服务替身的服务条款：仅用于开发和测试。</p>"}},
        {"/help", {"帮助中心", "<p>常见问题：演示账号 demo@qel.dev，密码 demo1234。</p>"}},
        {"/service", {"联系客服", "<p>客服：这是本地替身，没有真人客服。</p>"}},
        {"/download", {"官网下载", "<p>最新版本安装包见 /appfile/。</p>"}},
        {"/group", {"加入群组", "<p>群组邀请（本地替身）。</p>"}},
        {"/search", {"Search", "<p>hello: a stand-in search engine page.</p>"}},
    };
    for (const auto &[path, page] : pages) {
        // Copied into plain variables for the lambda to capture by value: the page list is local
        // and gone by the time a request comes in.
        const QString title = page.first, body = page.second;
        route("GET", path, [title, body](const HttpRequest &) { return html(title, body); });
    }
    route("GET", "/invite", [](const HttpRequest &r) {
        // Text from the request, so it is escaped below before it enters the raw body.
        const QString code = r.query("code");
        return html(QStringLiteral("免费使用"),
                    QStringLiteral("<p>邀请好友注册并填写您的邀请码 <b>%1</b>，即可获得免费时长。</p>")
                        .arg(code.toHtmlEscaped()));
    });

    route("GET", "/static/", [this](const HttpRequest &r) {
        if (r.path == QLatin1String("/static/antilost.png"))
            return HttpReply::text(antiLostPng(), "image/png");
        if (r.path == QLatin1String("/static/pay.png"))
            return HttpReply::text(patternPng(48, qRgb(22, 119, 255)), "image/png");
        if (r.path == QLatin1String("/static/coupon.png"))
            return HttpReply::text(patternPng(48, qRgb(255, 120, 40)), "image/png");
        // The accepted digits must stay in step with the designs in flagPng(): 1 to 3 have their
        // own cases and 4 uses the default one. A path such as /static/flags/5.png falls through
        // to the 404.
        static const QRegularExpression flag(QStringLiteral("^/static/flags/([1-4])\\.png$"));
        if (const auto m = flag.match(r.path); m.hasMatch())
            return HttpReply::text(flagPng(m.captured(1).toInt()), "image/png");
        return html(QStringLiteral("404"), QStringLiteral("<p>没有这个文件。</p>"), 404);
    });

    route("GET", "/uploads/", [this](const HttpRequest &r) {
        static const QRegularExpression name(QStringLiteral("^[0-9a-f]{32}(\\.[a-z0-9]{1,5})?$"));
        const QString file = r.path.mid(QStringLiteral("/uploads/").size());
        // Building the QFile does not touch the disk; the open happens in the condition below.
        QFile f(QDir(m_options.stateDir).filePath(QStringLiteral("uploads/") + file));
        // The name is tested first, and the short circuit keeps the file from being opened if it
        // fails. Only 32 lower-case hex digits with an optional short extension pass, so a slash
        // or ".." cannot lead out of the uploads directory.
        if (!name.match(file).hasMatch() || !f.open(QIODevice::ReadOnly))
            return html(QStringLiteral("404"), QStringLiteral("<p>没有这个文件。</p>"), 404);
        return HttpReply::text(f.readAll(), contentTypeFor(file));
    });

    // The payment page of an order, as a payment provider would show it.
    auto orderFromPath = [this](const HttpRequest &r) {
        // Whatever follows "/pay/" is the order key. Both handlers below test the result for null
        // before using it.
        return m_state.findOrder(r.path.mid(QStringLiteral("/pay/").size()));
    };
    // Only displays the order. The lookup lambda is captured by copy, since the local one ends
    // with this function.
    route("GET", "/pay/", [orderFromPath](const HttpRequest &r) {
        const Order *o = orderFromPath(r);
        if (!o)
            return html(QStringLiteral("订单不存在"), QStringLiteral("<p>没有这个订单。</p>"), 404);
        QString body = QStringLiteral("<p>订单号：%1</p><p>套餐：%2</p><p>金额：$%3</p>")
                           .arg(o->orderNo.toHtmlEscaped(), o->setMealName.toHtmlEscaped(),
                                o->orderAmount.toHtmlEscaped());
        // State 3 shows as paid, 1 and 2 get the confirm button, and any other value is shown as
        // closed. The button posts to the same path, which leads to the POST handler below.
        if (o->state == 3)
            body += QStringLiteral("<p id=\"state\">已支付</p>");
        else if (o->state == 1 || o->state == 2)
            body += QStringLiteral("<form method=\"post\" action=\"/pay/%1\"><button type=\"submit\">"
                                   "确认支付</button></form>")
                        .arg(o->orderNo.toHtmlEscaped());
        else
            body += QStringLiteral("<p id=\"state\">订单已关闭</p>");
        return html(QStringLiteral("支付订单"), body);
    });
    route("POST", "/pay/", [this, orderFromPath](const HttpRequest &r) {
        Order *o = orderFromPath(r);
        if (!o)
            return html(QStringLiteral("订单不存在"), QStringLiteral("<p>没有这个订单。</p>"), 404);
        // This handler does not look at the order's state itself. It relies on the text returned
        // by payOrder(): empty means success, anything else is shown to the user with status 409.
        const QString err = payOrder(*o);
        if (!err.isEmpty())
            return html(QStringLiteral("支付失败"), QStringLiteral("<p>%1</p>").arg(err.toHtmlEscaped()), 409);
        return html(QStringLiteral("支付成功"),
                    QStringLiteral("<p id=\"state\">已支付</p><p>请回到应用点击“确定”。</p>"));
    });
}
