/*
 * Registers the two commands that turn file paths into the converter's source rows: one probes
 * paths sent by the page, the other first asks the user through a dialog. Both share one prober,
 * answer with the same JSON and run inside reject_on_throw.
 */
#include "video/commands.h"

#include "dialogs/file_dialogs.h"
#include "lib/application.h"
#include "lib/args.h"
#include "settings/state.h"
#include "texts/texts.h"
#include "video/command_guard.h"

namespace kr {

std::vector<ConvertSource> convert_pick_rows(const std::string& lang, const MediaProber& probe) {
    FileFilter filter{native_text(lang, "video.videoFiles"), {}};
    for (auto ext : kConvertExtensions)
        filter.extensions.emplace_back(ext);
    auto picked = open_file_dialog(filter, /*multiple=*/true);
    std::vector<ConvertSource> rows;
    // No selection is not an error: convert_pick then resolves with an empty list.
    if (!picked)
        return rows;
    for (const auto& path : *picked)
        rows.push_back(probe_source(path, probe));
    return rows;
}

Result<void> register_video_commands(Application& app) {
    auto& reg = app.commands();
    // Both handlers copy this prober, which holds app by reference, so the Application must
    // outlive the registered commands.
    MediaProber probe = [&app](const std::string& path) { return app.platform().probe_media(path); };
    // A failed registration returns at once, before convert_pick is added.
    if (auto r =
            reg.add({"convert_probe", CommandKind::Async, Owner::Recording},
                    [probe](Invoke&& inv) {
                        reject_on_throw(inv, [&] {
                            auto paths = Args(inv).required<std::vector<std::string>>("paths");
                            if (!paths)
                                return inv.responder.reject_message(paths.error());
                            inv.responder.resolve(convert_sources_json(convert_probe_rows(*paths, probe)));
                        });
                    });
        !r)
        return r;
    return reg.add({"convert_pick", CommandKind::Async, Owner::Recording}, [&app, probe](Invoke&& inv) {
        reject_on_throw(inv, [&] {
            std::string lang = app.settings() ? app.settings()->current_ui_language() : ui_language("auto");
            inv.responder.resolve(convert_sources_json(convert_pick_rows(lang, probe)));
        });
    });
}

} // namespace kr
