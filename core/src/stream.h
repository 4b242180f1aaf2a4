// Byte streams the relay moves data between: plain TCP, TLS, WebSocket over TLS and the
// trojan framing on top of either. All run on one thread per instance.
#pragma once

#include "buffer_pool.h"
#include "ws_frame.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>

namespace fenwor {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

class Stream {
public:
    virtual ~Stream() = default;
    // Completes when readNow() is likely to return data, end of stream or an error.
    virtual asio::awaitable<error_code> waitReadable() = 0;
    // Never blocks. Returns the bytes read, or 0 with ec set: would_block (wait again),
    // eof (orderly end) or another error.
    virtual size_t readNow(char *data, size_t size, error_code &ec) = 0;
    // Writes all of a, then all of b (b may be empty), as one unit where the carrier allows.
    virtual asio::awaitable<error_code> writeAll(const char *a, size_t an, const char *b = nullptr,
                                                 size_t bn = 0) = 0;
    // Passes an end of stream on. Returns false when the carrier cannot express a half-close.
    virtual bool shutdownSend() = 0;
    // Closes at once; pending waits complete with an error; further calls fail harmlessly.
    virtual void close() = 0;
    virtual tcp::socket &socket() = 0;
    // Bytes have come that readNow could not yet turn into data (part of a record or frame).
    virtual bool holdsPartialInput() const { return false; }
};

class TcpStream final : public Stream {
public:
    explicit TcpStream(tcp::socket s);
    asio::awaitable<error_code> waitReadable() override;
    size_t readNow(char *data, size_t size, error_code &ec) override;
    asio::awaitable<error_code> writeAll(const char *a, size_t an, const char *b,
                                         size_t bn) override;
    bool shutdownSend() override;
    void close() override;
    tcp::socket &socket() override { return m_sock; }

private:
    tcp::socket m_sock;
};

// TLS client driven straight on the non-blocking socket: no copy through a BIO pair, and
// OpenSSL gives its record buffers back while the connection is idle.
class TlsStream final : public Stream {
public:
    TlsStream(tcp::socket s, SSL_CTX *ctx, BufferPool &pool);
    ~TlsStream() override;
    // Sets SNI, name verification (unless insecure) and ALPN http/1.1.
    bool configure(const std::string &serverName, bool verify, SSL_SESSION *resume);
    asio::awaitable<error_code> handshake();
    // Why the handshake failed, for the log (certificate problem or TLS alert).
    const std::string &lastError() const { return m_lastError; }
    SSL *ssl() const { return m_ssl; }
    bool holdsPartialInput() const override
    {
        return m_inPos < m_inEnd || (m_ssl && SSL_has_pending(m_ssl));
    }
    // Sends what is queued now (the handshake's last flight waits for the first request).
    asio::awaitable<error_code> sendQueued() { return flush(); }

    asio::awaitable<error_code> waitReadable() override;
    size_t readNow(char *data, size_t size, error_code &ec) override;
    asio::awaitable<error_code> writeAll(const char *a, size_t an, const char *b,
                                         size_t bn) override;
    bool shutdownSend() override { return false; }
    void close() override;
    tcp::socket &socket() override { return m_sock; }

    // The socket BIO's write side: sends at once, or queues while records are being gathered
    // (or while earlier ones still wait) so they leave in one send.
    int bioSend(const char *data, size_t size);
    // The socket BIO's read side: serves OpenSSL's header and body reads from one large recv.
    // Returns -1 with the system error set when the socket has nothing (or failed), 0 at its end.
    // kRecvLater: no recv now, while paced (see waitReadable).
    int bioRecv(char *data, size_t size);
    static constexpr int kRecvLater = -2;
    // Waits that were paced (a timer, not the socket), for tests.
    unsigned pacedWaits() const { return m_pacedWaits; }
    // Whether the receive buffer is held (it goes back while the connection idles), for tests.
    bool holdsReceiveBuffer() const { return static_cast<bool>(m_in); }

private:
    asio::awaitable<error_code> writeOne(const char *data, size_t size);
    // Sends what is queued, waiting for room as needed.
    asio::awaitable<error_code> flush();
    error_code sslError(int ret, bool &wantRead, bool &wantWrite);
    // Gives back the receive buffer and OpenSSL's record buffers once nothing is left in them.
    void releaseIdleBuffers();
    void dropEmptyInput();
    void noteWrite();

