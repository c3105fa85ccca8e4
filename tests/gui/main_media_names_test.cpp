// Extension, subtitle-candidate and next-file rules of the media choice.

#include <gtest/gtest.h>

#include "internal/gui/media_names.h"

namespace velza::gui {
namespace {

// Lower case only. The comparison is exact, which is why c.MP4 does not count as media in the
// next-file table.
const std::vector<std::string> kFormats = {".mp4",  ".avi", ".mkv",  ".mpeg", ".mov",
                                           ".webm", ".m4v", ".mpv",  ".mp3",  ".flac",
                                           ".wav",  ".jpg", ".jpeg", ".png"};

TEST(MediaNames, ExtensionAndSubsCandidate) {
    struct Case {
        const char* path;
        const char* ext;
        const char* subs;
    };
    // The extension runs from the last dot of the last path piece, and both slash and backslash
    // end a piece. In a.b\clip the dot belongs to the folder, so there is no extension and .srt is
    // appended; otherwise .srt replaces the extension, and archive.tar.gz loses only .gz.
    const Case cases[] = {
        {"/v/movie.mp4", ".mp4", "/v/movie.srt"},
        {"/v/clip", "", "/v/clip.srt"},
        {"a.b\\clip", "", "a.b\\clip.srt"},
        {"a.b/clip", "", "a.b/clip.srt"},
        {"C:\\Videos\\film.mkv", ".mkv", "C:\\Videos\\film.srt"},
        {"/v/archive.tar.gz", ".gz", "/v/archive.tar.srt"},
        {"/v/.hidden", ".hidden", "/v/.srt"},
        {"", "", ".srt"},
        {"/v/name.", ".", "/v/name.srt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file_extension(c.path), c.ext) << c.path;
        EXPECT_EQ(subs_candidate(c.path), c.subs) << c.path;
    }
}

TEST(MediaNames, NextMediaTable) {
    const std::vector<std::string> folder = {"a.mp4", "b.txt", "c.MP4", "d.avi"};
    struct Case {
        const char* name;
        std::vector<std::string> entries;
        const char* current;
        std::optional<std::string> want;
    };
    // Entries without a known extension are dropped first, so folder shrinks to a.mp4 and d.avi.
    // The entry after the current one is taken, wrapping at the end. A lone media file yields
    // itself, while nullopt means the current name is not among the media entries.
    const std::vector<Case> cases = {
        {"case kept: c.MP4 is skipped", folder, "a.mp4", "d.avi"},
        {"last wraps to the first", folder, "d.avi", "a.mp4"},
        {"not a media entry: no change", folder, "c.MP4", std::nullopt},
        {"unknown name: no change", folder, "zz.mp4", std::nullopt},
        {"only media file stays chosen", {"only.mkv", "x.txt"}, "only.mkv", "only.mkv"},
        {"empty folder", {}, "a.mp4", std::nullopt},
        {"middle of three", {"1.mp3", "2.png", "3.wav"}, "2.png", "3.wav"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(next_media_name(c.entries, "/m", c.current, kFormats), c.want) << c.name;
    }
}

TEST(MediaNames, PathPieces) {
    EXPECT_EQ(base_name("/a/b/c.mp4"), "c.mp4");
    EXPECT_EQ(base_name("c.mp4"), "c.mp4");
    EXPECT_EQ(dir_name("/a/b/c.mp4"), "/a/b");
    // The root keeps its slash, a bare name gives ".", and join_path adds a slash only where none
    // is there.
    EXPECT_EQ(dir_name("/c.mp4"), "/");
    EXPECT_EQ(dir_name("c.mp4"), ".");
    EXPECT_EQ(join_path("/a", "b"), "/a/b");
    EXPECT_EQ(join_path("/a/", "b"), "/a/b");
}

}  // namespace
}  // namespace velza::gui
