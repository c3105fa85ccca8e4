#pragma once
// What the subtitles route serves: SRT in UTF-8 (utils/subtitles.h), either made once when the
// cast was prepared (and replaced when a track taken out of the media is complete), or read from
// a file that may appear or change during the cast, converted again whenever it changed.
//
// Threads: any thread; the text is guarded by a lock that is never held while a file is read or
// converted.

#include <memory>
#include <mutex>
#include <string>

#include "httphandlers/http_date.h"
#include "httphandlers/http_server.h"

namespace velza::httphandlers {

class SubtitlesFeed {
  public:
    // The file at `path` (resolved already: no link on it is followed), in `encoding` when given.
    [[nodiscard]] static std::shared_ptr<SubtitlesFeed> from_file(std::string path,
                                                                  std::string encoding = {});
    // Text already SRT in UTF-8.
    [[nodiscard]] static std::shared_ptr<SubtitlesFeed> from_text(std::string srt);

    // True for a feed that reads its file on request (which may take a while).
    [[nodiscard]] bool reads_file() const { return !path_.empty(); }
    // The text from now on (a track's full text once it was taken out of the media).
    void replace(std::string srt);

    struct Text {
        std::shared_ptr<const std::string> srt;
        ModTime time;
    };
    // The text to serve now: none when there is no file or it holds no subtitles.
    [[nodiscard]] Text current();

  private:
    SubtitlesFeed() = default;
    std::string path_;  // empty for text
    std::string encoding_;
    std::mutex mu_;
    Text text_;              // guarded by mu_
    std::string file_mark_;  // guarded by mu_: inode, size and time of the file text_ came from
};

// The subtitles route: 200 with "text/srt; charset=utf-8" and ranges, or 404 "404 page not found"
// while there is nothing to serve.
[[nodiscard]] Handler subtitles_handler(std::shared_ptr<SubtitlesFeed> feed);

}  // namespace velza::httphandlers