    tcp::socket m_sock;
    SSL *m_ssl = nullptr;
    BufferPool &m_pool;
    bool m_readWantsWrite = false;
    bool m_handshakeDone = false;
    // Bytes received but not yet taken by OpenSSL; held only while data flows.
    BufferPool::Lease m_in;
    size_t m_inPos = 0;
    size_t m_inEnd = 0;
    // Pacing while a download streams: plaintext read since the last wait, and the timer a
    // paced wait waits for.
    size_t m_sinceWait = 0;
    bool m_streaming = false;
    bool m_paced = false;      // the last wait was paced
    unsigned m_pacedWaits = 0;
    uint64_t m_sinceWrite = 0; // plaintext read since the client last wrote
    bool m_drained = false;    // a recv since the last wait found the socket empty
    asio::steady_timer m_paceTimer;
    bool m_gather = false;   // records written now are queued, not sent
    bool m_flushing = false; // a flush is under way (it also takes whatever is queued later)
    ChunkQueue m_out;        // records not sent yet, in order
    asio::steady_timer m_flushDone; // cancelled when a flush ends: wakes who waited for it
    error_code m_flushError;        // how the last flush ended
    std::string m_lastError;
};

// RFC 6455 client over a TLS stream: masked frames out; frames of any data opcode in, read
// as one byte stream; pings answered; a close frame ends the stream.
class WsStream final : public Stream {
public:
    WsStream(std::unique_ptr<TlsStream> tls, BufferPool &pool);
    asio::awaitable<error_code> handshake(const std::string &host, const std::string &path);
    const std::string &lastError() const { return m_lastError; }

    asio::awaitable<error_code> waitReadable() override;
    size_t readNow(char *data, size_t size, error_code &ec) override;
    asio::awaitable<error_code> writeAll(const char *a, size_t an, const char *b,
                                         size_t bn) override;
    bool shutdownSend() override { return false; }
    void close() override { m_tls->close(); }
    tcp::socket &socket() override { return m_tls->socket(); }
    bool holdsPartialInput() const override
    {
        return !m_leftover.empty() || m_decoder.midFrame() || m_tls->holdsPartialInput();
    }

private:
    asio::awaitable<void> lockWrite();
    void unlockWrite();
    asio::awaitable<error_code> flushControl();

    std::unique_ptr<TlsStream> m_tls;
    BufferPool &m_pool;
    std::string m_leftover; // frame bytes that came with the upgrade answer
    std::string m_control;  // control frames waiting to go out (pong, close)
    bool m_writing = false;
    asio::steady_timer m_writeDone;
    asio::steady_timer m_closeWait; // bounds sending the answer to the node's close
    std::string m_lastError;

public:
    using Decoder = WsDecoder;

private:
    Decoder m_decoder;
};


// The trojan request header goes out in the same write as the first client bytes; if the
// client stays silent for a short while it goes out alone.
class TrojanStream final : public Stream {
public:
    TrojanStream(std::unique_ptr<Stream> inner, std::string header, BufferPool &pool);
    asio::awaitable<error_code> waitReadable() override;
    size_t readNow(char *data, size_t size, error_code &ec) override
    {
        return m_inner->readNow(data, size, ec);
    }
    asio::awaitable<error_code> writeAll(const char *a, size_t an, const char *b,
                                         size_t bn) override;
    bool shutdownSend() override { return m_inner->shutdownSend(); }
    void close() override
    {
        m_inner->close();
        m_headerTimer.cancel();
    }
    tcp::socket &socket() override { return m_inner->socket(); }

private:
    std::unique_ptr<Stream> m_inner;
    std::string m_header;
    bool m_headerSent = false;
    bool m_headerWriting = false;
    asio::steady_timer m_headerTimer;
};

} // namespace fenwor
