#include "ocr/engines.h"

#include <malloc.h>
#include <atomic>
#include <system_error>
#include <mutex>
#include <algorithm>
#include <omp.h>
#include <optional>
#include <tesseract/baseapi.h>

namespace kr::ocr {

struct EnginePool::Slot {
    std::string langs;
    std::unique_ptr<tesseract::TessBaseAPI> api;
    std::thread::id last_thread;
    Clock::time_point last_used;
    bool busy = false;
};

void limit_openmp_to_one_thread() {
    thread_local bool done = false;
    if (done) return;
    // Tesseract asks for its teams with explicit num_threads clauses, which omp_set_num_threads does not
    // override; allowing no active parallel level does, and unlike OMP_THREAD_LIMIT it needs no environment
    // set before the runtime starts.
    omp_set_num_threads(1);
    omp_set_max_active_levels(0);
    done = true;
}

namespace {

std::unique_ptr<tesseract::TessBaseAPI> make_engine(const std::string& dir, const std::string& langs) {
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    // Tesseract's notices ("Estimating resolution ...") would otherwise go to our stderr on every call. The
    // setting is one process-wide string, so it is written once, never by two engines starting together.
    static std::once_flag quiet;
    std::call_once(quiet, [&] { api->SetVariable("debug_file", "/dev/null"); });
    if (api->Init(dir.c_str(), langs.c_str(), tesseract::OEM_LSTM_ONLY) != 0) return nullptr;
    api->SetPageSegMode(tesseract::PSM_AUTO);
    return api;
}

} // namespace

namespace {
// Engines are made and used on several threads, each with its own malloc arena. With glibc's sliding
// thresholds (raised to tens of megabytes once Tesseract frees its large buffers) the top of every arena
// outlives the engines, and malloc_trim does not reach the tops of arenas other than the main one: tens of
// megabytes stayed after the idle release. Fixed thresholds give the tops back as they are freed.
void fix_malloc_thresholds() {
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, 1 << 20);
        mallopt(M_TRIM_THRESHOLD, 1 << 20);
    });
}
} // namespace

EnginePool::EnginePool(std::string tessdata_dir, std::chrono::milliseconds idle_limit)
    : m_dir(std::move(tessdata_dir)), m_idle(idle_limit), m_reaper([this] { reap_loop(); }) {
    fix_malloc_thresholds();
}

EnginePool::~EnginePool() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_cv.notify_all();
    m_reaper.join();
}

EnginePool::Lease::~Lease() {
    if (m_pool) m_pool->give_back(m_slot);
}

tesseract::TessBaseAPI& EnginePool::Lease::api() const { return *m_slot->api; }

PResult<EnginePool::Lease> EnginePool::acquire(const std::string& langs) {
    limit_openmp_to_one_thread();
    auto me = std::this_thread::get_id();
    {
        std::lock_guard lock(m_mutex);
        Slot* any = nullptr;
        for (auto& s : m_slots) {
            if (s->busy || s->langs != langs || !s->api) continue;
            if (s->last_thread == me) {
                any = s.get();
                break;
            }
            if (!any) any = s.get();
        }
        if (any) {
            any->busy = true;
            any->last_thread = me;
            return Lease(this, any);
        }
    }
    // Started outside the lock: other threads keep using their engines meanwhile.
    auto api = make_engine(m_dir, langs);
    if (!api) return fail(PlatformError::failed("cannot start text recognition for " + langs));
    auto slot = std::make_unique<Slot>();
    slot->langs = langs;
    slot->api = std::move(api);
    slot->last_thread = me;
    slot->busy = true;
    Slot* raw = slot.get();
    std::lock_guard lock(m_mutex);
    m_slots.push_back(std::move(slot));
    return Lease(this, raw);
}

void EnginePool::warm(const std::string& langs, std::size_t count) {
    limit_openmp_to_one_thread();
    // Makes one engine; false when it cannot start.
    auto add_one = [this, &langs] {
        limit_openmp_to_one_thread();
        auto api = make_engine(m_dir, langs);
        if (!api) return false;
        auto slot = std::make_unique<Slot>();
        slot->langs = langs;
        slot->api = std::move(api);
        slot->last_used = Clock::now();
        {
            std::lock_guard lock(m_mutex);
            m_slots.push_back(std::move(slot));
        }
        m_cv.notify_all();
        return true;
    };
    for (;;) {
        std::size_t missing = 0;
        {
            std::lock_guard lock(m_mutex);
            auto have = static_cast<std::size_t>(
                std::ranges::count_if(m_slots, [&](const auto& s) { return s->langs == langs; }));
            if (have >= count) return;
            missing = count - have;
        }
        // Each engine takes a few hundred milliseconds to start: the missing ones start side by side.
        std::vector<std::thread> helpers;
        std::atomic<bool> helper_failed = false;
        for (std::size_t i = 1; i < missing; ++i) {
            try {
                helpers.emplace_back([&] {
                    if (!add_one()) helper_failed = true;
                });
            } catch (const std::system_error&) {
                break; // the rest start here on later rounds
            }
        }
        bool ok = add_one();
        for (auto& t : helpers) t.join();
        if (!ok || helper_failed) return;
    }
}

std::size_t EnginePool::engine_count() const {
    std::lock_guard lock(m_mutex);
    return m_slots.size();
}

void EnginePool::set_idle_limit(std::chrono::milliseconds idle_limit) {
    {
        std::lock_guard lock(m_mutex);
        m_idle = idle_limit;
    }
    m_cv.notify_all();
}

void EnginePool::give_back(Slot* slot) {
    {
        std::lock_guard lock(m_mutex);
        slot->busy = false;
        slot->last_used = Clock::now();
    }
    m_cv.notify_all();
}

void EnginePool::reap_loop() {
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        auto now = Clock::now();
        std::vector<std::unique_ptr<Slot>> expired;
        std::optional<Clock::time_point> next;
        for (auto it = m_slots.begin(); it != m_slots.end();) {
            Slot& s = **it;
            if (!s.busy && now - s.last_used >= m_idle) {
                expired.push_back(std::move(*it));
                it = m_slots.erase(it);
                continue;
            }
            if (!s.busy && (!next || s.last_used + m_idle < *next)) next = s.last_used + m_idle;
            ++it;
        }
        if (!expired.empty()) {
            // Engines end outside the lock; their memory goes back to the system rather than to the heap.
            lock.unlock();
            expired.clear();
            // Dictionaries stay in Tesseract's process-wide cache after their engine ends, unless dropped.
            tesseract::TessBaseAPI::ClearPersistentCache();
            malloc_trim(0);
            lock.lock();
            continue;
        }
        if (next)
            m_cv.wait_until(lock, *next);
        else
            m_cv.wait(lock);
    }
}

} // namespace kr::ocr
