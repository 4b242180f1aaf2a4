// The exported functions and the table of running instances.
#include "../include/fenwor.h"

#include "instance.h"

#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

using fenwor::Instance;

// The mutex guards the map. Entries are shared pointers, so erasing one does not free an instance
// that another thread is still using.
struct Registry {
    std::mutex mutex;
    std::unordered_map<uint16_t, std::shared_ptr<Instance>> running;
};

Registry &registry()
{
    static Registry r;
    return r;
}

// Removes the entry only while it still holds this very instance. Once a stop has freed the id, a
// new start may have taken it, and the older run's late call here must not unregister the
// newcomer.
void forget(uint16_t id, const std::shared_ptr<Instance> &inst)
{
    auto &reg = registry();
    std::lock_guard lock(reg.mutex);
    const auto it = reg.running.find(id);
    if (it != reg.running.end() && it->second == inst)
        reg.running.erase(it);
}

// Runs the instance on the calling thread, so 0 comes back only after run() has returned. Every
// exit after registration goes through forget, then markFinished.
int64_t runInstance(uint16_t id, const char *text)
{
    fenwor::Logger boot(id, fenwor::LogLevel::Info);
    if (!text) {
        boot.error("no configuration text");
        return FENWOR_ERR_ARGUMENT;
    }
    // Declared outside the try block so the handler can unregister it.
    std::shared_ptr<Instance> inst;
    try {
        auto parsed = fenwor::parseConfig(text);
        if (!parsed.config) {
            boot.error("configuration rejected: " + parsed.error);
            return FENWOR_ERR_CONFIG;
        }
        inst = std::make_shared<Instance>(id, std::move(*parsed.config));
        for (const auto &w : parsed.warnings)
            inst->log().warning("configuration: " + w);
        {
            auto &reg = registry();
            // Lookup and insertion share one lock, so two starts with the same id cannot both
            // succeed. The scope ends before prepare, because forget locks the same non-recursive
            // mutex.
            std::lock_guard lock(reg.mutex);
            if (reg.running.count(id)) {
                boot.error("an instance with this id is already running");
                return FENWOR_ERR_ALREADY_RUNNING;
            }
            reg.running[id] = inst;
        }
        if (const int rc = inst->prepare(); rc != 0) {
            forget(id, inst);
            inst->markFinished();
            return rc;
        }
        inst->run();
    } catch (const std::exception &e) {
        boot.error(std::string("internal error: ") + e.what());
        // The exception may have come before registration; forget then finds no matching pointer
        // and changes nothing.
        if (inst) {
            forget(id, inst);
            inst->markFinished();
        }
        return FENWOR_ERR_INTERNAL;
    }
    forget(id, inst);
    inst->markFinished();
    return 0;
}

// The instance running under `id`, held so that its end meanwhile cannot free it; null when none.
std::shared_ptr<Instance> runningInstance(uint16_t id)
{
    auto &reg = registry();
    std::lock_guard lock(reg.mutex);
    const auto it = reg.running.find(id);
    return it == reg.running.end() ? nullptr : it->second;
}

bool stopInstance(uint16_t id)
{
    // Waits on its own reference without holding the registry lock. The ending run needs that lock
    // in forget before it reaches markFinished, so holding it here would stall both.
    const std::shared_ptr<Instance> inst = runningInstance(id);
    if (!inst)
        return false;
    inst->requestStop();
    if (!inst->waitFinished(std::chrono::seconds(3)))
        inst->log().warning("stop is taking longer than expected");
    // Also reached when the wait timed out: the id becomes free although the old run may not have
    // returned yet, and the result is still true.
    forget(id, inst);
    return true;
}

// A non-null out is zeroed before the lookup, so an unknown id leaves zeros behind rather than old
// values.
bool readTraffic(uint16_t id, fenwor_traffic_t *out)
{
    if (!out)
        return false;
    *out = fenwor_traffic_t{};
    const std::shared_ptr<Instance> inst = runningInstance(id);
    if (!inst)
        return false;
    uint64_t up = 0, down = 0;
    uint32_t open = 0;
    inst->readTraffic(up, down, open);
    out->bytes_up = up;
    out->bytes_down = down;
    out->connections = open;
    return true;
}

bool readHealth(uint16_t id, fenwor_health_t *out)
{
    if (!out)
        return false;
    *out = fenwor_health_t{};
    const std::shared_ptr<Instance> inst = runningInstance(id);
    if (!inst)
        return false;
    using namespace std::chrono;
    const fenwor::DialHealth &h = inst->health();
    // Each counter is loaded separately, so together they need not describe one single moment.
    out->dials_ok = h.ok.load();
    out->dials_failed = h.failed.load();
    out->failed_since_ok = h.failedSinceOk.load();
    const int64_t nowNs = duration_cast<nanoseconds>(fenwor::Clock::now() - h.started).count();
    const int64_t lastOk = h.lastOkNs.load();
    // With the last success at 2,000,000,000 ns and now at 5,500,000,000 ns this gives 3500; -1
    // means no dial has succeeded yet.
    out->ms_since_ok = lastOk < 0 ? -1 : (nowNs - lastOk) / 1000000;
    out->ms_since_start = nowNs / 1000000;
    return true;
}

int64_t readConnections(uint16_t id, char *buffer, size_t capacity)
{
    if (!buffer)
        return FENWOR_ERR_ARGUMENT;
    if (capacity > 0)
        buffer[0] = '\0';
    const std::shared_ptr<Instance> inst = runningInstance(id);
    if (!inst)
        return FENWOR_ERR_NOT_RUNNING;
    return inst->writeConnections(buffer, capacity);
}

} // namespace

extern "C" {

FENWOR_API int64_t proxy_start(uint16_t id, const char *config) { return runInstance(id, config); }
FENWOR_API bool proxy_stop(uint16_t id) { return stopInstance(id); }
FENWOR_API int64_t fenwor_run_with_config_string(uint16_t id, const char *config)
{
    return runInstance(id, config);
}
FENWOR_API bool fenwor_shutdown(uint16_t id) { return stopInstance(id); }
FENWOR_API bool fenwor_traffic(uint16_t id, fenwor_traffic_t *out) { return readTraffic(id, out); }
FENWOR_API bool fenwor_health(uint16_t id, fenwor_health_t *out) { return readHealth(id, out); }
FENWOR_API int64_t fenwor_connections(uint16_t id, char *buffer, size_t capacity)
{
    return readConnections(id, buffer, capacity);
}

}
