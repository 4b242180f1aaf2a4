#pragma once

#include <QString>
#include <stdexcept>

#include <qcoro/qcorotask.h>

// Saving a picture from the network into the user's Pictures folder.
class GalleryUtil
{
public:
    // A save that did not happen; what() is the text the screen shows.
    class Failed : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    // Downloads the image at `url` (https, verified with the app's trust), checks that it is an
    // image and stores it under a safe name with an image extension in the Pictures folder,
    // never over an existing file. Yields the saved path. Fails with "无法存储图片，请先授权！"
    // when the folder cannot be written, with "图片无法识别" for a body that is no image or
    // larger than maxBytes (stopped while it arrives).
    static constexpr qint64 kMaxImageBytes = 20 * 1024 * 1024;
    static QCoro::Task<QString> saveNetworkImage(QString url, qint64 maxBytes = kMaxImageBytes);
    // Where pictures go: the user's Pictures folder.
    static QString picturesFolder();
    // The last segment of the address's path, reduced to a safe base name with an image
    // extension ("image.png" when nothing usable is left).
    static QString imageFileName(const QString &url);
};
