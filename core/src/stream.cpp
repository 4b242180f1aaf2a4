#include "stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "sys_socket.h"

#include <cstring>

namespace fenwor {

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A server that streams faster than one wake-up's worth is read in paced batches: once a
// download streams, each wait is a timer of kPaceWait, not the socket, and what came meanwhile
// is read in one go. Small records read one by one otherwise cost a wake-up, a recv and a send
// downstream each, and the window update of every such recv keeps the server's window open, so
// it sends each small write as a segment of its own (on loopback its transmit work then grows
// by half). The kernel's low-water mark would batch the wake-ups too, but while less than the
// mark is queued Linux acknowledges every second segment at once, which is exactly what keeps
// the server's writes small. A batch that brings less than kStreamingBytes ends the pacing, so
// a slower stream is read as it arrives again, and the tail of a burst is late by at most
// kPaceWait.
// A download is what comes after the client's last write; pacing starts only once it has
// brought kStreamingAfter, so an answer to a request (of up to that size) never waits for the
// timer, and neither do later turns on the same connection (each write starts over).
constexpr size_t kStreamingBytes = 32 * 1024;
constexpr uint64_t kStreamingAfter = 1024 * 1024;
constexpr auto kPaceWait = std::chrono::milliseconds(2);
// How long the answer to a node's close frame may take to leave before the stream ends anyway.
constexpr auto kCloseAnswerWait = std::chrono::seconds(2);

asio::awaitable<error_code> waitFor(tcp::socket &s, tcp::socket::wait_type w)
{
    if (!s.is_open())
        co_return asio::error::bad_descriptor;
    auto [ec] = co_await s.async_wait(w, kAwait);
    co_return ec;
}

} // namespace

// ---------------------------------------------------------------- TCP

TcpStream::TcpStream(tcp::socket s) : m_sock(std::move(s))
{
    error_code ec;
    m_sock.non_blocking(true, ec);
    m_sock.set_option(tcp::no_delay(true), ec);
}

asio::awaitable<error_code> TcpStream::waitReadable()
{
    return waitFor(m_sock, tcp::socket::wait_read);
}

size_t TcpStream::readNow(char *data, size_t size, error_code &ec)
{
    const size_t n = m_sock.read_some(asio::buffer(data, size), ec);
    if (n > 0)
        ec.clear();
    return n;
}

asio::awaitable<error_code> TcpStream::writeAll(const char *a, size_t an, const char *b, size_t bn)
{
    while (an + bn > 0) {
        error_code ec;
        const std::array<asio::const_buffer, 2> bufs{asio::buffer(a, an), asio::buffer(b, bn)};
        size_t n = m_sock.write_some(bufs, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            if (auto wec = co_await waitFor(m_sock, tcp::socket::wait_write))
                co_return wec;
            continue;
        }
        if (ec)
            co_return ec;
        const size_t fromA = std::min(n, an);
        a += fromA;
        an -= fromA;
        n -= fromA;
        b += n;
        bn -= n;
    }
    co_return error_code{};
}

bool TcpStream::shutdownSend()
{
    error_code ec;
    m_sock.shutdown(tcp::socket::shutdown_send, ec);
    return true;
}

void TcpStream::close()
{
    error_code ec;
    m_sock.close(ec);
}

// ---------------------------------------------------------------- TLS

namespace {

// A socket BIO that never raises SIGPIPE (a library must not, in its host process, when a peer
// goes away) and can gather several records into one send.
int bioWrite(BIO *b, const char *data, int len)
{
    BIO_clear_retry_flags(b);
    const int n = static_cast<TlsStream *>(BIO_get_data(b))->bioSend(data, static_cast<size_t>(len));
    if (n < 0 && sys::isTransient(sys::lastError()))
        BIO_set_retry_write(b);
    return n;
}

int bioRead(BIO *b, char *data, int len)
{
    BIO_clear_retry_flags(b);
    const int n = static_cast<TlsStream *>(BIO_get_data(b))->bioRecv(data, static_cast<size_t>(len));
    if (n == TlsStream::kRecvLater || (n < 0 && sys::isTransient(sys::lastError()))) {
        BIO_set_retry_read(b);
        return -1;
    }
    return n;
}

long bioCtrl(BIO *, int cmd, long, void *)
{
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO *b)
{
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD *socketMethod()
{
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "fenwor socket");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_ctrl(m, bioCtrl);
        BIO_meth_set_create(m, bioCreate);
        return m;
    }();
    return method;
}

} // namespace

