// Fuzz target for the two settings readers: arbitrary bytes, parsed as JSON, must never crash either
// reader, and every record that reads must survive the round trip the program puts it through
// (normalise, write in both forms, read back). The same check replays the seed corpus in the unit tests.
#include "settings/normalize.h"
#include "settings/settings_json.h"
#include "settings/settings_read.h"
#include "settings/store.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kr {

namespace {

// The bytes as a settings file read at start: the store must neither crash nor block, and what it holds
// must be an object that its written form reproduces.
std::string check_store_file(std::string_view bytes) {
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "kr-fuzz-store-XXXXXX").string();
        return std::filesystem::path(::mkdtemp(pattern.data()) ? pattern : "/tmp");
    }();
    const std::filesystem::path file = folder / "settings.json";
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
    auto store = KvStore::load_unshared(file);
    const Json back = parse_json(store->written_form());
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        std::filesystem::remove(e.path(), ec); // the kept-aside copies
    if (!back.is_object())
        return "the store's written form is not an object";
    if (const auto stored = store->get("settings")) {
        Capabilities caps;
        (void)deserialize_settings_store(*stored, caps);
    }
    return {};
}

} // namespace

// Empty when the input behaves; otherwise what went wrong.
std::string check_settings_bytes(std::string_view bytes) {
    if (auto problem = check_store_file(bytes); !problem.empty())
        return problem;
    const Json value = parse_json(bytes);
    if (value.is_discarded())
        return {};
    const Capabilities with = [] {
        Capabilities c;
        c.local_translate = true;
        c.menubar_divider = true;
        return c;
    }();
    const Capabilities without;
    for (const Capabilities* caps : {&with, &without}) {
        const auto page = deserialize_settings_ipc(value, *caps);
        const auto store = deserialize_settings_store(value, *caps);
        if (page.has_value() != store.has_value())
            return "the page and store readers disagree on success";
        if (!page) {
            if (page.error() != store.error())
                return "the readers give different errors";
            if (page.error().empty())
                return "a reading error without text";
            continue;
        }
        if (!(*page == *store))
            return "the page and store readers give different records";
        const Settings normal = normalize_settings(*page, *caps);
        if (!(normalize_settings(normal, *caps) == normal))
            return "normalisation is not idempotent";
        const auto from_text = deserialize_settings_ipc(parse_json(settings_to_json(normal)), *caps);
        if (!from_text || !(*from_text == normal))
            return "the compact form does not read back";
        const auto from_value =
            deserialize_settings_store(parse_json(settings_to_value(normal).dump()), *caps);
        if (!from_value || !(*from_value == normal))
            return "the value form does not read back";
    }
    return {};
}

} // namespace kr

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string problem =
        kr::check_settings_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!problem.empty()) {
        std::fprintf(stderr, "settings fuzz: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
