/*
 * Builds and reads WebSocket frames without doing any I/O. For sending, the caller makes a header
 * with wsFrameHeader() and masks the payload with wsMask() and the same four mask bytes. For
 * receiving, WsDecoder::feed() takes raw bytes in pieces of any size and keeps its place in the
 * frame between calls. It leaves the payload in the caller's buffer and puts answers to pings and
 * closes in a separate string, which the caller has to send.
 */
#include "ws_frame.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace fenwor {

namespace {

constexpr unsigned kOpCont = 0x0, kOpText = 0x1, kOpBinary = kWsOpBinary, kOpClose = 0x8, kOpPing = 0x9,
                   kOpPong = 0xA;

std::string base64(const unsigned char *data, size_t n)
{
    // Every started group of 3 bytes gives 4 characters, so 16 bytes make 24. EVP_EncodeBlock also
    // writes a final zero byte, which falls on the string's own terminator.
    std::string out(4 * ((n + 2) / 3), '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data,
                                    static_cast<int>(n));
    out.resize(static_cast<size_t>(len));
    return out;
}

void appendControlFrame(std::string &out, unsigned opcode, const std::string &payload)
{
    unsigned char mask[4];
    RAND_bytes(mask, 4);
    unsigned char hdr[14];
    const size_t h = wsFrameHeader(hdr, opcode, payload.size(), mask);
    out.append(reinterpret_cast<char *>(hdr), h);
    const size_t at = out.size();
    out.resize(at + payload.size());
    wsMask(out.data() + at, payload.data(), payload.size(), mask, 0);
}

} // namespace

std::string wsNewKey()
{
    unsigned char raw[16];
    RAND_bytes(raw, sizeof raw);
    return base64(raw, sizeof raw);
}

std::string wsAcceptFor(const std::string &key)
{
    // RFC 6455 fixes both this text and SHA-1. The 20-byte digest gives 28 characters, to be
    // compared with the server's header.
    const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
    return base64(md, len);
}

size_t wsFrameHeader(unsigned char *out, unsigned opcode, uint64_t length,
                     const unsigned char mask[4])
{
    size_t i = 0;
    out[i++] = static_cast<unsigned char>(0x80 | opcode);
    // Lengths below 126 fit in the second byte; 126 and 127 announce a 2 or 8 byte length, high
    // byte first. A 300-byte payload gives FE 01 2C after the first byte, so the header is 8 bytes
    // with its mask.
    if (length < 126) {
        out[i++] = static_cast<unsigned char>(0x80 | length);
    } else if (length <= 0xffff) {
        out[i++] = 0x80 | 126;
        out[i++] = static_cast<unsigned char>(length >> 8);
        out[i++] = static_cast<unsigned char>(length);
    } else {
        out[i++] = 0x80 | 127;
        for (int s = 56; s >= 0; s -= 8)
            out[i++] = static_cast<unsigned char>(length >> s);
    }
    std::memcpy(out + i, mask, 4);
    return i + 4;
}

void wsMask(char *dst, const char *src, size_t n, const unsigned char mask[4], size_t phase)
{
    // The mask is rotated to the phase and repeated to 8 bytes: phase 3 gives mask bytes 3, 0, 1,
    // 2, 3, 0, 1, 2. Since 8 is a multiple of 4, the same word fits every step. Each block is
    // loaded before it is stored, so dst may also overlap src from below, as feed() needs.
    unsigned char m[8];
    for (size_t k = 0; k < 8; ++k)
        m[k] = mask[(phase + k) & 3];
    uint64_t m64;
    std::memcpy(&m64, m, 8);
    size_t i = 0;
    // Four words per step: the compiler keeps them in vector registers.
    for (; i + 32 <= n; i += 32) {
        uint64_t v[4];
        std::memcpy(v, src + i, 32);
        for (auto &w : v)
            w ^= m64;
        std::memcpy(dst + i, v, 32);
    }
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, src + i, 8);
        v ^= m64;
        std::memcpy(dst + i, &v, 8);
    }
    for (; i < n; ++i)
        dst[i] = static_cast<char>(src[i] ^ m[i & 7]);
}

