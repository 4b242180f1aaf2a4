// Relay buffers: taken while data flows, given back when a direction goes idle, so idle
// connections hold no buffer. One pool per instance; an instance runs on one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace fenwor {

class BufferPool {
public:
    // A chunk read from one side; the capacity leaves room for a protocol header in front.
    static constexpr size_t kChunk = 64 * 1024;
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

} // namespace fenwor
