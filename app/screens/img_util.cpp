#include "img_util.h"

#include "backend/logging.h"
#include "backend/tls_trust.h"
#include "screens/upgrade_model.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QStandardPaths>
#include <QUrl>

#include <qcoro/qcoronetworkreply.h>

namespace {
const char kNoPermission[] = "无法存储图片，请先授权！";
constexpr qint64 kMaxImageBytes = 20 * 1024 * 1024;
} // namespace

QString GalleryUtil::picturesFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
}

QString GalleryUtil::imageFileName(const QString &url)
{
    const QString last = QUrl(url).path(QUrl::FullyDecoded).section(u'/', -1);
    static const QStringList images{QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                    QStringLiteral("bmp")};
    const QString suffix = QFileInfo(last).suffix().toLower();
    const QString extension = images.contains(suffix) ? u'.' + suffix : QStringLiteral(".png");
    QString name = UpgradeModel::safeBaseName(last, extension);
    return name.isEmpty() ? QStringLiteral("image.png") : name;
}

QCoro::Task<QString> GalleryUtil::saveNetworkImage(QString url)
{
    // The desktop's form of the storage permission: the Pictures folder can be written.
    const QString folder = picturesFolder();
    if (folder.isEmpty() || !QDir().mkpath(folder) || !QFileInfo(folder).isWritable())
        throw Failed(kNoPermission);

    const QUrl target(url, QUrl::StrictMode);
    if (!target.isValid() || target.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0
        || target.host().isEmpty())
        throw Failed("图片地址无效");
    const QString name = imageFileName(url);

    static QNetworkAccessManager *nam = [] {
        auto *n = new QNetworkAccessManager();
        n->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        return n;
    }();
    QNetworkRequest request(target);
    request.setSslConfiguration(qel::trustedSslConfiguration());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(30000);
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(
        nam->get(request), [](QNetworkReply *r) { r->deleteLater(); });
    co_await reply.get();
    if (reply->error() != QNetworkReply::NoError) {
        qCWarning(lcScreens).noquote() << "image download failed:" << reply->errorString();
        throw Failed("[网络错误]图片下载失败");
    }
    const QByteArray bytes = reply->read(kMaxImageBytes + 1);
    QImage image;
    if (bytes.size() > kMaxImageBytes || !image.loadFromData(bytes))
        throw Failed("图片无法识别");

    const QDir dir(folder);
    const QFileInfo named(name);
    QString path = dir.filePath(name);
    for (int n = 1; QFileInfo::exists(path) && n < 1000; ++n)
        path = dir.filePath(QStringLiteral("%1 (%2).%3").arg(named.completeBaseName()).arg(n).arg(named.suffix()));
    if (QFileInfo::exists(path) || !image.save(path, nullptr, 60)) {
        qCWarning(lcScreens).noquote() << "the picture cannot be stored in" << folder;
        throw Failed(kNoPermission);
    }
    qCDebug(lcScreens).noquote() << "saved picture:" << path;
    co_return path;
}
