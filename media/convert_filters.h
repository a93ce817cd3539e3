#pragma once
// libavfilter, loaded on the first GIF job rather than with the library: it alone would add about 7 MiB
// and 30 ms to every start of the program, which converts GIFs rarely if ever.
#include <cstdint>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

namespace cvm {

struct Filters {
    decltype(&avfilter_graph_alloc) graph_alloc;
    decltype(&avfilter_graph_free) graph_free;
    decltype(&avfilter_get_by_name) get_by_name;
    decltype(&avfilter_graph_create_filter) create_filter;
    decltype(&avfilter_inout_alloc) inout_alloc;
    decltype(&avfilter_inout_free) inout_free;
    decltype(&avfilter_graph_parse_ptr) parse_ptr;
    decltype(&avfilter_graph_config) config;
    decltype(&av_buffersink_get_frame) sink_get_frame;
    decltype(&av_buffersrc_add_frame_flags) src_add_frame;
};

// The functions, loaded once for the process (thread-safe); null when libavfilter cannot be loaded.
const Filters* filters();

} // namespace cvm
