/*
 * Encodes bytes with libqrencode and draws the result as terminal text or as an image. encode
 * copies the modules into the object, row by row, and both drawings read them through dark() and
 * add the same quiet border.
 */
#include "qr_code.h"

#include <qrencode.h>

namespace {
constexpr int kQuiet = 4;
}

QrCode QrCode::encode(const QByteArray &data)
{
    QrCode out;
    if (data.isEmpty())
        return out;
    // Version 0 lets the library pick the smallest symbol that fits.
    QRcode *code = QRcode_encodeData(int(data.size()), reinterpret_cast<const unsigned char *>(data.constData()),
                                     0, QR_ECLEVEL_M);
    if (!code)
        return out;
    out.m_size = code->width;
    out.m_modules.resize(qsizetype(code->width) * code->width);
    // Only the lowest bit is the colour; the library keeps other flags in the upper bits.
    for (int i = 0; i < code->width * code->width; ++i)
        out.m_modules[i] = code->data[i] & 1;
    QRcode_free(code);
    return out;
}

QString QrCode::terminalText() const
{
    if (isNull())
        return {};
    const int full = m_size + 2 * kQuiet;
    auto light = [&](int x, int y) {
        // Shifts into module coordinates; the bounds are tested before dark(), which must not be
        // asked outside the code.
        x -= kQuiet;
        y -= kQuiet;
        return x < 0 || y < 0 || x >= m_size || y >= m_size || !dark(x, y);
    };
    QString text;
    for (int y = 0; y < full; y += 2) {
        for (int x = 0; x < full; ++x) {
            const bool top = light(x, y);
            // QR sizes are odd, so the last line has no lower row and counts it as light: 21
            // modules make 29 rows, drawn in 15 lines.
            const bool bottom = y + 1 < full ? light(x, y + 1) : true;
            text += top && bottom ? QChar(0x2588) : top ? QChar(0x2580) : bottom ? QChar(0x2584) : QChar(u' ');
        }
        text += u'\n';
    }
    return text;
}

QImage QrCode::image(int scale) const
{
    if (isNull() || scale <= 0)
        return {};
    // 21 modules at scale 4 give (21 + 8) * 4 = 116 pixels a side.
    const int full = (m_size + 2 * kQuiet) * scale;
    QImage img(full, full, QImage::Format_RGB32);
    img.fill(Qt::white);
    for (int y = 0; y < m_size; ++y)
        for (int x = 0; x < m_size; ++x)
            if (dark(x, y))
                for (int dy = 0; dy < scale; ++dy)
                    for (int dx = 0; dx < scale; ++dx)
                        img.setPixel((x + kQuiet) * scale + dx, (y + kQuiet) * scale + dy, qRgb(0, 0, 0));
    return img;
}
