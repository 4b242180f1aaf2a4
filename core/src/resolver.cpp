/*
 * Resolves host names with the system's blocking getaddrinfo on detached threads and hands the
 * answers to waiting coroutines. A call is served from the cache if possible, else it joins the
 * lookup already running for that name or starts one. The thread posts its answer to the executor,
 * where finish caches it and cancels the timers the callers wait on. The cache and the pending
 * table have no lock, so resolve and finish must not run at the same time.
 */
#include "engine.h"

#include <boost/asio/as_tuple.hpp>
// getaddrinfo and its types, from the system's own headers (POSIX or Winsock).
#include <boost/asio/detail/socket_types.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

namespace fenwor {

namespace {
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kCacheTtl = std::chrono::seconds(60);
constexpr auto kFailureTtl = std::chrono::seconds(5);
// Lookup threads of the whole process. Past this many (all hung, as a rule) a new lookup fails at
// once instead of adding threads without end.
constexpr int kMaxLookupThreads = 64;
// Raised before a thread starts and lowered by the thread as its last step, or by resolve when no
// thread came to run.
std::atomic<int> g_lookupThreads{0};

error_code lookupError(int rc)
{
    switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
        return asio::error::host_not_found;
    case EAI_AGAIN:
        return asio::error::host_not_found_try_again;
    case EAI_MEMORY:
        return asio::error::no_memory;
#ifdef EAI_SYSTEM
    case EAI_SYSTEM:
        // errno belongs to the calling thread, so the mapping has to happen on the lookup thread,
        // right after getaddrinfo.
        return error_code(errno, boost::system::system_category());
#endif
    default:
        return asio::error::no_recovery;
    }
}

} // namespace

struct Resolver::Pending {
    bool done = false;
    error_code ec;
    std::vector<asio::ip::address> addrs;
    std::vector<asio::steady_timer *> waiters; // woken when the answer is in
};

// What a lookup thread shares with its resolver: where to deliver, and whether anyone still
// listens. Only the mutex-guarded part is touched from the lookup threads.
struct Resolver::Channel {
    std::mutex mutex;
    bool open = true;
    asio::any_io_executor ex;
    Resolver *owner = nullptr;
};

Resolver::Resolver(asio::any_io_executor ex) : m_ex(ex), m_channel(std::make_shared<Channel>())
{
    m_channel->ex = std::move(ex);
    m_channel->owner = this;
}

Resolver::~Resolver() { close(); }

void Resolver::close()
{
    // The lookup thread tests open and posts under this same mutex, so once close returns no
    // further answer is posted. Running lookups are not waited for.
    std::lock_guard lock(m_channel->mutex);
    m_channel->open = false;
}

void Resolver::finish(const std::string &name, const std::shared_ptr<Pending> &p)
{
    if (const auto it = m_pending.find(name); it != m_pending.end() && it->second == p)
        m_pending.erase(it);
    // Expired entries leave only when their name is asked for again, so this bounds the table. The
    // test comes before the insert: 4096 entries still grow to 4097, and the next answer clears
    // them all.
    if (m_cache.size() > 4096)
        m_cache.clear();
    m_cache[name] = Entry{p->addrs, p->ec, Clock::now() + (p->ec ? kFailureTtl : kCacheTtl)};
    // cancel only queues the completions, so no waiter resumes and edits this list inside the
    // loop.
    for (auto *t : p->waiters)
        t->cancel();
}

asio::awaitable<std::pair<error_code, std::vector<asio::ip::address>>>
Resolver::resolve(const std::string &name, Connection &conn, Clock::duration limit)
{
    if (auto it = m_cache.find(name); it != m_cache.end()) {
        if (it->second.expires > Clock::now())
            co_return std::pair{it->second.ec, it->second.addrs};
        m_cache.erase(it);
    }

    std::shared_ptr<Pending> p;
    if (const auto it = m_pending.find(name); it != m_pending.end()) {
        p = it->second;
    } else {
        // fetch_add returns the count before this call: at 63 the lookup becomes the 64th, at 64
        // it is refused and the count put back.
        if (g_lookupThreads.fetch_add(1) >= kMaxLookupThreads) {
            --g_lookupThreads;
            co_return std::pair{error_code(asio::error::host_not_found_try_again),
                                std::vector<asio::ip::address>{}};
        }
        p = std::make_shared<Pending>();
        try {
            std::thread([channel = m_channel, name, p] {
                addrinfo hints{};
                hints.ai_family = AF_UNSPEC;
                hints.ai_socktype = SOCK_STREAM;
                hints.ai_flags = AI_ADDRCONFIG;
                addrinfo *res = nullptr;
                const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
                error_code ec = rc ? lookupError(rc) : error_code{};
                std::vector<asio::ip::address> addrs;
                for (const addrinfo *ai = res; ai; ai = ai->ai_next) {
                    asio::ip::address a;
                    if (ai->ai_family == AF_INET) {
                        asio::ip::address_v4::bytes_type b;
                        std::memcpy(b.data(), &reinterpret_cast<sockaddr_in *>(ai->ai_addr)->sin_addr, 4);
                        a = asio::ip::address_v4(b);
                    } else if (ai->ai_family == AF_INET6) {
                        asio::ip::address_v6::bytes_type b;
                        std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6 *>(ai->ai_addr)->sin6_addr, 16);
                        a = asio::ip::address_v6(b);
                    } else {
                        continue;
                    }
                    if (std::find(addrs.begin(), addrs.end(), a) == addrs.end())
                        addrs.push_back(a);
                }
                if (res)
                    ::freeaddrinfo(res);
                // Keeps the rule that a result without an error has at least one address.
                if (!ec && addrs.empty())
                    ec = asio::error::host_not_found;
                {
                    std::lock_guard lock(channel->mutex);
                    if (channel->open)
                        asio::post(channel->ex, [owner = channel->owner, name, p, ec,
                                                 addrs = std::move(addrs)]() mutable {
                            p->done = true;
                            p->ec = ec;
                            p->addrs = std::move(addrs);
                            owner->finish(name, p);
                        });
                }
                --g_lookupThreads;
            }).detach();
        } catch (const std::system_error &) {
            // The thread never started, so its own decrement will not run.
            --g_lookupThreads;
            co_return std::pair{error_code(asio::error::no_memory), std::vector<asio::ip::address>{}};
        }
        m_pending[name] = p;
    }

    asio::steady_timer timer(m_ex);
    timer.expires_after(limit);
    p->waiters.push_back(&timer);
    conn.resolving = &timer;
    // Also when the instance ends while this waits: the frame goes, the lookup may not.
    struct Leave {
        Pending &p;
        asio::steady_timer *t;
        Connection &conn;
        ~Leave()
        {
            // Runs before the timer is destroyed, as leave is declared after it, so finish finds
            // no dangling pointer in the list.
            std::erase(p.waiters, t);
            conn.resolving = nullptr;
        }
    } leave{*p, &timer, conn};
    co_await timer.async_wait(kAwait);
    // The wait ends at the limit or by a cancel, so done decides, and an answer that is in wins
    // over a timeout. After a timeout the lookup goes on and can still fill the cache for a later
    // call.
    if (p->done)
        co_return std::pair{p->ec, p->addrs};
    co_return std::pair{error_code(conn.aborted ? asio::error::operation_aborted : asio::error::timed_out),
                        std::vector<asio::ip::address>{}};
}

} // namespace fenwor
