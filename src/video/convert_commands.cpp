/*
 * Connects the converter window to its queue. Files handed over from elsewhere wait in VideoState
 * until convert_pending takes them; the jobs the page then starts go to the ConvertQueue held in
 * the same state. Starting and cancelling pass a new ConvertEnv, through which the queue reports
 * progress, converts and finds the save folder. Registration also installs the window handler that
 * drops the jobs on destruction.
 */
#include "video/convert_commands.h"

#include "actions/action_targets.h"
#include "base/main_thread.h"
#include "base/tasks.h"
#include "desktop/reveal.h"
#include "lib/application.h"
#include "lib/args.h"
#include "shot/naming.h"
#include "video/media_files.h"
#include "video/player.h"
#include "windows/window_opener.h"

#include <exception>

namespace kr {

// Copies the shared pointer out, so callers use the queue after with() has returned and keep it
// alive meanwhile.
std::shared_ptr<ConvertQueue> converter_queue(Application& app) {
    return app.states().video.with([](VideoState& s) { return s.converter; });
}

// These callbacks hold app by reference and the queue copies them into the job's thread, so the
// Application must outlive a running job.
ConvertEnv convert_env(Application& app) {
    ConvertEnv env;
    env.emit = [&app](const ConvertProgress& p) {
        // The replace handler writes U+FFFD for invalid UTF-8, which a file name may contain; the
        // default handler would throw, possibly on the job's thread.
        app.events().emit_to(
            std::string_view(kConvertLabel), std::string_view("convert:progress"),
            convert_progress_json(p).dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
    };
    env.convert = [&app](const ConversionJob& job, ProgressHandler progress) {
        return app.platform().convert_media(job, std::move(progress));
    };
    // Called as each job begins, so a folder changed in the settings applies from the next job on.
    env.save_dir = [&app] {
        return save_dir_or_default(app.action_targets().current_settings(app).shot.save_dir);
    };
    env.store_last_saved = [&app](const std::filesystem::path& p) { store_last_saved(app, p); };
    return env;
}

// The files are stored before the task is posted, so an open page and a newly loaded one both find
// them. Handing over a.mp4 and then b.mp4 before either is taken leaves only b.mp4.
void hand_to_converter(Application& app, std::vector<std::string> paths, std::optional<std::string> format) {
    app.states().video.with([&](VideoState& s) {
        s.pending_convert = PendingConvert{std::move(paths), std::move(format)};
    });
    // Callers may be on another thread, but window work belongs on the main one. An open page
    // takes the event as its cue to ask for the files; a new page asks when it starts.
    post_to_main([&app] {
        if (app.host().find(kConvertLabel))
            app.events().emit_to(std::string_view(kConvertLabel), std::string_view("convert:pending"),
                                 std::string("null"));
        open_window(app, WindowKind::Convert, std::nullopt);
    });
}

bool hand_recording_to_converter(Application& app, const std::string& recording) {
    // With an error_code, exists reports a failed lookup as false instead of throwing.
    std::error_code ec;
    if (recording.empty() || !std::filesystem::exists(recording, ec))
        return false;
    hand_to_converter(app, {recording}, std::string("gif"));
    return true;
}

// The swap leaves an empty slot behind, so the next call gets nothing until files are handed over
// again.
std::optional<PendingConvert> take_pending_convert(Application& app) {
    return app.states().video.with([](VideoState& s) {
        std::optional<PendingConvert> out;
        out.swap(s.pending_convert);
        return out;
    });
}

void on_convert_window_event(Application& app, WindowEvent event) {
    if (event == WindowEvent::Destroyed)
        converter_queue(app)->drop_all();
}

namespace {

Result<std::string> path_arg(Invoke& inv) {
    return Args(inv).required<std::string>("path");
}

} // namespace

Result<void> register_convert_commands(Application& app) {
    auto& reg = app.commands();
    app.action_targets().on_convert_window_event = [](Application& a, WindowEvent e) {
        on_convert_window_event(a, e);
    };
    // The whole list is read before the queue is touched, so one malformed job keeps the others
    // from starting too. Resolving does not mean that a job has finished: its outcome arrives as
    // convert:progress events.
    if (auto r = reg.add({"convert_start", CommandKind::Sync, Owner::Recording},
                         [&app](Invoke&& inv) {
                             auto jobs = read_convert_jobs(inv.args());
                             if (!jobs)
                                 return inv.responder.reject_message(jobs.error());
                             converter_queue(app)->start(*jobs, convert_env(app));
                             inv.responder.resolve_null();
                         });
        !r)
        return r;
    if (auto r = reg.add({"convert_cancel", CommandKind::Sync, Owner::Recording},
                         [&app](Invoke&& inv) {
                             auto id = Args(inv).required<std::string>("id");
                             if (!id)
                                 return inv.responder.reject_message(id.error());
                             // An id the queue does not know changes nothing, and the command
                             // still resolves.
                             converter_queue(app)->cancel(*id, convert_env(app));
                             inv.responder.resolve_null();
                         });
        !r)
        return r;
    if (auto r = reg.add({"convert_pending", CommandKind::Async, Owner::Recording},
                         [&app](Invoke&& inv) {
                             auto pending = take_pending_convert(app);
                             if (!pending)
                                 return inv.responder.resolve_null();
                             // An exception from probing or from building the answer becomes the
                             // command's rejection instead of reaching the dispatcher.
                             try {
                                 std::vector<ConvertSource> rows;
                                 for (const auto& p : pending->paths)
                                     rows.push_back(probe_source(p, [&app](const std::string& path) {
                                         return app.platform().probe_media(path);
                                     }));
                                 OrderedJson j = OrderedJson::object();
                                 j["sources"] = convert_sources_json(rows);
                                 j["format"] =
                                     pending->format ? OrderedJson(*pending->format) : OrderedJson(nullptr);
                                 inv.responder.resolve(j);
                             } catch (const std::exception& e) {
                                 inv.responder.reject_message(e.what());
                             }
                         });
        !r)
        return r;
    if (auto r =
            reg.add({"convert_reveal", CommandKind::Sync, Owner::Recording},
                    [](Invoke&& inv) {
                        auto path = path_arg(inv);
                        if (!path)
                            return inv.responder.reject_message(path.error());
                        std::error_code ec;
                        // canonical needs an existing path, so a result deleted in the meantime is
                        // not revealed, yet the command resolves. It also resolves symbolic links
                        // and makes the path absolute.
                        auto canonical = std::filesystem::canonical(*path, ec);
                        // The bus call waits for its answer: never on the main thread.
                        if (!ec)
                            tasks::spawn_blocking([canonical] { (void)reveal_in_file_manager(canonical); });
                        inv.responder.resolve_null();
                    });
        !r)
        return r;
    return reg.add({"convert_play", CommandKind::Sync, Owner::Recording}, [&app](Invoke&& inv) {
        auto path = path_arg(inv);
        if (!path)
            return inv.responder.reject_message(path.error());
        play_media_file(app, *path);
        inv.responder.resolve_null();
    });
}

} // namespace kr
