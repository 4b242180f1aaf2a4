// Relay buffers: taken while data flows, given back when a direction goes idle, so idle
// connections hold no buffer. One pool per instance; an instance runs on one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

namespace fenwor {

class BufferPool {
public:
    // A chunk read from one side; the capacity leaves room for a protocol header in front. As
    // large as a batch of a streaming download (see TlsStream), so a batch takes one recv and
    // leaves in one send.
    static constexpr size_t kChunk = 128 * 1024;
    static constexpr size_t kCapacity = kChunk + 1024;

    class Lease {
    public:
        Lease() = default;
        Lease(BufferPool *pool, char *data) : m_pool(pool), m_data(data) {}
        Lease(Lease &&o) noexcept : m_pool(o.m_pool), m_data(o.m_data) { o.m_data = nullptr; }
        Lease &operator=(Lease &&o) noexcept
        {
            if (this != &o) {
                reset();
                m_pool = o.m_pool;
                m_data = o.m_data;
                o.m_data = nullptr;
            }
            return *this;
        }
        ~Lease() { reset(); }
        char *data() const { return m_data; }
        explicit operator bool() const { return m_data != nullptr; }
        void reset()
        {
            if (m_data)
                m_pool->giveBack(m_data);
            m_data = nullptr;
        }

    private:
        BufferPool *m_pool = nullptr;
        char *m_data = nullptr;
    };

    BufferPool() = default;
    BufferPool(const BufferPool &) = delete;
    BufferPool &operator=(const BufferPool &) = delete;
    ~BufferPool()
    {
        for (char *p : m_free)
            delete[] p;
    }

    Lease acquire()
    {
        if (m_free.empty())
            return Lease(this, new char[kCapacity]);
        char *p = m_free.back();
        m_free.pop_back();
        return Lease(this, p);
    }

private:
    static constexpr size_t kMaxFree = 16;
    void giveBack(char *p)
    {
        if (m_free.size() < kMaxFree)
            m_free.push_back(p);
        else
            delete[] p;
    }
    std::vector<char *> m_free;
};

// Bytes waiting to be sent, in pooled buffers: a write allocates nothing (a growing string
// freed after every send made the allocator hand memory back to the system and fault it in
// again on each write) and an empty queue holds no buffer.
class ChunkQueue {
public:
    explicit ChunkQueue(BufferPool &pool) : m_pool(pool) {}
    ChunkQueue(const ChunkQueue &) = delete;
    ChunkQueue &operator=(const ChunkQueue &) = delete;

    bool empty() const { return m_size == 0; }
    size_t size() const { return m_size; }

    void append(const char *data, size_t n)
    {
        while (n > 0) {
            if (m_bufs.empty() || m_tail == BufferPool::kCapacity) {
                m_bufs.push_back(m_pool.acquire());
                m_tail = 0;
            }
            const size_t k = std::min(n, BufferPool::kCapacity - m_tail);
            std::memcpy(m_bufs.back().data() + m_tail, data, k);
            m_tail += k;
            m_size += k;
            data += k;
            n -= k;
        }
    }

    // Calls f(data, size) for up to `max` pieces from the front, in order; returns how many.
    template <typename F> size_t front(size_t max, F &&f) const
    {
        size_t i = 0;
        for (; i < m_bufs.size() && i < max; ++i) {
            const size_t from = i == 0 ? m_head : 0;
            const size_t to = i + 1 == m_bufs.size() ? m_tail : BufferPool::kCapacity;
            f(m_bufs[i].data() + from, to - from);
        }
        return i;
    }

    // Drops n bytes from the front; emptied buffers go back to the pool.
    void consume(size_t n)
    {
        n = std::min(n, m_size);
        m_size -= n;
        while (n > 0) {
            const size_t end = m_bufs.size() == 1 ? m_tail : BufferPool::kCapacity;
            const size_t k = std::min(n, end - m_head);
            m_head += k;
            n -= k;
            if (m_head == end) {
                m_bufs.erase(m_bufs.begin());
                m_head = 0;
            }
        }
        if (m_size == 0)
            clear();
    }

    void clear()
    {
        m_bufs.clear();
        m_head = m_tail = m_size = 0;
    }

private:
    BufferPool &m_pool;
    std::vector<BufferPool::Lease> m_bufs;
    size_t m_head = 0; // sent bytes at the front of the first buffer
    size_t m_tail = 0; // bytes used in the last buffer
    size_t m_size = 0;
};

} // namespace fenwor
