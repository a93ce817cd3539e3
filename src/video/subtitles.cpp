/*
 * Finds the subtitle that belongs to a video and turns a subtitle file into UTF-8 text. Loading
 * checks the extension and the size, then reads with a cap, decodes, and rewrites styled files as
 * SRT. The search builds names from the video's stem, first by exact name and then by listing the
 * folder, and hands its pick to the same loader. The loader reports failure as a short code or the
 * system error's text; the search reduces that to an empty optional.
 */
#include "video/subtitles.h"

#include "video/media_files.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kr {
namespace {

std::string lower_ascii(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(g_ascii_tolower(c)); });
    return s;
}

} // namespace

// The buffer is one byte longer than the limit, so filling it proves an excess: with a limit of 4,
// a 5-byte input gives got = 5 and is refused, while 4 bytes end with got = 4. The descriptor
// stays open; the caller closes it.
Result<std::string> read_capped(int fd, std::size_t limit) {
    std::string bytes(limit + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break; // a FIFO without a writer: nothing more will come now
        if (n < 0)
            return fail(std::string(std::strerror(errno)));
        if (n == 0)
            break;
        got += std::size_t(n);
    }
    if (got > limit)
        return fail(std::string("subTooBig"));
    bytes.resize(got);
    return bytes;
}

Result<SubtitleFile> load_subtitle_file(const std::string& path) {
    const bool styled = has_media_extension(path, kStyledSubtitleExtensions);
    if (!styled && !has_media_extension(path, kSubtitleExtensions))
        return fail(std::string("subFormat"));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return fail(std::string(std::strerror(errno)));
    // Refuses a large file before it is opened; exactly 5 MiB still passes.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxSubtitleBytes)
        return fail(std::string("subTooBig"));
    // Non-blocking open: a FIFO named ".srt" cannot hold the caller.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return fail(std::string(std::strerror(errno)));
    // At most the limit and one byte: a file that grew since its status was read is still refused.
    auto bytes = read_capped(fd, kMaxSubtitleBytes);
    ::close(fd);
    if (!bytes)
        return fail(bytes.error());
    SubtitleFile s;
    s.path = utf8_text(path);
    if (auto last = last_component(path))
        s.name = utf8_text(*last);
    s.text = decode_subtitle_bytes(*bytes);
    // Must follow the decoding: the dialogue is looked for in text, not in raw bytes that may be
    // UTF-16.
    if (styled)
        s.text = styled_to_srt(s.text);
    return s;
}

std::optional<SubtitleFile> find_subtitle_for(const std::string& video_path) {
    auto last = last_component(video_path);
    if (!last)
        return std::nullopt;
    std::string_view name_part = *last;
    auto dot = name_part.rfind('.');
    // "a.b.mp4" gives "a.b"; a name whose only dot comes first, such as ".clip", stays whole
    // instead of giving an empty stem.
    std::string stem(dot == std::string_view::npos || dot == 0 ? name_part : name_part.substr(0, dot));
    std::string folder;
    {
        std::string_view p = video_path;
        while (p.size() > 1 && p.back() == '/')
            p.remove_suffix(1);
        auto slash = p.rfind('/');
        // "/a.mp4" keeps its slash and gives "/", "/v/a.mp4" gives "/v", and a bare "a.mp4" gives
        // the current folder.
        folder = slash == std::string_view::npos ? std::string(".")
                                                 : std::string(p.substr(0, slash == 0 ? 1 : slash));
    }
    if (stem.empty() || folder.empty())
        return std::nullopt;
    const std::string base = folder == "/" ? folder : folder + "/";
    for (const char* ext : {"srt", "vtt"}) {
        std::string candidate = base + stem + "." + ext;
        if (is_regular_file(candidate)) {
            auto s = load_subtitle_file(candidate);
            return s ? std::optional<SubtitleFile>(std::move(*s)) : std::nullopt;
        }
    }
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return std::nullopt;
    // The dot belongs to the prefix, so that "film" does not pick up "film2.en.srt".
    const std::string prefix = stem + ".";
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        std::string_view n = e->d_name;
        if (!n.starts_with(prefix))
            continue;
        if (has_media_extension(n, kSubtitleExtensions))
            names.emplace_back(n);
    }
    ::closedir(dir);
    // Only moves the ".en." names ahead. Within each group the order readdir gave stands, and that
    // order is up to the file system.
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return lower_ascii(a).find(".en.") != std::string::npos &&
               lower_ascii(b).find(".en.") == std::string::npos;
    });
    if (names.empty())
        return std::nullopt;
    auto s = load_subtitle_file(base + names.front());
    return s ? std::optional<SubtitleFile>(std::move(*s)) : std::nullopt;
}

OrderedJson subtitle_file_json(const SubtitleFile& s) {
    OrderedJson j = OrderedJson::object();
    j["path"] = s.path;
    j["name"] = s.name;
    j["text"] = s.text;
    return j;
}

} // namespace kr