TlsStream::TlsStream(tcp::socket s, SSL_CTX *ctx, BufferPool &pool)
    : m_sock(std::move(s)), m_ssl(SSL_new(ctx)), m_pool(pool), m_paceTimer(m_sock.get_executor()),
      m_out(pool), m_flushDone(m_sock.get_executor())
{
    error_code ec;
    m_sock.non_blocking(true, ec);
    m_sock.set_option(tcp::no_delay(true), ec);
    if (!m_ssl)
        return;
    BIO *bio = BIO_new(socketMethod());
    if (!bio) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
        return;
    }
    BIO_set_data(bio, this);
    SSL_set_bio(m_ssl, bio, bio);
}

TlsStream::~TlsStream()
{
    close();
    if (m_ssl)
        SSL_free(m_ssl);
}

int TlsStream::bioSend(const char *data, size_t size)
{
    if (m_gather || !m_out.empty()) {
        m_out.append(data, size);
        return static_cast<int>(size);
    }
    const long n = sys::sendSome(m_sock.native_handle(), data, size);
    return n < 0 ? -1 : static_cast<int>(n);
}

int TlsStream::bioRecv(char *data, size_t size)
{
    // OpenSSL reads a record's header and then its body, each exactly (read-ahead is off: with
    // it, OpenSSL moves the unread rest of its buffer to the front after every record, which
    // costs more than all the decryption when a read holds dozens of small records). One recv
    // of up to a chunk here feeds all those reads.
    if (m_inPos == m_inEnd) {
        // While paced, a recv that found the socket drained is the last until the next wait:
        // another one now would find only the record or two that came meanwhile.
        if (m_drained && m_paced)
            return kRecvLater;
        if (!m_in)
            m_in = m_pool.acquire();
        const long n = sys::recvSome(m_sock.native_handle(), m_in.data(), BufferPool::kCapacity);
        if (n <= 0) {
            m_drained = true;
            return static_cast<int>(n); // the caller gives the buffer back (errno stays intact)
        }
        m_drained = static_cast<size_t>(n) < BufferPool::kCapacity;
        m_inPos = 0;
        m_inEnd = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, m_inEnd - m_inPos);
    std::memcpy(data, m_in.data() + m_inPos, n);
    m_inPos += n;
    return static_cast<int>(n);
}

asio::awaitable<error_code> TlsStream::flush()
{
    if (m_flushing) {
        // The running flush sends what we queued too (it loops until nothing is left); wait
        // for its end rather than for the socket, which may never signal again.
        co_await m_flushDone.async_wait(kAwait);
        co_return m_flushError;
    }
    m_flushing = true;
    m_flushDone.expires_at(asio::steady_timer::time_point::max());
    error_code ec;
    while (!m_out.empty()) {
        sys::Piece pieces[16];
        const size_t count = m_out.front(16, [&, i = size_t(0)](const char *d, size_t n) mutable {
            pieces[i++] = {d, n};
        });
        const long n = count == 1 ? sys::sendSome(m_sock.native_handle(), pieces[0].data, pieces[0].size)
                                  : sys::sendPieces(m_sock.native_handle(), pieces, count);
        if (n >= 0) {
            m_out.consume(static_cast<size_t>(n));
            continue;
        }
        const int err = sys::lastError();
        if (sys::isTransient(err)) {
            // Others may queue more behind us meanwhile; the loop takes it along.
            if ((ec = co_await waitFor(m_sock, tcp::socket::wait_write)))
                break;
            continue;
        }
        ec = sys::toErrorCode(err);
        break;
    }
    if (ec)
        m_out.clear(); // the connection is done for
    m_flushing = false;
    m_flushError = ec;
    m_flushDone.cancel();
    co_return ec;
}

