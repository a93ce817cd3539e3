/*
 * Opens libavfilter at run time and fills one process-wide table with its function pointers, which
 * callers get whole or not at all.
 */
#include "convert_filters.h"

#include <dlfcn.h>
#include <mutex>

namespace cvm {

namespace {
// F is deduced from the table field, so the cast takes its signature from the headers.
template <class F> bool bind(void* lib, const char* name, F& into) {
    into = reinterpret_cast<F>(dlsym(lib, name));
    return into != nullptr;
}

#define CVM_STR2(x) #x
// The extra level expands the argument before # quotes it; CVM_STR2 alone would put the macro's
// name into the file name.
#define CVM_STR(x) CVM_STR2(x)
// The major version these headers belong to: another one may differ in layout.
constexpr const char* kFile = "libavfilter.so." CVM_STR(LIBAVFILTER_VERSION_MAJOR);
} // namespace

const Filters* filters() {
    static Filters table{};
    static bool loaded = false;
    static std::once_flag once;
    std::call_once(once, [] {
        // Never closed: the functions stay valid for the life of the process.
        void* lib = dlopen(kFile, RTLD_NOW | RTLD_LOCAL);
        // A plain return still completes call_once, so a failed load is never retried.
        if (!lib)
            return;
        // The first missing symbol ends the chain and leaves loaded false, so a half-filled table
        // stays hidden.
        loaded = bind(lib, "avfilter_graph_alloc", table.graph_alloc) &&
                 bind(lib, "avfilter_graph_free", table.graph_free) &&
                 bind(lib, "avfilter_get_by_name", table.get_by_name) &&
                 bind(lib, "avfilter_graph_create_filter", table.create_filter) &&
                 bind(lib, "avfilter_inout_alloc", table.inout_alloc) &&
                 bind(lib, "avfilter_inout_free", table.inout_free) &&
                 bind(lib, "avfilter_graph_parse_ptr", table.parse_ptr) &&
                 bind(lib, "avfilter_graph_config", table.config) &&
                 bind(lib, "av_buffersink_get_frame", table.sink_get_frame) &&
                 bind(lib, "av_buffersrc_add_frame_flags", table.src_add_frame);
    });
    return loaded ? &table : nullptr;
}

} // namespace cvm
