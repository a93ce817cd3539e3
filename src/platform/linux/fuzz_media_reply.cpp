// Fuzz target for the binding's readers of library texts: any reply text must read into an outcome without a
// crash, and a camera event that reads must read the same after being written again.
#include "platform/linux/media_binding.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* c = text.c_str(); // what a C caller would see: up to the first NUL
    kr::Json reply = kr::media::parse_media_reply(c);
    if (reply.is_discarded())
        std::abort();
    (void)kr::media::start_outcome(reply);
    (void)kr::media::show_outcome(reply);
    auto stop = kr::media::stop_outcome(reply);
    if (stop && stop->paths.empty())
        std::abort();
    (void)kr::media::status_reading(reply);
    (void)kr::media::devices_reading(reply);
    auto info = kr::media::video_info_reading(reply);
    if (!info && info.error().text.empty())
        std::abort();

    if (auto event = kr::media::camera_event_reading(c)) {
        kr::Json again{{"look", kr::media::camera_look_to_json(event->look)}, {"closed", event->closed}};
        if (event->error)
            again["error"] = *event->error;
        auto read =
            kr::media::camera_event_reading(again.dump(-1, ' ', false, kr::Json::error_handler_t::replace));
        // NaN cannot come from JSON, so equality holds exactly.
        if (!read || !(*read == *event))
            std::abort();
    }
    return 0;
}