bool TlsStream::configure(const std::string &serverName, bool verify, SSL_SESSION *resume)
{
    if (!m_ssl)
        return false;
    static const unsigned char alpn[] = "\x08http/1.1";
    if (SSL_set_alpn_protos(m_ssl, alpn, sizeof(alpn) - 1) != 0)
        return false;
    unsigned char ipbuf[16];
    const bool isIp = inet_pton(AF_INET, serverName.c_str(), ipbuf) == 1 ||
                      inet_pton(AF_INET6, serverName.c_str(), ipbuf) == 1;
    if (!isIp && SSL_set_tlsext_host_name(m_ssl, serverName.c_str()) != 1)
        return false;
    if (verify) {
        X509_VERIFY_PARAM *param = SSL_get0_param(m_ssl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (isIp ? X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str()) != 1
                 : SSL_set1_host(m_ssl, serverName.c_str()) != 1)
            return false;
        SSL_set_verify(m_ssl, SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_set_verify(m_ssl, SSL_VERIFY_NONE, nullptr);
    }
    if (resume)
        SSL_set_session(m_ssl, resume);
    return true;
}

error_code TlsStream::sslError(int ret, bool &wantRead, bool &wantWrite)
{
    wantRead = wantWrite = false;
    const int e = SSL_get_error(m_ssl, ret);
    switch (e) {
    case SSL_ERROR_WANT_READ:
        wantRead = true;
        return asio::error::would_block;
    case SSL_ERROR_WANT_WRITE:
        wantWrite = true;
        return asio::error::would_block;
    case SSL_ERROR_ZERO_RETURN:
        return asio::error::eof;
    case SSL_ERROR_SYSCALL: {
        const unsigned long err = ERR_peek_error();
        ERR_clear_error();
        const int sysErr = sys::lastError();
        if (err == 0 && sysErr != 0 && !sys::isTransient(sysErr))
            return sys::toErrorCode(sysErr);
        return asio::error::eof; // the peer closed without close_notify
    }
    default: {
        const unsigned long err = ERR_get_error();
        if (ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            ERR_clear_error();
            return asio::error::eof;
        }
        char buf[256];
        ERR_error_string_n(err, buf, sizeof buf);
        m_lastError = buf;
        ERR_clear_error();
        return asio::error::connection_aborted;
    }
    }
}

asio::awaitable<error_code> TlsStream::handshake()
{
    if (!m_ssl)
        co_return asio::error::no_memory;
    for (;;) {
        if (!m_sock.is_open())
            co_return asio::error::operation_aborted;
        ERR_clear_error();
        // Each flight leaves in one send. The last one (the client's Finished) stays queued
        // and goes out together with the first request.
        m_gather = true;
        const int r = SSL_connect(m_ssl);
        m_gather = false;
        dropEmptyInput();
        if (r == 1) {
            m_handshakeDone = true;
            co_return error_code{};
        }
        bool wr = false, ww = false;
        sys::clearError();
        auto ec = sslError(r, wr, ww);
        if (ec == asio::error::would_block) {
            if (auto fec = co_await flush())
                co_return fec;
            if (auto wec = co_await waitFor(m_sock, wr ? tcp::socket::wait_read
                                                       : tcp::socket::wait_write))
                co_return wec;
            continue;
        }
        const long verify = SSL_get_verify_result(m_ssl);
        if (verify != X509_V_OK)
            m_lastError = std::string("certificate rejected: ") +
                          X509_verify_cert_error_string(verify);
        else if (m_lastError.empty())
            m_lastError = ec == asio::error::eof ? "connection closed during the TLS handshake"
                                                 : ec.message();
        co_return ec == asio::error::eof ? asio::error::connection_reset : ec;
    }
}

asio::awaitable<error_code> TlsStream::waitReadable()
{
    // What is queued (the Finished, an answer to the server) must leave before we wait for
    // the server; a writer that is flushing already takes it along.
    if (!m_out.empty() && !m_flushing)
        if (auto ec = co_await flush())
            co_return ec;
    // Data already received, or an end already read (a close_notify that came with the last
    // data: the socket may never signal again). Not the start of a record OpenSSL holds (its
    // rest has to come from the socket: returning here would spin until it does).
    if (m_ssl && m_sock.is_open() &&
        (m_inPos < m_inEnd || SSL_pending(m_ssl) > 0 ||
         (SSL_get_shutdown(m_ssl) & SSL_RECEIVED_SHUTDOWN)))
        co_return error_code{};
    // A stream counts as streaming from a wake-up that brought kStreamingBytes (once
    // kStreamingAfter has come since the client wrote) until a paced batch brings less.
    if (m_paced && m_sinceWait < kStreamingBytes) {
        m_streaming = false;
        releaseIdleBuffers(); // kept for the next batch while paced; now the stream may idle
    } else if (m_sinceWait >= kStreamingBytes && m_sinceWrite >= kStreamingAfter) {
        m_streaming = true;
    }
    m_paced = m_streaming && sys::kPacedReads && !m_readWantsWrite;
    m_sinceWait = 0;
    m_drained = false;
    // A wait for the socket also reports bytes that came while nobody waited (Boost.Asio
    // re-arms the descriptor for each wait), such as those a skipped recv left.
    if (!m_paced)
        co_return co_await waitFor(m_sock, m_readWantsWrite ? tcp::socket::wait_write
                                                            : tcp::socket::wait_read);
    ++m_pacedWaits;
    m_paceTimer.expires_after(kPaceWait);
    co_await m_paceTimer.async_wait(kAwait); // cut short by a write of the client, or close
    co_return m_sock.is_open() ? error_code{} : asio::error::operation_aborted;
}

size_t TlsStream::readNow(char *data, size_t size, error_code &ec)
{
    ec.clear();
    if (!m_sock.is_open()) {
        ec = asio::error::bad_descriptor;
        return 0;
    }
    size_t total = 0;
    // A successful read leaves the error queue as it was, so clearing it once is enough.
    ERR_clear_error();
    // OpenSSL keeps its record buffer while records follow one another (freeing it after each
    // record would cost an allocation per record); it goes back once the socket runs dry.
    SSL_clear_mode(m_ssl, SSL_MODE_RELEASE_BUFFERS);
    // Several records per call, so the next hop sees large writes.
    while (total < size) {
        size_t n = 0;
        sys::clearError();
        const int r = SSL_read_ex(m_ssl, data + total, size - total, &n);
        if (r == 1) {
            total += n;
            m_readWantsWrite = false;
            continue;
        }
        bool wr = false, ww = false;
        auto e = sslError(r, wr, ww);
        m_readWantsWrite = ww;
        // While streaming, the buffers are about to be used again.
        if (e == asio::error::would_block && !m_streaming)
            releaseIdleBuffers();
        if (total > 0) {
            // Report what we have; an end or error shows up again on the next call.
            if (e != asio::error::would_block)
                m_readWantsWrite = false;
            break;
        }
        ec = e;
        break;
    }
    SSL_set_mode(m_ssl, SSL_MODE_RELEASE_BUFFERS);
    m_sinceWait += total;
    m_sinceWrite += total;
    return total;
}

void TlsStream::dropEmptyInput()
{
    if (m_inPos < m_inEnd)
        return;
    m_in.reset();
    m_inPos = m_inEnd = 0;
}

void TlsStream::releaseIdleBuffers()
{
    if (m_inPos < m_inEnd)
        return;
    dropEmptyInput();
    // Only between records ("RH": waiting for a header, none of it read) and with no
    // plaintext left over; SSL_free_buffers itself refuses while anything else is pending.
    if (SSL_pending(m_ssl) == 0 && std::strcmp(SSL_rstate_string(m_ssl), "RH") == 0)
        SSL_free_buffers(m_ssl);
}

asio::awaitable<error_code> TlsStream::writeOne(const char *data, size_t size)
{
    // All records of one write are gathered and leave in one send (full 16 KiB records, one
    // system call instead of one per record).
    while (size > 0) {
        if (!m_sock.is_open())
            co_return asio::error::bad_descriptor;
        size_t n = 0;
        ERR_clear_error();
        sys::clearError();
        m_gather = true;
        const int r = SSL_write_ex(m_ssl, data, size, &n);
        m_gather = false;
        if (r == 1) {
            data += n;
            size -= n;
            continue;
        }
        bool wr = false, ww = false;
        auto ec = sslError(r, wr, ww);
        if (ec != asio::error::would_block)
            co_return ec == asio::error::eof ? asio::error::broken_pipe : ec;
        if (auto fec = co_await flush())
            co_return fec;
        if (auto wec = co_await waitFor(m_sock, wr ? tcp::socket::wait_read
                                                   : tcp::socket::wait_write))
            co_return wec;
    }
    co_return co_await flush();
}

void TlsStream::noteWrite()
{
    // The client spoke: what comes next is an answer, read as it arrives. A paced wait under
    // way ends too.
    m_sinceWrite = 0;
    m_streaming = false;
    m_paceTimer.cancel();
}

asio::awaitable<error_code> TlsStream::writeAll(const char *a, size_t an, const char *b, size_t bn)
{
    noteWrite();
    if (bn == 0)
        co_return co_await writeOne(a, an);
    if (an == 0)
        co_return co_await writeOne(b, bn);
    if (an + bn <= BufferPool::kCapacity) {
        // One SSL_write, so both pieces share the first record.
        auto lease = m_pool.acquire();
        std::memcpy(lease.data(), a, an);
        std::memcpy(lease.data() + an, b, bn);
        co_return co_await writeOne(lease.data(), an + bn);
    }
    std::string joined;
    joined.reserve(an + bn);
    joined.append(a, an).append(b, bn);
    co_return co_await writeOne(joined.data(), joined.size());
}

void TlsStream::close()
{
    m_paceTimer.cancel();
    if (!m_sock.is_open())
        return;
    if (m_ssl && m_handshakeDone) {
        // Best effort close_notify, with whatever is still queued; the socket is
        // non-blocking, so this never waits.
        ERR_clear_error();
        m_gather = true;
        SSL_shutdown(m_ssl);
        m_gather = false;
        ERR_clear_error();
        sys::Piece pieces[16];
        const size_t count = m_out.front(16, [&, i = size_t(0)](const char *d, size_t n) mutable {
            pieces[i++] = {d, n};
        });
        if (count > 0)
            (void)sys::sendPieces(m_sock.native_handle(), pieces, count);
        m_out.clear();
    }
    m_inPos = m_inEnd = 0;
    dropEmptyInput();
    error_code ec;
    m_sock.close(ec);
}

// ---------------------------------------------------------------- WebSocket

namespace {

bool iContains(std::string_view hay, std::string_view needle)
{
    if (needle.size() > hay.size())
        return false;
    for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        size_t j = 0;
        for (; j < needle.size(); ++j)
            if (std::tolower(static_cast<unsigned char>(hay[i + j])) !=
                std::tolower(static_cast<unsigned char>(needle[j])))
                break;
        if (j == needle.size())
            return true;
    }
    return false;
}

} // namespace

