/*
 * Turns a stored clip into a list of clipboard targets and hands it to the clipboard writer. The
 * text part of each offer is also kept in a global under a mutex, so that a later call can put the
 * same text on PRIMARY without reading the clip again. A write to the clipboard therefore has to
 * come before the PRIMARY offer, which fails when nothing with text was kept.
 */
#include "clips/pasteboard.h"

#include "clips/x11_clipboard.h"
#include "platform/linux/linux_platform.h"

#include <glib.h>

#include <mutex>

namespace kr {
namespace {

// The text targets of the clip last put back: a terminal that pastes PRIMARY gets the same text.
std::mutex g_last_mutex;
// Guarded by g_last_mutex. Replaced whole by each clip that yields an offer, so an image clip
// clears the text of the one before it.
ClipboardOffer g_last_text;

} // namespace

std::optional<std::string> file_uri(const std::string& path) {
    // A NUL inside the path would cut it short at c_str() and give the URI of another file.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
        return std::nullopt;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri)
        return std::nullopt;
    std::string out(uri);
    g_free(uri);
    return out;
}

Result<ClipboardOffer> clip_offer(const ClipContent& content, bool plain) {
    ClipboardOffer offer;
    offer.targets.push_back({kClipMarkerType, "", ClipboardOffer::Form::Bytes});
    if (!plain && !content.files.empty()) {
        std::string uri_list, copied = "copy";
        std::size_t made = 0;
        for (const auto& path : content.files) {
            auto uri = file_uri(path);
            if (!uri)
                continue;
            uri_list += *uri + "\r\n";
            copied += "\n" + *uri;
            ++made;
        }
        // Paths without a URI are skipped one by one; the offer fails only when none is left.
        if (made == 0)
            return fail(std::string("no file gives a URI"));
        offer.targets.push_back({"text/uri-list", uri_list, ClipboardOffer::Form::Bytes});
        offer.targets.push_back({"x-special/gnome-copied-files", copied, ClipboardOffer::Form::Bytes});
        if (content.text)
            offer.add_text(*content.text);
        return offer;
    }
    // A plain paste of an image clip also comes here, and fails with "no text" unless the clip has
    // text or files.
    if (plain || !content.png) {
        std::string text;
        if (plain && !content.files.empty()) {
            for (std::size_t i = 0; i < content.files.size(); ++i)
                text += (i ? "\n" : "") + content.files[i];
        } else if (content.text) {
            text = *content.text;
        } else {
            return fail(std::string("no text"));
        }
        offer.add_text(text);
        if (!plain) {
            if (content.html)
                offer.targets.push_back({"text/html", *content.html, ClipboardOffer::Form::Bytes});
            if (content.rtf)
                offer.targets.push_back({"text/rtf", *content.rtf, ClipboardOffer::Form::Bytes});
        }
        return offer;
    }
    // Image mode leaves out the clip's text, even when it has some.
    offer.png = *content.png;
    return offer;
}

PResult<void> LinuxPlatform::write_clip_to_pasteboard(const ClipContent& content, bool plain) {
    auto offer = clip_offer(content, plain);
    if (!offer)
        return fail(PlatformError::failed("pasteboard"));
    {
        // Keeps the marker and the plain text targets; text/html, text/rtf and the file lists are
        // dropped. The lock is released before the clipboard is written, so it is held for the
        // move alone.
        ClipboardOffer text;
        for (const auto& t : offer->targets)
            if (t.form == ClipboardOffer::Form::Text || t.name.starts_with("text/plain") || t.name == kClipMarkerType)
                text.targets.push_back(t);
        std::lock_guard lock(g_last_mutex);
        g_last_text = std::move(text);
    }
    if (!write_clipboard_offer(std::move(*offer)))
        return fail(PlatformError::failed("pasteboard"));
    return {};
}

} // namespace kr

namespace kr {
Result<void> offer_last_clip_as_primary() {
    ClipboardOffer text;
    {
        std::lock_guard lock(g_last_mutex);
        // A copy, so the same clip can be offered on PRIMARY again.
        text = g_last_text;
    }
    if (text.targets.size() < 2) // the marker alone: no text
        return fail(std::string("the clip has no text"));
    return write_clipboard_offer(std::move(text), XSelection::Primary);
}
} // namespace kr