size_t WsDecoder::feed(char *data, size_t n, std::string &control, boost::system::error_code &ec)
{
    size_t in = 0, out = 0;
    while (in < n) {
        if (m_closed) {
            in = n; // nothing counts after a close frame
            break;
        }
        if (!m_inPayload) {
            // Gather the header: 2 bytes, then the extended length and the mask if any.
            m_hdr[m_hdrLen++] = static_cast<unsigned char>(data[in++]);
            if (m_hdrLen < 2)
                continue;
            const unsigned len7 = m_hdr[1] & 0x7f;
            const bool masked = (m_hdr[1] & 0x80) != 0;
            // The header can be split between calls, so it is gathered one byte at a time until
            // its full size is known and present. A masked frame with a 2-byte length needs 2 + 2
            // + 4 = 8.
            const size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
            if (m_hdrLen < need)
                continue;
            const unsigned op = m_hdr[0] & 0x0f;
            const bool fin = (m_hdr[0] & 0x80) != 0;
            if (m_hdr[0] & 0x70) {
                ec = boost::system::errc::make_error_code(boost::system::errc::protocol_error); // no extension was negotiated
                return out;
            }
            uint64_t len = len7;
            size_t p = 2;
            if (len7 == 126) {
                len = (uint64_t(m_hdr[2]) << 8) | m_hdr[3];
                p = 4;
            } else if (len7 == 127) {
                len = 0;
                for (int k = 0; k < 8; ++k)
                    len = (len << 8) | m_hdr[2 + k];
                p = 10;
                if (len >> 63) {
                    ec = boost::system::errc::make_error_code(boost::system::errc::protocol_error);
                    return out;
                }
            }
            // Control frames may not be fragmented or exceed 125 bytes, which also keeps m_ctrl
            // small.
            if (op >= 8 && (!fin || len > 125)) {
                ec = boost::system::errc::make_error_code(boost::system::errc::protocol_error);
                return out;
            }
            if (op != kOpCont && op != kOpText && op != kOpBinary && op != kOpClose &&
                op != kOpPing && op != kOpPong) {
                ec = boost::system::errc::make_error_code(boost::system::errc::protocol_error);
                return out;
            }
            m_masked = masked;
            if (masked)
                std::memcpy(m_mask, m_hdr + p, 4);
            m_maskPos = 0;
            m_opcode = op;
            m_left = len;
            m_hdrLen = 0;
            m_inPayload = true;
            m_ctrl.clear();
        }
        // Payload bytes of the current frame.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(m_left, n - in));
        // Control payload is collected apart, as it can come in pieces and must not mix with the
        // data. Data bytes are moved down over the removed headers; `out` never passes `in`, so no
        // unread byte is overwritten.
        if (m_opcode >= 8) {
            const size_t at = m_ctrl.size();
            m_ctrl.append(data + in, take);
            if (m_masked)
                wsMask(m_ctrl.data() + at, m_ctrl.data() + at, take, m_mask, m_maskPos);
        } else {
            if (m_masked)
                wsMask(data + out, data + in, take, m_mask, m_maskPos);
            else if (out != in)
                std::memmove(data + out, data + in, take);
            out += take;
        }
        m_maskPos = (m_maskPos + take) & 3;
        in += take;
        m_left -= take;
        if (m_left == 0) {
            m_inPayload = false;
            if (m_opcode == kOpPing) {
                appendControlFrame(control, kOpPong, m_ctrl);
            } else if (m_opcode == kOpClose) {
                m_closed = true;
                // Echo the status code only, as the close handshake asks.
                appendControlFrame(control, kOpClose, m_ctrl.substr(0, std::min<size_t>(2, m_ctrl.size())));
            }
        }
    }
    return out;
}

} // namespace fenwor