WsStream::WsStream(std::unique_ptr<TlsStream> tls, BufferPool &pool)
    : m_tls(std::move(tls)), m_pool(pool), m_writeDone(m_tls->socket().get_executor()),
      m_closeWait(m_tls->socket().get_executor())
{
}

asio::awaitable<error_code> WsStream::handshake(const std::string &host, const std::string &path)
{
    const std::string key = wsNewKey();
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                            "\r\nUser-Agent: Mozilla/5.0\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Key: " +
                            key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (auto ec = co_await m_tls->writeAll(req.data(), req.size(), nullptr, 0))
        co_return ec;

    std::string answer;
    char buf[4096];
    size_t headerEnd = std::string::npos;
    while (headerEnd == std::string::npos) {
        if (answer.size() > 16384) {
            m_lastError = "WebSocket upgrade answer too long";
            co_return asio::error::message_size;
        }
        error_code ec;
        const size_t n = m_tls->readNow(buf, sizeof buf, ec);
        if (n == 0) {
            if (ec != asio::error::would_block) {
                m_lastError = "connection closed during the WebSocket upgrade";
                co_return ec == asio::error::eof ? asio::error::connection_reset : ec;
            }
            if (auto wec = co_await m_tls->waitReadable())
                co_return wec;
            continue;
        }
        answer.append(buf, n);
        headerEnd = answer.find("\r\n\r\n");
    }
    m_leftover = answer.substr(headerEnd + 4);
    answer.resize(headerEnd + 2);

    const auto lineEnd = answer.find("\r\n");
    const std::string status = answer.substr(0, lineEnd);
    if (status.size() < 12 || !status.starts_with("HTTP/1.1 101")) {
        m_lastError = "WebSocket upgrade refused: " + status.substr(0, 64);
        co_return asio::error::connection_refused;
    }
    bool upgrade = false, accepted = false;
    const std::string expected = wsAcceptFor(key);
    size_t pos = lineEnd + 2;
    while (pos < answer.size()) {
        const auto e = answer.find("\r\n", pos);
        const std::string_view line(answer.data() + pos, e - pos);
        pos = e + 2;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const auto name = line.substr(0, colon);
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        if (name.size() == 7 && iContains(name, "upgrade"))
            upgrade = iContains(value, "websocket");
        else if (name.size() == 20 && iContains(name, "sec-websocket-accept"))
            accepted = value == expected;
    }
    if (!upgrade || !accepted) {
        m_lastError = "WebSocket upgrade answer is not valid";
        co_return asio::error::connection_refused;
    }
    co_return error_code{};
}

