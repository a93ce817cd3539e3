// The player's file rules over temporary folders: subtitle matching and decoding, opening a video, and the
// pure parts of the page's look-up and frame requests.
#include "lib/invoke.h"
#include "lookup/panel_layout.h"
#include "video/asset_scheme.h"
#include "video/media_server.h"
#include "video/player.h"
#include "video/subtitles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

using namespace kr;
namespace fs = std::filesystem;

namespace {

// Owns one new folder for the length of a scope. The process id separates runs and the counter
// separates objects within a run, so tests and table rows never see each other's files.
class TempDir {
  public:
    TempDir() {
        static int n = 0;
        m_dir = fs::temp_directory_path() /
                ("kr-player-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        fs::create_directories(m_dir);
    }
    // Deletes whatever is inside as well, including files made by outside tools such as iconv and
    // ffmpeg.
    ~TempDir() { fs::remove_all(m_dir); }
    // Written in binary so that byte order marks, line ends and invalid sequences arrive
    // unchanged. The stream is closed when the statement ends, so the file is complete when the
    // path is returned. An existing file of that name is replaced.
    fs::path write(const std::string& name, const std::string& bytes) const {
        fs::path p = m_dir / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    const fs::path& path() const { return m_dir; }

  private:
    fs::path m_dir;
};

// Splits each 16-bit unit into two bytes in the order asked for and adds no mark. For example,
// 0x4E16 becomes 16 4E in little-endian and 4E 16 in big-endian. Units are not checked, so lone
// surrogates pass through, which the malformed rows rely on.
std::string utf16(const std::u16string& s, bool little) {
    std::string out;
    for (char16_t c : s) {
        char lo = char(c & 0xFF), hi = char(c >> 8);
        out += little ? lo : hi;
        out += little ? hi : lo;
    }
    return out;
}

// A probe result with nothing wrong in it. Tests change a single field, so a refusal can be put
// down to that field.
VideoInfo playable_video() {
    VideoInfo v;
    v.duration = 1;
    v.width = 640;
    v.height = 360;
    v.fps = 30;
    v.has_video = true;
    v.has_audio = true;
    v.playable = true;
    v.codec = "avc1";
    return v;
}

} // namespace

// Each row gives raw file bytes and the UTF-8 text they must become. What cannot be decoded turns
// into U+FFFD, the bytes EF BF BD, and the readable text around it stays.
TEST(SubtitleDecoding, EveryByteOrderMarkAndMalformedInputDecodesWithoutLoss) {
    // The last character lies outside the 16-bit range. It is the surrogate pair D83D DE00 here
    // and the four bytes F0 9F 98 80 in the UTF-8 string, so the UTF-16 rows also check that pairs
    // are joined.
    const std::u16string text = u"1\n00:00:01,000 --> 00:00:02,000\nHé 世界 \U0001F600";
    const std::string utf8 = "1\n00:00:01,000 --> 00:00:02,000\nHé 世界 \xF0\x9F\x98\x80";
    // Two rows worth tracing: in "a C3 (b" the byte C3 announces a second byte, but the bracket
    // cannot be one, so C3 alone is replaced and the bracket kept. "ab" in UTF-16 is four bytes,
    // and a fifth has no partner and is dropped.
    struct Row {
        const char* name;
        std::string bytes;
        std::string text;
    } rows[] = {
        {"plain UTF-8", utf8, utf8},
        {"UTF-8 mark dropped", "\xEF\xBB\xBF" + utf8, utf8},
        {"UTF-16 LE", "\xFF\xFE" + utf16(text, true), utf8},
        {"UTF-16 BE", "\xFE\xFF" + utf16(text, false), utf8},
        {"odd last byte dropped", "\xFF\xFE" + utf16(u"ab", true) + "c", "ab"},
        {"lone high surrogate", "\xFF\xFE" + utf16(std::u16string(1, char16_t(0xD83D)) + u"x", true),
         "\xEF\xBF\xBDx"},
        {"lone low surrogate", "\xFE\xFF" + utf16(std::u16string(1, char16_t(0xDE00)), false),
         "\xEF\xBF\xBD"},
        {"high surrogate at the end", "\xFE\xFF" + utf16(u"a" + std::u16string(1, char16_t(0xD83D)), false),
         "a\xEF\xBF\xBD"},
        {"bad UTF-8 replaced", "a\xC3(b", "a\xEF\xBF\xBD(b"},
        {"one byte", "x", "x"},
        {"empty", "", ""},
        {"mark only", "\xFF\xFE", ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(decode_subtitle_bytes(r.bytes), r.text) << r.name;
}

// The files carry no mark, so the loader has to tell the encoding from the bytes alone. The
// samples have several cues each, which gives it some text to judge by.
TEST(SubtitleDecoding, LegacyEncodingsAreDetectedAndRead) {
    TempDir d;
    const std::string simplified = "1\n00:00:01,000 --> 00:00:03,000\n我们明天早上去公园散步吧。\n\n"
                                   "2\n00:00:03,500 --> 00:00:06,000\n这部电影讲述了一个关于友谊的故事。\n\n"
                                   "3\n00:00:06,500 --> 00:00:09,000\n你今天晚上有时间吗？我想请你吃饭。\n";
    const std::string traditional = "1\n00:00:01,000 --> 00:00:03,000\n我們明天早上去公園散步吧。\n\n"
                                    "2\n00:00:03,500 --> 00:00:06,000\n這部電影講述了一個關於友誼的故事。\n\n"
                                    "3\n00:00:06,500 --> 00:00:09,000\n你今天晚上有時間嗎？我想請你吃飯。\n";
    const std::string japanese = "1\n00:00:01,000 --> 00:00:03,000\n明日の朝、公園を散歩しましょう。\n\n"
                                 "2\n00:00:03,500 --> 00:00:06,000\nこの映画は友情についての物語です。\n\n"
                                 "3\n00:00:06,500 --> 00:00:09,000\n今晩、時間がありますか？ご飯をおごりたいです。\n";
    // The name serves both as the iconv target and as the file name. The text is a reference, so
    // the strings above must outlive the table.
    struct Row {
        const char* encoding; // as iconv names it
        const std::string& text;
    } rows[] = {
        {"GBK", simplified},     {"GB18030", simplified}, {"BIG5", traditional},
        {"SHIFT_JIS", japanese}, {"UTF-16LE", simplified}, {"UTF-16BE", japanese}, // no mark
    };
    const fs::path utf8 = d.write("utf8.txt", "");
    for (const auto& r : rows) {
        // The same source file is refilled for each row. The temporary stream closes at the end of
        // the statement, which puts the text on disk before iconv opens it.
        std::ofstream(utf8, std::ios::binary | std::ios::trunc) << r.text;
        const fs::path file = d.path() / (std::string(r.encoding) + ".srt");
        const std::string cmd = "iconv -f UTF-8 -t " + std::string(r.encoding) + " '" + utf8.string() + "' > '" +
                                file.string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        auto s = load_subtitle_file(file.string());
        ASSERT_TRUE(s) << r.encoding << ": " << s.error();
        // Compared as a whole: a wrong guess between related encodings would still load but change
        // some characters.
        EXPECT_EQ(s->text, r.text) << r.encoding;
    }
}

// ASS and SSA files are reduced to numbered cues. The first part runs files written by ffmpeg
// through the loader, the second feeds hand-written text straight to the converter for cases
// ffmpeg does not produce.
TEST(SubtitleLoading, StyledSubtitlesComeAsTheirDialogueLines) {
    TempDir d;
    const fs::path srt = d.write("two.srt", "1\n00:00:00,500 --> 00:00:02,000\nHello, there\n\n"
                                            "2\n00:00:02,500 --> 00:00:04,000\nSecond\n<i>line</i>\n");
    // Times keep the styled format with hundredths, so 00:00:00,500 comes back as 0:00:00.50. The
    // comma in "Hello, there" survives because text is the last field and takes the rest of the
    // line. Override codes such as {\i1} are passed on untouched, and a line break code becomes a
    // real new line.
    const std::string want = "1\n0:00:00.50 --> 0:00:02.00\nHello, there\n\n"
                             "2\n0:00:02.50 --> 0:00:04.00\nSecond\n{\\i1}line{\\i0}\n\n";
    for (const char* ext : {"ass", "ssa"}) {
        const fs::path styled = d.path() / (std::string("two.") + ext);
        const std::string cmd = "ffmpeg -nostdin -v error -y -i '" + srt.string() + "' '" + styled.string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        auto s = load_subtitle_file(styled.string());
        ASSERT_TRUE(s) << ext << ": " << s.error();
        EXPECT_EQ(s->text, want) << ext;
    }
    // In the first row the Format line puts End before Start, so the values 3.00 and 1.00 must be
    // matched by name and give 1.00 to 3.00. The hard space code becomes a space, carriage returns
    // go, and neither the Dialogue line before the events section nor the Comment line yields a
    // cue.
    struct Row {
        const char* name;
        std::string text;
        std::string srt;
    } rows[] = {
        {"fields in another order, hard space, lines outside the events",
         "[Script Info]\r\nDialogue: 0,0:00:09.00,0:00:10.00,x\r\n[Events]\r\n"
         "Format: Marked, Text2, End, Start, Style, Name, Text\r\n"
         "Dialogue: Marked=0,a,0:00:03.00,0:00:01.00,S,,one\\htwo, three\r\n"
         "Comment: 0,0:00:04.00,0:00:05.00,S,,not shown\r\n",
         "1\n0:00:01.00 --> 0:00:03.00\none two, three\n\n"},
        {"an event with too few fields", "[Events]\nFormat: Start, End, Text\nDialogue: 0:00:01.00\n", ""},
        {"no events", "[Script Info]\nTitle: x\n", ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(styled_to_srt(r.text), r.srt) << r.name;
}

// The limit is inclusive: a file of exactly kMaxSubtitleBytes loads and one more byte is refused.
// The extension is compared without regard to case, and the reported name keeps the case of the
// file.
TEST(SubtitleLoading, TheFiveMebibyteLimitAndNamesAreKeptExactly) {
    TempDir d;
    struct Row {
        const char* name;
        std::string file;
        std::size_t size;
        std::string error; // empty: loads
    } rows[] = {
        {"exactly 5 MiB loads", "exact.srt", kMaxSubtitleBytes, ""},
        {"one byte more is too big", "over.srt", kMaxSubtitleBytes + 1, "subTooBig"},
        {"vtt in capitals loads", "caps.VTT", 10, ""},
        {"a text file is the wrong format", "notes.txt", 10, "subFormat"},
        {"no extension", "srt", 10, "subFormat"},
    };
    for (const auto& r : rows) {
        // Plain ASCII letters decode to themselves, so the length of the text can be compared with
        // the size of the file.
        auto p = d.write(r.file, std::string(r.size, 'a'));
        auto s = load_subtitle_file(p.string());
        if (r.error.empty()) {
            ASSERT_TRUE(s) << r.name << ": " << s.error();
            EXPECT_EQ(s->text.size(), r.size) << r.name;
            EXPECT_EQ(s->name, r.file) << r.name;
            EXPECT_EQ(s->path, p.string()) << r.name;
        } else {
            ASSERT_FALSE(s) << r.name;
            EXPECT_EQ(s.error(), r.error) << r.name;
        }
    }
    // A missing file gives the system's own error text, not one of the short error words used for
    // size and format.
    auto missing = load_subtitle_file((d.path() / "gone.srt").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    // A folder with a fitting extension passes the name check, so it has to be refused at a later
    // step.
    fs::create_directories(d.path() / "folder.srt");
    EXPECT_FALSE(load_subtitle_file((d.path() / "folder.srt").string()));
}

// A pipe has no size to ask for in advance, so it stands for a file that grows after it was
// measured. The reader has to find the limit by reading: one byte beyond 100 is enough to know
// that there is too much.
TEST(SubtitleLoading, MoreBytesThanTheStatusSaidAreCutAtTheLimit) {
    // The status said the file was small; the read itself must still stop at the limit plus one byte.
    struct Row {
        const char* name;
        std::size_t sent;
        bool ok;
    } rows[] = {
        {"under", 99, true}, {"exactly", 100, true}, {"one more", 101, false}, {"far more", 5000, false}};
    for (const auto& r : rows) {
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        // Writes from a second thread, as a write larger than the pipe can hold would block until
        // someone reads. A write may take only part of the data, hence the loop. Closing the end
        // afterwards is what tells the reader that the data is complete.
        std::thread writer([&] {
            std::string data(r.sent, 'x');
            std::size_t off = 0;
            while (off < data.size()) {
                ssize_t n = ::write(p[1], data.data() + off, data.size() - off);
                if (n <= 0)
                    break;
                off += std::size_t(n);
            }
            ::close(p[1]);
        });
        // With 100 bytes sent the reader gets them all and then sees the end; with 101 it reports
        // the error without needing to take in the rest, which matters for the 5000-byte row.
        auto got = read_capped(p[0], 100);
        ::close(p[0]); // a writer still blocked gets EPIPE
        // Joined after the read end is closed. The other way round, a writer stuck on a full pipe
        // would never finish and neither would the test.
        writer.join();
        ASSERT_EQ(bool(got), r.ok) << r.name;
        if (got)
            EXPECT_EQ(got->size(), r.sent) << r.name;
        else
            EXPECT_EQ(got.error(), "subTooBig") << r.name;
    }
}

// The search tries the video's stem with .srt, then with .vtt, and lists the folder for names with
// a tag after the stem only if both are missing. The first candidate found is final: if it is too
// big the answer is "none", even with a good file next in line.
TEST(SubtitleMatching, TheFirstCandidateDecidesInTheDocumentedOrder) {
    // In the second row the plain movie.vtt beats the tagged movie.en.srt, so the stem counts for
    // more than the extension. The tag is compared lower-cased but the stem is not, and
    // "movies.srt" fails because a dot must follow the stem directly.
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::size_t>> files; // name, size
        std::string expected;                                   // "" = none
    } rows[] = {
        {"srt before vtt and tagged names",
         {{"movie.srt", 3}, {"movie.en.vtt", 3}, {"movie.vtt", 3}},
         "movie.srt"},
        {"vtt when no srt", {{"movie.vtt", 3}, {"movie.en.srt", 3}}, "movie.vtt"},
        {".en. first", {{"movie.zh.srt", 3}, {"movie.en.srt", 3}}, "movie.en.srt"},
        {".en. compared lower-cased", {{"movie.fr.srt", 3}, {"movie.EN.srt", 3}}, "movie.EN.srt"},
        {"stem is case-sensitive", {{"MOVIE.en.srt", 3}}, ""},
        {"a too-big srt stops the search", {{"movie.srt", kMaxSubtitleBytes + 1}, {"movie.vtt", 3}}, ""},
        {"a too-big first candidate stops the listing", {{"movie.en.srt", kMaxSubtitleBytes + 1}}, ""},
        {"other extensions ignored", {{"movie.en.txt", 3}, {"movie.ass", 3}}, ""},
        {"a name without the dot after the stem", {{"movies.srt", 3}}, ""},
        {"nothing there", {}, ""},
    };
    for (const auto& r : rows) {
        // A new folder for each row, because a file left from the row before could win the search.
        TempDir d;
        auto video = d.write("movie.mp4", "v");
        for (const auto& [name, size] : r.files)
            d.write(name, std::string(size, 's'));
        auto s = find_subtitle_for(video.string());
        if (r.expected.empty()) {
            EXPECT_FALSE(s) << r.name << ": got " << (s ? s->name : "");
        } else {
            ASSERT_TRUE(s) << r.name;
            EXPECT_EQ(s->name, r.expected) << r.name;
        }
    }
}

// Unlike a file that is too big, a folder called clip.srt is passed over and the search goes on to
// clip.vtt.
TEST(SubtitleMatching, AFolderSrtIsNoCandidateButAFolderNamedLikeOneStopsNothing) {
    TempDir d;
    auto video = d.write("clip.mov", "v");
    fs::create_directories(d.path() / "clip.srt");
    d.write("clip.vtt", "WEBVTT");
    auto s = find_subtitle_for(video.string());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->name, "clip.vtt");
    EXPECT_EQ(s->text, "WEBVTT");
    // The root path has no file name, so there is no stem to search for; the answer is none and
    // not an error.
    EXPECT_FALSE(find_subtitle_for("/"));
}

// The probe and the step that lets the page read the file are passed in as functions, so each
// outcome can be produced without real media. The files hold a single byte, as their contents are
// never judged here.
TEST(VideoOpening, EveryOutcomeOfLoadVideoFile) {
    TempDir d;
    auto mp4 = d.write("movie.mp4", "v").string();
    d.write("movie.srt", "1\n");
    auto mkv = d.write("movie.mkv", "v").string();
    auto upper = d.write("CLIP.MOV", "v").string();
    fs::create_directories(d.path() / "dir.mp4");
    VideoInfo audio_only = playable_video();
    audio_only.has_video = false;
    VideoInfo unplayable = playable_video();
    unplayable.playable = false;
    struct Row {
        const char* name;
        std::string path;
        PResult<VideoInfo> probe;
        std::string error;
        bool info;
    } rows[] = {
        {"playable video with its subtitle", mp4, playable_video(), "", true},
        {"capital extension", upper, playable_video(), "", true},
        {"probe failure opens with info null", mp4, fail(PlatformError::unsupported("media")), "", false},
        {"no video track", mp4, audio_only, "format", false},
        {"not playable", mp4, unplayable, "format", false},
        {"mkv is the wrong format", mkv, playable_video(), "format", false},
        {"missing file", (d.path() / "gone.mp4").string(), playable_video(), "notFound", false},
        {"a folder", (d.path() / "dir.mp4").string(), playable_video(), "notFound", false},
        {"NUL inside", std::string("a\0b.mp4", 7), playable_video(), "notFound", false},
    };
    // The mkv, missing and folder rows carry a good probe result, so their errors must come from
    // the path and not from the probe. The row with a NUL gives its length, 7, since the string
    // would otherwise end after the first letter.
    for (const auto& r : rows) {
        std::vector<std::string> allowed;
        auto v = load_video_file(
            r.path, [&](const std::string&) { return r.probe; },
            [&](const std::string& p) -> Result<void> {
                allowed.push_back(p);
                return {};
            });
        if (!r.error.empty()) {
            ASSERT_FALSE(v) << r.name;
            EXPECT_EQ(v.error(), r.error) << r.name;
            // A refused video has no fields to compare, so the rest of the loop is for the rows
            // that open.
            continue;
        }
        ASSERT_TRUE(v) << r.name << ": " << v.error();
        EXPECT_EQ(v->path, r.path) << r.name;
        // Exactly one entry, with the path as given: the page may read the video itself and
        // nothing else, not even the subtitle, whose text travels inside the answer.
        EXPECT_EQ(allowed, std::vector<std::string>{r.path}) << r.name << ": the file is served to the page";
        EXPECT_EQ(v->info.has_value(), r.info) << r.name;
    }
    // The last argument may be null, in which case no permission step runs and the video still
    // opens.
    auto with_sub = load_video_file(
        mp4, [](const std::string&) -> PResult<VideoInfo> { return playable_video(); }, nullptr);
    ASSERT_TRUE(with_sub);
    ASSERT_TRUE(with_sub->subtitle);
    EXPECT_EQ(with_sub->subtitle->name, "movie.srt");
    // When permission is refused the whole load fails with that error, since the page could not
    // read the file anyway.
    auto refused = load_video_file(
        mp4, [](const std::string&) -> PResult<VideoInfo> { return playable_video(); },
        [](const std::string&) -> Result<void> { return fail(std::string("scope refused")); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "scope refused");
}

// Compared as text, so the order of the keys and the form of the numbers count too: sizes are
// doubles and print as 640.0. A missing info or subtitle is written as null and not left out, so
// the keys stay the same.
TEST(VideoOpening, TheVideoFileJsonHasItsFourKeysInOrder) {
    VideoFile v{"/a/movie.mp4", "movie.mp4", playable_video(),
                SubtitleFile{"/a/movie.srt", "movie.srt", "x"}};
    EXPECT_EQ(
        video_file_json(v).dump(),
        R"({"path":"/a/movie.mp4","name":"movie.mp4","info":{"duration":1.0,"width":640.0,"height":360.0,)"
        R"("fps":30.0,"hasVideo":true,"hasAudio":true,"playable":true,"codec":"avc1"},)"
        R"("subtitle":{"path":"/a/movie.srt","name":"movie.srt","text":"x"}})");
    EXPECT_EQ(video_file_json(VideoFile{"/m.mp4", "m.mp4", {}, {}}).dump(),
              R"({"path":"/m.mp4","name":"m.mp4","info":null,"subtitle":null})");
}

// Absent and null both mean "no line" and succeed with an empty value. Anything else must be an
// array of exactly two numbers, and an error names both the argument and the command.
TEST(VideoLookup, TheLineArgumentIsTwoNumbersOrAbsent) {
    struct Row {
        const char* name;
        Json args;
        bool ok;
        std::optional<std::pair<double, double>> line;
    } rows[] = {
        {"absent", Json{{"text", "a"}}, true, std::nullopt},
        {"null", Json{{"text", "a"}, {"line", nullptr}}, true, std::nullopt},
        {"two numbers", Json{{"text", "a"}, {"line", {400, 430.5}}}, true, std::pair{400.0, 430.5}},
        {"three numbers", Json{{"text", "a"}, {"line", {1, 2, 3}}}, false, std::nullopt},
        {"one number", Json{{"text", "a"}, {"line", {1}}}, false, std::nullopt},
        {"a string inside", Json{{"text", "a"}, {"line", {1, "2"}}}, false, std::nullopt},
        {"not an array", Json{{"text", "a"}, {"line", 4}}, false, std::nullopt},
    };
    for (const auto& r : rows) {
        auto got = read_lookup_line(&r.args);
        ASSERT_EQ(bool(got), r.ok) << r.name;
        if (got)
            EXPECT_EQ(*got, r.line) << r.name;
        else
            EXPECT_NE(got.error().find("invalid args `line` for command `video_lookup`"), std::string::npos)
                << got.error();
    }
    // The second argument is the top of the page on the screen: 400 + 100 and 430 + 100.
    EXPECT_EQ(lookup_band({400, 430}, 100), (PanelBand{500, 530}));
}

// Covers the three small readers behind a frame request: the action word, the time stamp header
// and the size in the PNG header.
TEST(VideoFrame, ActionsStampsAndPngSizes) {
    struct ActionRow {
        const char* action;
        std::optional<FrameAction> expected;
    } actions[] = {
        {"copy", FrameAction::Output}, {"save", FrameAction::Output}, {"saveAs", FrameAction::Output},
        {"pin", FrameAction::Pin},     {"ocr", FrameAction::Ocr},     {"translate", FrameAction::Translate},
        {"copyKeep", std::nullopt},    {"both", std::nullopt},        {"", std::nullopt},
        {"Copy", std::nullopt},
    };
    // Copy, save and saveAs share one value, so the word itself is still needed later to tell them
    // apart. Matching is exact and case-sensitive; an unknown or empty word gives no action.
    for (const auto& r : actions)
        EXPECT_EQ(frame_action(r.action), r.expected) << r.action;

    // There are two kinds of bad character. A control or non-ASCII byte makes the whole header
    // count as absent, while a tab or a slash is just left out and the rest kept. Dropping slashes
    // turns "../x" into "..x", so the stamp cannot name another folder. The length is cut to 32
    // characters.
    struct StampRow {
        const char* name;
        std::optional<std::string> header;
        std::string stamp;
    } stamps[] = {
        {"absent", std::nullopt, ""},
        {"kept", std::string("2026-01-02 10.11.12"), "2026-01-02 10.11.12"},
        {"non-ASCII makes it absent", std::string("2026 \xC3\xA9t\xC3\xA9"), ""},
        {"control byte makes it absent", std::string("a\x01"), ""},
        {"a tab is allowed and dropped", std::string("a\tb"), "ab"},
        {"first 32 characters", std::string(40, '7'), std::string(32, '7')},
        {"slashes dropped", std::string("../x"), "..x"},
    };
    for (const auto& r : stamps) {
        RawBody body;
        if (r.header)
            body.headers["x-stamp"] = *r.header;
        EXPECT_EQ(frame_stamp(body), r.stamp) << r.name;
    }

    // The size is big-endian: 0x0780 is 7 * 256 + 128 = 1920 and 0x0438 is 4 * 256 + 56 = 1080.
    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0,    13,
                                     'I',  'H', 'D', 'R', 0,    0,    0x07, 0x80, 0, 0, 0x04, 0x38};
    EXPECT_EQ(png_header_size(png), (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
    auto broken = png;
    // One wrong byte in the signature is enough for the size to be ignored. The fallback is 1 by 1
    // and not zero, and input too short to hold a header gets the same.
    broken[1] = 'X';
    EXPECT_EQ(png_header_size(broken), (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
    EXPECT_EQ(png_header_size({1, 2, 3}), (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
}

// A file is served if its exact path was allowed before. Everything else gets 404, so the answer
// does not show whether the file exists or is merely not allowed.
TEST(AssetScheme, OnlyAllowedFilesAreServedByExactPath) {
    TempDir d;
    auto png = d.write("pic 1.png", "\x89PNG-bytes").string();
    auto other = d.write("other.png", "secret").string();
    ASSERT_TRUE(allow_asset_path(png));
    // Escapes every byte that is no letter or digit, the slashes included, and puts one plain
    // slash in front: "/tmp/a b" becomes "/%2Ftmp%2Fa%20b". The buffer holds the three characters
    // of an escape and the closing zero.
    auto encode = [](const std::string& p) {
        std::string out = "/";
        for (unsigned char c : p) {
            char b[4];
            std::snprintf(b, sizeof b, "%%%02X", c);
            out += std::isalnum(c) ? std::string(1, char(c)) : std::string(b);
        }
        return out;
    };
    // The dot-dot row would lead to the allowed file if it were simplified, yet it is refused: the
    // decoded text has to equal the allowed path. Allowing a file does not open its folder either,
    // as the last row shows.
    struct Row {
        const char* name;
        std::string request;
        int status;
    } rows[] = {
        {"the allowed file", encode(png), 200},
        {"a file never allowed", encode(other), 404},
        {"a dot-dot path to the allowed file", encode(d.path().string() + "/x/../pic 1.png"), 404},
        {"a broken escape", "/%2", 404},
        {"the folder", encode(d.path().string()), 404},
    };
    for (const auto& r : rows) {
        SchemeResponse got = serve_asset_file(r.request);
        EXPECT_EQ(got.status, r.status) << r.name;
        if (r.status == 200) {
            EXPECT_EQ(std::string(got.bytes.begin(), got.bytes.end()), "\x89PNG-bytes");
            EXPECT_EQ(got.content_type, "image/png");
        } else {
            // Looks for the other file's contents in the body, so a 404 that still carried the
            // data would be caught.
            EXPECT_EQ(std::string(got.bytes.begin(), got.bytes.end()).find("secret"), std::string::npos)
                << r.name;
        }
    }
}
