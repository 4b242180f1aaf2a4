#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QVector>

// A QR code of some bytes, as a square of dark and light modules.
class QrCode
{
public:
    // Encodes the bytes as they are (8-bit mode, medium error correction); an empty code when
    // the encoder refuses them (too long).
    static QrCode encode(const QByteArray &data);

    bool isNull() const { return m_size == 0; }
    int size() const { return m_size; }
    bool dark(int x, int y) const { return m_modules.at(y * m_size + x); }

    // The code drawn with half blocks, two module rows per text line, inside a quiet zone of
    // four modules. Light modules are the drawn ones, so it reads right on a terminal with light
    // text on a dark background.
    QString terminalText() const;
    // A black-on-white image, `scale` pixels per module, with a quiet zone of four modules.
    QImage image(int scale) const;

private:
    int m_size = 0;
    QVector<bool> m_modules;
};