asio::awaitable<void> WsStream::lockWrite()
{
    while (m_writing) {
        m_writeDone.expires_at(asio::steady_timer::time_point::max());
        co_await m_writeDone.async_wait(kAwait);
        if (!m_tls->socket().is_open())
            break;
    }
    m_writing = true;
}

void WsStream::unlockWrite()
{
    m_writing = false;
    m_writeDone.cancel();
}

asio::awaitable<error_code> WsStream::flushControl()
{
    if (m_control.empty() || m_writing)
        co_return error_code{};
    m_writing = true;
    std::string out;
    out.swap(m_control);
    auto ec = co_await m_tls->writeAll(out.data(), out.size(), nullptr, 0);
    unlockWrite();
    co_return ec;
}

asio::awaitable<error_code> WsStream::waitReadable()
{
    if (m_decoder.closed()) {
        // The node has ended the stream: once our close answer is out, readNow reports the end.
        // Nothing more is read, so the node's TCP close is not waited for, and a node that
        // stops reading holds the answer up at most kCloseAnswerWait.
        if (!m_control.empty() && !m_writing) {
            using namespace asio::experimental::awaitable_operators;
            m_closeWait.expires_after(kCloseAnswerWait);
            auto done = co_await (flushControl() || m_closeWait.async_wait(kAwait));
            if (done.index() == 0 && std::get<0>(done))
                co_return std::get<0>(done);
            m_control.clear(); // not sent in time: the end comes without it
        }
        co_return error_code{};
    }
    if (!m_control.empty())
        if (auto ec = co_await flushControl())
            co_return ec;
    if (!m_leftover.empty())
        co_return error_code{};
    co_return co_await m_tls->waitReadable();
}

