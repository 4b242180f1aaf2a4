// Renders one SVG source to a PNG or ICO file at a given pixel size, so the images the screens
// load are built from the vector sources in this folder.
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <in.svg> <out.png|out.ico> <width> <height>\n", argv[0]);
        return 2;
    }
    const QString in = QString::fromLocal8Bit(argv[1]);
    const QString out = QString::fromLocal8Bit(argv[2]);
    const int w = QString::fromLatin1(argv[3]).toInt();
    const int h = QString::fromLatin1(argv[4]).toInt();
    QSvgRenderer svg(in);
    if (!svg.isValid() || w <= 0 || h <= 0) {
        std::fprintf(stderr, "cannot render %s\n", argv[1]);
        return 1;
    }
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        svg.render(&p);
    }
    const QByteArray format = out.endsWith(QLatin1String(".ico")) ? "ico" : "png";
    QImageWriter writer(out, format);
    if (!writer.write(image.convertToFormat(QImage::Format_ARGB32))) {
        std::fprintf(stderr, "cannot write %s: %s\n", argv[2], qPrintable(writer.errorString()));
        return 1;
    }
    return 0;
}
