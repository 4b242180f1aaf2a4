// The WebSocket frame reader and writer helpers.
#include "stream.h"

#include <gtest/gtest.h>

#include <random>

using namespace fenwor;

namespace {

std::string serverFrame(unsigned opcode, const std::string &payload, bool fin = true)
{
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | opcode);
    if (payload.size() < 126) {
        f += static_cast<char>(payload.size());
    } else if (payload.size() <= 0xffff) {
        f += static_cast<char>(126);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xff);
    } else {
        f += static_cast<char>(127);
        for (int s = 56; s >= 0; s -= 8)
            f += static_cast<char>((uint64_t(payload.size()) >> s) & 0xff);
    }
    return f + payload;
}

std::string clientFrame(const std::string &payload, const unsigned char mask[4])
{
    unsigned char hdr[14];
    const size_t h = wsFrameHeader(hdr, 0x2, payload.size(), mask);
    std::string f(reinterpret_cast<char *>(hdr), h);
    std::string body(payload.size(), '\0');
    wsMask(body.data(), payload.data(), payload.size(), mask, 0);
    return f + body;
}

// Feeds `wire` in pieces of the given sizes; returns payload bytes, control output and error.
struct Fed {
    std::string payload, control;
    boost::system::error_code ec;
    bool closed = false;
};
Fed feedInPieces(const std::string &wire, std::mt19937 &rng, size_t maxPiece)
{
    WsStream::Decoder d;
    Fed out;
    size_t pos = 0;
    while (pos < wire.size() && !out.ec) {
        const size_t n = std::min(wire.size() - pos, 1 + rng() % maxPiece);
        std::string piece = wire.substr(pos, n);
        pos += n;
        const size_t got = d.feed(piece.data(), piece.size(), out.control, out.ec);
        out.payload.append(piece.data(), got);
    }
    out.closed = d.closed();
    return out;
}

} // namespace

TEST(WebSocket, AcceptKeyFollowsTheRfcExample)
{
    EXPECT_EQ(wsAcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocket, DataFramesOfAnyOpcodeAndSizeReadAsOneStream)
{
    std::mt19937 rng(7);
    std::string expected, wire;
    for (size_t len : {0, 1, 125, 126, 127, 1000, 65535, 65536, 70000}) {
        std::string p(len, '\0');
        for (auto &c : p)
            c = static_cast<char>(rng());
        expected += p;
        // Text, binary and a fragmented message with a continuation.
        const unsigned op = len % 3 == 0 ? 0x1 : 0x2;
        if (len > 2) {
            wire += serverFrame(op, p.substr(0, len / 2), false);
            wire += serverFrame(0x0, p.substr(len / 2));
        } else {
            wire += serverFrame(op, p);
        }
    }
    for (size_t maxPiece : {1, 3, 17, 4096, 1 << 20}) {
        const auto fed = feedInPieces(wire, rng, maxPiece);
        ASSERT_FALSE(fed.ec) << maxPiece;
        EXPECT_EQ(fed.payload, expected) << maxPiece;
        EXPECT_TRUE(fed.control.empty());
    }
}

TEST(WebSocket, MaskedFramesRoundTripThroughTheDecoder)
{
    std::mt19937 rng(8);
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    std::string payload(100000, '\0');
    for (auto &c : payload)
        c = static_cast<char>(rng());
    const std::string wire = clientFrame(payload, mask) + clientFrame("tail", mask);
    const auto fed = feedInPieces(wire, rng, 999);
    ASSERT_FALSE(fed.ec);
    EXPECT_EQ(fed.payload, payload + "tail");
}

TEST(WebSocket, PingIsAnsweredAndCloseEndsTheStream)
{
    std::mt19937 rng(9);
    const std::string wire = serverFrame(0x2, "abc") + serverFrame(0x9, "hi") +
                             serverFrame(0xA, "ignored") + serverFrame(0x2, "def") +
                             serverFrame(0x8, std::string("\x03\xe8", 2) + "bye") +
                             serverFrame(0x2, "after close");
    for (size_t maxPiece : {1, 5, 1000}) {
        const auto fed = feedInPieces(wire, rng, maxPiece);
        ASSERT_FALSE(fed.ec);
        EXPECT_EQ(fed.payload, "abcdef");
        EXPECT_TRUE(fed.closed);
        // A masked pong with "hi", then a masked close with the status code only.
        ASSERT_GE(fed.control.size(), 8u + 8u);
        EXPECT_EQ(static_cast<unsigned char>(fed.control[0]), 0x8A);
        EXPECT_EQ(static_cast<unsigned char>(fed.control[1]), 0x80 | 2);
        WsStream::Decoder d;
        std::string ctl = fed.control, more;
        boost::system::error_code ec;
        d.feed(ctl.data(), ctl.size(), more, ec);
        EXPECT_FALSE(ec);
        EXPECT_TRUE(d.closed());
        // Our own pong needs no answer; our close is answered with its status code.
        EXPECT_EQ(more.size(), 2u + 4u + 2u);
    }
}

TEST(WebSocket, ProtocolViolationsAreErrors)
{
    std::mt19937 rng(10);
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"reserved bit", std::string("\xC2\x01x", 3)},
        {"unknown opcode", std::string("\x83\x01x", 3)},
        {"fragmented ping", std::string("\x09\x01x", 3)},
        {"oversized ping", std::string("\x89\x7e\x00\x80", 4) + std::string(128, 'p')},
        {"length with the top bit", std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10)},
    };
    for (const auto &[name, wire] : cases) {
        const auto fed = feedInPieces(wire, rng, 2);
        EXPECT_TRUE(fed.ec) << name;
    }
}