size_t WsStream::readNow(char *data, size_t size, error_code &ec)
{
    ec.clear();
    for (;;) {
        if (m_decoder.closed()) {
            // The answer to the close goes out first (the caller's wait sends it).
            if (!m_control.empty() && !m_writing)
                ec = asio::error::would_block;
            else
                ec = asio::error::eof;
            return 0;
        }
        size_t n = 0;
        if (!m_leftover.empty()) {
            n = std::min(size, m_leftover.size());
            std::memcpy(data, m_leftover.data(), n);
            m_leftover.erase(0, n);
        } else {
            n = m_tls->readNow(data, size, ec);
            if (n == 0)
                return 0;
        }
        const size_t payload = m_decoder.feed(data, n, m_control, ec);
        if (ec) {
            m_lastError = "malformed WebSocket frame";
            return 0;
        }
        if (payload > 0)
            return payload;
        // Only headers or control frames so far: the caller's wait flushes any answer.
        if (!m_control.empty() && !m_writing) {
            ec = asio::error::would_block;
            return 0;
        }
    }
}

asio::awaitable<error_code> WsStream::writeAll(const char *a, size_t an, const char *b, size_t bn)
{
    co_await lockWrite();
    auto lease = m_pool.acquire();
    constexpr size_t kMaxPayload = BufferPool::kCapacity - 14;
    error_code ec;
    while (!ec && an + bn > 0) {
        const size_t len = std::min(an + bn, kMaxPayload);
        unsigned char mask[4];
        RAND_bytes(mask, 4);
        auto *out = reinterpret_cast<unsigned char *>(lease.data());
        size_t h = wsFrameHeader(out, kWsOpBinary, len, mask);
        const size_t fromA = std::min(an, len);
        wsMask(lease.data() + h, a, fromA, mask, 0);
        wsMask(lease.data() + h + fromA, b, len - fromA, mask, fromA);
        a += fromA;
        an -= fromA;
        b += len - fromA;
        bn -= len - fromA;
        ec = co_await m_tls->writeAll(lease.data(), h + len, nullptr, 0);
    }
    lease.reset();
    m_writing = false;
    if (!ec && !m_control.empty())
        ec = co_await flushControl();
    unlockWrite();
    co_return ec;
}

