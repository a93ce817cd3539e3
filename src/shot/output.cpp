/*
 * Turns a captured PNG into a clipboard image, a file or both. output_image runs on the caller's
 * thread, where it copies the settings and the plan into a job; a blocking task then runs
 * output_image_blocking on that job and passes the result to the callback. The blocking part
 * reaches the desktop only through the job's services, so it needs no Application. block_on_output
 * wraps the same path for callers that wait.
 */
#include "shot/output.h"

#include "actions/action_targets.h"
#include "base/atomic_file.h"
#include "base/main_thread.h"
#include "base/tasks.h"
#include "base/unique_file.h"
#include "clipboard/clipboard_writer.h"
#include "desktop/reveal.h"
#include "image/decode.h"
#include "image/jpeg.h"
#include "lib/application.h"
#include "shot/naming.h"

#include <future>
#include <memory>

namespace kr {
namespace fs = std::filesystem;

// A known action wins over the setting. Any other one follows `after`: Copy gives copy only, Save
// gives save only, and a value that is neither gives both.
OutputPlan plan_output(std::string_view action, ShotAfter after) {
    if (action == "copy" || action == "copyKeep")
        return {true, false, false};
    if (action == "save")
        return {false, true, false};
    if (action == "saveAs")
        return {false, true, true};
    if (action == "both")
        return {true, true, false};
    return {after != ShotAfter::Save, after != ShotAfter::Copy, false};
}

OutputServices output_services(Application& app) {
    OutputServices s;
    s.copy_image = write_clipboard_image;
    // The job runs on a worker, so activation is posted to the main thread and not waited for.
    s.bring_to_front = [&app] { post_to_main([&app] { app.platform().activate_app(); }); };
    s.save_dialog = run_save_dialog;
    s.remember = [&app](const fs::path& p) { store_last_saved(app, p); };
    s.reveal = [](const fs::path& p) { (void)reveal_in_file_manager(p); };
    return s;
}

Result<void> output_image_blocking(const OutputJob& job) {
    // Decoded even when the PNG is saved as it came: a broken image then fails before the
    // clipboard or the disk is touched.
    auto image = decode_image(job.png);
    if (!image)
        return fail(image.error());
    // Copying comes first and its failure ends the job, so nothing is saved. If the save fails
    // later, the copied image is already on the clipboard.
    if (job.copy)
        if (auto copied = job.services.copy_image(*image); !copied)
            return copied;
    if (!job.save)
        return {};

    const std::string ext = job.jpg ? "jpg" : "png";
    // Prefix "Shot " and stamp "2026-05-01 09.30.05" give "Shot 2026-05-01 09.30.05.png".
    const std::string name = job.prefix + job.stamp + "." + ext;
    const fs::path folder = save_dir_or_default(job.save_dir);
    std::optional<fs::path> chosen;
    if (job.ask) {
        if (job.services.bring_to_front)
            job.services.bring_to_front();
        auto answer = job.services.save_dialog(SaveDialog{folder, name, ext, ext});
        // The outer result is a failed dialog, the inner optional an answer without a file.
        if (!answer)
            return fail(answer.error());
        if (!*answer)
            return {}; // cancelled: nothing saved, nothing remembered
        chosen = **answer;
    } else {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) {
            // A link to a folder that is gone reads "File exists"; say what is there instead.
            std::error_code link_ec;
            // symlink_status looks at the link itself while exists follows it, so both together
            // pick out a link without a target.
            if (fs::is_symlink(fs::symlink_status(folder, link_ec)) && !fs::exists(folder, link_ec))
                return fail("could not save in " + folder.string() + ": it is a link to " +
                            fs::read_symlink(folder, link_ec).string() + ", which does not exist");
            return fail("could not create " + folder.string() + ": " + ec.message());
        }
    }

    std::vector<std::uint8_t> encoded;
    if (job.jpg) {
        auto jpeg = encode_jpeg(*image, job.jpg_quality);
        if (!jpeg)
            return fail(jpeg.error());
        encoded = std::move(*jpeg);
    }
    // A reference, not a copy: `encoded` and the job must outlive the view used by the writes
    // below. A PNG is written exactly as received.
    const std::vector<std::uint8_t>& bytes = job.jpg ? encoded : job.png;
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());

    fs::path path;
    if (chosen) {
        // The dialog has confirmed the replacement; the old file stays until the new one is complete.
        if (auto written = write_file_atomically(*chosen, view, replacing_file_mode(*chosen)); !written)
            return fail(written.error());
        path = *chosen;
    } else {
        // Takes a numbered name when this one is in use, so the path to remember comes from the
        // result and not from `name`.
        auto written = write_new_file(folder / name, view);
        if (!written)
            return fail(written.error());
        path = *written;
    }
    // Reached only after a complete write, so a failed save keeps the previous "lastSaved".
    if (job.services.remember)
        job.services.remember(path);
    if (job.reveal && job.services.reveal)
        job.services.reveal(path);
    return {};
}

void output_image(Application& app, std::vector<std::uint8_t> png, std::string stamp, std::string action,
                  std::function<void(Result<void>)> done) {
    // One snapshot taken before the task starts: settings changed while a dialog is open do not
    // affect this job.
    const Shot shot = app.action_targets().current_settings(app).shot;
    const OutputPlan plan = plan_output(action, shot.after);
    auto job = std::make_shared<OutputJob>();
    job->services = output_services(app);
    job->png = std::move(png);
    job->save_dir = shot.save_dir;
    job->prefix = shot.prefix;
    job->stamp = std::move(stamp);
    job->copy = plan.copy;
    job->save = plan.save;
    job->ask = plan.ask;
    job->jpg = shot.format == ShotFormat::Jpg;
    job->reveal = shot.reveal;
    job->jpg_quality = shot.jpg_quality;
    tasks::spawn_blocking([job, done = std::move(done)] {
        // Exceptions become an ordinary failure so that `done` is still called; otherwise the page
        // would get no answer and block_on_output would not get its result. `done` runs on the
        // worker thread.
        Result<void> result;
        try {
            result = output_image_blocking(*job);
        } catch (const std::exception& e) {
            result = fail(std::string("the output failed: ") + e.what());
        } catch (...) {
            result = fail(std::string("the output failed"));
        }
        done(std::move(result));
    });
}

Result<void> block_on_output(Application& app, std::vector<std::uint8_t> png, std::string stamp,
                             std::string action) {
    // Shared because std::function needs a callable that can be copied, and a promise can only be
    // moved.
    auto promise = std::make_shared<std::promise<Result<void>>>();
    auto result = promise->get_future();
    output_image(app, std::move(png), std::move(stamp), std::move(action),
                 [promise](Result<void> r) { promise->set_value(std::move(r)); });
    return result.get();
}

} // namespace kr
