#pragma once
// Warm Tesseract engines. Making one costs 150-300 ms and tens of megabytes per language set, so engines
// outlive a recognition: a worker thread gets back the engine it used last, else any idle engine of the same
// language set (so an engine warmed on another thread serves the first recognition), else a new one. An
// engine idle for `idle_limit` is released by the pool's reaper thread.
//
// Thread safety: every member may be called from any thread. A Lease is used by one thread at a time.
#include "platform/platform.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tesseract {
class TessBaseAPI;
}

namespace kr::ocr {

class EnginePool {
    struct Slot;

public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kIdleLimit{std::chrono::minutes(2)};

    EnginePool(std::string tessdata_dir, std::chrono::milliseconds idle_limit = kIdleLimit);
    ~EnginePool(); // no Lease may outlive the pool
    EnginePool(const EnginePool&) = delete;
    EnginePool& operator=(const EnginePool&) = delete;

    class Lease {
    public:
        Lease(Lease&& o) noexcept : m_pool(o.m_pool), m_slot(o.m_slot) { o.m_pool = nullptr; }
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        tesseract::TessBaseAPI& api() const;

    private:
        friend class EnginePool;
        Lease(EnginePool* pool, Slot* slot) : m_pool(pool), m_slot(slot) {}
        EnginePool* m_pool;
        Slot* m_slot;
    };

    // langs like "eng+chi_sim"; the models must exist (see models.h). Failed when the engine cannot start.
    [[nodiscard]] PResult<Lease> acquire(const std::string& langs);
    // Makes idle engines of the set until the pool holds `count` of them, so the next recognition starts warm.
    void warm(const std::string& langs, std::size_t count = 1);

    [[nodiscard]] std::size_t engine_count() const;
    void set_idle_limit(std::chrono::milliseconds idle_limit);
    [[nodiscard]] const std::string& tessdata_dir() const { return m_dir; }

private:
    void give_back(Slot* slot);
    void reap_loop();

    const std::string m_dir;
    std::chrono::milliseconds m_idle;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::unique_ptr<Slot>> m_slots;
    bool m_stop = false;
    std::thread m_reaper;
};

// Tesseract's default OpenMP team competes with every other busy core (a 1080p screen took 25 times longer
// on a loaded machine): each recognition thread keeps its team at one thread.
void limit_openmp_to_one_thread();

} // namespace kr::ocr