// ---------------------------------------------------------------- trojan

TrojanStream::TrojanStream(std::unique_ptr<Stream> inner, std::string header, BufferPool &)
    : m_inner(std::move(inner)), m_header(std::move(header)),
      m_headerTimer(m_inner->socket().get_executor())
{
}

asio::awaitable<error_code> TrojanStream::waitReadable()
{
    if (!m_headerSent) {
        // Nothing comes back before the request; give the client a moment to speak first.
        m_headerTimer.expires_after(std::chrono::milliseconds(50));
        co_await m_headerTimer.async_wait(kAwait);
        if (!m_inner->socket().is_open())
            co_return asio::error::operation_aborted;
        if (!m_headerSent) {
            m_headerSent = true;
            m_headerWriting = true;
            auto ec = co_await m_inner->writeAll(m_header.data(), m_header.size(), nullptr, 0);
            m_headerWriting = false;
            m_headerTimer.cancel(); // lets a writer that queued up behind the header go on
            if (ec)
                co_return ec;
        }
    }
    co_return co_await m_inner->waitReadable();
}

asio::awaitable<error_code> TrojanStream::writeAll(const char *a, size_t an, const char *b, size_t bn)
{
    while (m_headerWriting && m_inner->socket().is_open()) {
        m_headerTimer.expires_at(asio::steady_timer::time_point::max());
        co_await m_headerTimer.async_wait(kAwait);
    }
    if (m_headerSent)
        co_return co_await m_inner->writeAll(a, an, b, bn);
    m_headerSent = true;
    m_headerTimer.cancel();
    if (bn == 0)
        co_return co_await m_inner->writeAll(m_header.data(), m_header.size(), a, an);
    std::string first = m_header;
    first.append(a, an);
    co_return co_await m_inner->writeAll(first.data(), first.size(), b, bn);
}

} // namespace fenwor
