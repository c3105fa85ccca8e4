// The subtitles route: SRT in UTF-8 from text made for the cast or from a file read anew when it
// changes.

#include "httphandlers/subtitles_feed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "httphandlers/serve_content.h"
#include "utils/dlna.h"
#include "utils/subtitles.h"

namespace velza::httphandlers {

namespace {

// Adds whole seconds and nanoseconds first, then cuts the sum to the system clock's own tick,
// which may be coarser.
ModTime mod_time(const struct stat& st) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// At most one byte past the limit: enough to tell the file is too large.
std::string read_fd(int fd) {
    std::string bytes;
    char buf[64 * 1024];
    // The size is tested before each read, so the last read can carry the result past the limit by
    // up to one full buffer.
    while (bytes.size() <= utils::kMaxSubtitlesBytes) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return bytes;
}

}  // namespace

std::shared_ptr<SubtitlesFeed> SubtitlesFeed::from_file(std::string path, std::string encoding) {
    // The constructor is private, which std::make_shared cannot reach, hence the plain new.
    std::shared_ptr<SubtitlesFeed> f(new SubtitlesFeed());
    f->path_ = std::move(path);
    f->encoding_ = std::move(encoding);
    return f;
}

std::shared_ptr<SubtitlesFeed> SubtitlesFeed::from_text(std::string srt) {
    std::shared_ptr<SubtitlesFeed> f(new SubtitlesFeed());
    f->replace(std::move(srt));
    return f;
}

void SubtitlesFeed::replace(std::string srt) {
    auto text = std::make_shared<const std::string>(std::move(srt));
    std::lock_guard lk(mu_);
    text_ = Text{.srt = std::move(text), .time = std::chrono::system_clock::now()};
}

SubtitlesFeed::Text SubtitlesFeed::current() {
    // Read without the lock because path_ is set before the feed is handed out and does not change
    // afterwards.
    if (path_.empty()) {
        std::lock_guard lk(mu_);
        return text_;
    }
    // Non-blocking, so that a pipe planted there cannot hang the request.
    auto fd = open_no_symlinks(path_, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        return {};
    }
    struct stat st {};
    // Asking the open descriptor rather than the path ties the check, the mark and the bytes to
    // one file, even if the path is replaced meanwhile.
    if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(*fd);
        return {};
    }
    // Inode 12, size 3400 and time 50 s plus 7 ns give "12:3400:50.7"; the mark is only compared
    // for equality, so the unpadded nanoseconds do no harm.
    const std::string mark = std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
                             std::to_string(st.st_mtim.tv_sec) + "." +
                             std::to_string(st.st_mtim.tv_nsec);
    {
        std::lock_guard lk(mu_);
        // The initial empty mark matches no file, so the first request converts. A match may also
        // return an empty text: a file that failed to convert is not tried again until its mark
        // changes.
        if (mark == file_mark_) {
            ::close(*fd);
            return text_;
        }
    }
    const std::string bytes = read_fd(*fd);
    ::close(*fd);
    auto srt = utils::subtitles_to_srt(path_, bytes, encoding_);
    Text text;
    if (srt) {
        text =
            Text{.srt = std::make_shared<const std::string>(std::move(*srt)), .time = mod_time(st)};
    }
    // Requests may convert the same file at once; text and mark are stored under one lock, so they
    // stay a pair.
    std::lock_guard lk(mu_);
    text_ = text;
    file_mark_ = mark;
    return text;
}

Handler subtitles_handler(std::shared_ptr<SubtitlesFeed> feed) {
    return [feed = std::move(feed)](const Request& r, Response& w) {
        auto text = feed ? feed->current() : SubtitlesFeed::Text{};
        // A null pointer means nothing to serve; an empty string would still be served.
        if (!text.srt) {
            w.error(404, "404 page not found");
            return;
        }
        w.set("transferMode.dlna.org", "Interactive");
        if (r.header("getcontentFeatures.dlna.org").value_or("") == "1") {
            if (auto cf = utils::build_content_features("", "00", false)) {
                w.set("contentFeatures.dlna.org", *cf);
            }
        }
        w.set("Content-Type", utils::kSubtitlesContentType);
        const std::string& srt = *text.srt;
        serve_content_memory(r, w, r.path, text.time, text.srt, srt.data(), srt.size());
    };
}

}  // namespace velza::httphandlers
