/*
 * Fetches a picture into memory, makes sure it decodes, and writes it to the Pictures folder under
 * a name not yet in use. saveNetworkImage() keeps a strict order: folder and address are checked
 * before a request is made, the size limit is applied while data arrives, and no picture file is
 * written until the whole body has decoded.
 */
#include "img_util.h"

#include "backend/logging.h"
#include "backend/network_access.h"
#include "backend/url_policy.h"
#include "screens/upgrade_model.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QNetworkReply>
#include <QStandardPaths>
#include <QUrl>

#include <qcoro/qcoronetworkreply.h>

#include <memory>

namespace {
const char kNoPermission[] = "无法存储图片，请先授权！";
constexpr int kMaxRedirects = 5;
} // namespace

QString GalleryUtil::picturesFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
}

QString GalleryUtil::imageFileName(const QString &url)
{
    // Taking the path leaves out the query: "/a/cat.JPG?x=1" gives "cat.JPG". Decoding comes
    // before the split, so an encoded slash separates segments too.
    const QString last = QUrl(url).path(QUrl::FullyDecoded).section(u'/', -1);
    static const QStringList images{QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                    QStringLiteral("bmp")};
    const QString suffix = QFileInfo(last).suffix().toLower();
    // The extension also decides the format written later. "photo.webp" is not in the list, so it
    // gets ".png" and is stored as PNG.
    const QString extension = images.contains(suffix) ? u'.' + suffix : QStringLiteral(".png");
    QString name = UpgradeModel::safeBaseName(last, extension);
    return name.isEmpty() ? QStringLiteral("image.png") : name;
}

QCoro::Task<QString> GalleryUtil::saveNetworkImage(QString url, qint64 maxBytes)
{
    // The desktop's form of the storage permission: the Pictures folder can be written.
    const QString folder = picturesFolder();
    if (folder.isEmpty() || !QDir().mkpath(folder) || !QFileInfo(folder).isWritable())
        throw Failed(kNoPermission);

    const QUrl target = UrlPolicy::fetchable(url);
    if (target.isEmpty())
        throw Failed("图片地址无效");
    const QString name = imageFileName(url);

    // Direct, like every download. The picture is held in memory, so a body over the limit is
    // stopped as soon as it shows (by its announced size, else by what has arrived), not after
    // it has all come in.
    const NetworkAccess::Reply reply = NetworkAccess::get(
        NetworkAccess::shared(NetworkAccess::Route::Direct),
        NetworkAccess::request(target, 30000, NetworkAccess::Redirects::Followed, kMaxRedirects));
    struct Body
    {
        QByteArray bytes;
        qint64 seen = 0;
        bool tooLarge = false;
    };
    // Shared by the coroutine and the copies of the lambda held by both connections, so it lives
    // as long as any of them.
    auto body = std::make_shared<Body>();
    QNetworkReply *r = reply.get();
    const auto take = [r, body, maxBytes] {
        if (body->tooLarge)
            return;
        // Read before the status is tested, so the body of an error answer is drained and does not
        // pile up in the reply.
        const QByteArray chunk = r->readAll();
        // An error answer is not kept; it fails as a download error below.
        const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status < 200 || status > 299)
            return;
        const QVariant announced = r->header(QNetworkRequest::ContentLengthHeader);
        body->seen += chunk.size();
        // The announced size can stop the transfer when the headers arrive; the running count
        // covers a missing or too small announcement. A body of exactly maxBytes passes.
        if ((announced.isValid() && announced.toLongLong() > maxBytes) || body->seen > maxBytes) {
            body->tooLarge = true;
            body->bytes.clear();
            NetworkAccess::abortLater(r);
            return;
        }
        body->bytes += chunk;
    };
    const QMetaObject::Connection onHeaders = QObject::connect(r, &QNetworkReply::metaDataChanged, r, take);
    const QMetaObject::Connection onData = QObject::connect(r, &QNetworkReply::readyRead, r, take);
    co_await r;
    QObject::disconnect(onHeaders);
    QObject::disconnect(onData);
    // Collects what arrived after the last readyRead. It can still set tooLarge, so the test below
    // has to follow it.
    if (!body->tooLarge && r->error() == QNetworkReply::NoError)
        take();
    // Tested before the reply's error, because an aborted reply reports one as well and would be
    // shown as a failed download.
    if (body->tooLarge) {
        qCWarning(lcScreens).noquote() << "image download stopped after" << body->seen
                                       << "bytes: larger than" << maxBytes;
        throw Failed("图片无法识别");
    }
    if (r->error() != QNetworkReply::NoError) {
        qCWarning(lcScreens).noquote() << "image download failed:" << r->errorString();
        throw Failed("[网络错误]图片下载失败");
    }
    QImage image;
    // An empty body fails here too, which covers an answer whose bytes were not kept because of
    // its status.
    if (!image.loadFromData(body->bytes))
        throw Failed("图片无法识别");

    const QDir dir(folder);
    const QFileInfo named(name);
    QString path = dir.filePath(name);
    // With "cat.jpg" taken, "cat (1).jpg" is tried next, up to "cat (999).jpg". If all are taken,
    // path still names an existing file and the test below refuses it.
    for (int n = 1; QFileInfo::exists(path) && n < 1000; ++n)
        path = dir.filePath(QStringLiteral("%1 (%2).%3").arg(named.completeBaseName()).arg(n).arg(named.suffix()));
    // The null format lets QImage choose by the suffix. The picture is encoded anew with quality
    // 60, so the file is not a byte copy of the download.
    if (QFileInfo::exists(path) || !image.save(path, nullptr, 60)) {
        qCWarning(lcScreens).noquote() << "the picture cannot be stored in" << folder;
        throw Failed(kNoPermission);
    }
    qCDebug(lcScreens).noquote() << "saved picture:" << path;
    co_return path;
}
