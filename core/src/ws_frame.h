// RFC 6455 framing for the client side: masked frames out, any data frames in.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace fenwor {

inline constexpr unsigned kWsOpBinary = 0x2;

// Incremental frame reader. Kept apart from the I/O so it can be tested and fuzzed alone.
class WsDecoder {
public:
    // Turns `n` raw bytes at `data` into payload bytes compacted at the front of `data`;
    // returns their count. Control frames are handled: pings queue a pong into `control`,
    // a close sets closed() and queues the close answer. A protocol violation sets ec.
    size_t feed(char *data, size_t n, std::string &control, boost::system::error_code &ec);
    bool closed() const { return m_closed; }
    // Part of a frame has come and the rest has not.
    bool midFrame() const { return m_hdrLen > 0 || m_inPayload; }

private:
    unsigned char m_hdr[14];
    size_t m_hdrLen = 0;
    uint64_t m_left = 0;
    bool m_inPayload = false;
    unsigned m_opcode = 0;
    bool m_masked = false;
    unsigned char m_mask[4] = {};
    size_t m_maskPos = 0;
    std::string m_ctrl;
    bool m_closed = false;
};

// Builds one masked client frame header into out (at most 14 bytes); returns its length.
size_t wsFrameHeader(unsigned char *out, unsigned opcode, uint64_t length, const unsigned char mask[4]);
// dst = src XOR mask, starting at byte `phase` of the mask; dst may equal src.
void wsMask(char *dst, const char *src, size_t n, const unsigned char mask[4], size_t phase);
// A fresh random Sec-WebSocket-Key, and the Sec-WebSocket-Accept a server must answer to a key.
std::string wsNewKey();
std::string wsAcceptFor(const std::string &key);

} // namespace fenwor
