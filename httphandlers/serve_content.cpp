// Range and conditional serving. The decisions follow the order of RFC 7232 section 6
// (If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range), then the range
// set is parsed against the size, and the body is a view of the file or of memory.

#include "httphandlers/serve_content.h"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <vector>

#include "httphandlers/byte_ranges.h"
#include "httphandlers/conditional_requests.h"
#include "utils/media_types.h"

namespace velza::httphandlers {

namespace {

// Where the content comes from: a descriptor or memory.
struct Source {
    int fd = -1;  // owned until handed to the answer
    std::shared_ptr<const void> keep;
    const char* data = nullptr;
    std::uint64_t size = 0;

    // Closes a descriptor that never reached the answer, as when a precondition or a bad range
    // ends the request early. one() and many() set fd to -1 once a UniqueFd has it, so it is not
    // closed twice.
    ~Source() {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    // Gives at most n leading bytes, fewer when the content is shorter or a read fails. pread
    // works at explicit offsets, so the descriptor's own position does not move.
    std::string prefix(std::size_t n) const {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size));
        if (fd < 0) {
            return std::string(data, n);
        }
        std::string buf(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(got));
            if (r < 0 && errno == EINTR) {
                continue;
            }
            // End of file or a real error: what was read so far is still returned, cut to length
            // below.
            if (r <= 0) {
                break;
            }
            got += static_cast<std::size_t>(r);
        }
        buf.resize(got);
        return buf;
    }

    // The span must already lie within size; nothing here checks it. In the memory case keep goes
    // along with the pointer, because this Source ends when the serving call returns.
    void one(Response& w, std::uint64_t start, std::uint64_t len) {
        if (fd >= 0) {
            w.body_file(UniqueFd(fd), FileSpan{start, len});
            fd = -1;
        } else {
            w.body_view(keep, data + start, static_cast<std::size_t>(len));
        }
    }

    void many(Response& w, std::vector<BodyPiece> pieces) {
        if (fd >= 0) {
            w.body_pieces(UniqueFd(fd), std::move(pieces));
            fd = -1;
            return;
        }
        // Memory content: the pieces are assembled from the buffer, which is at hand anyway.
        std::string body;
        for (const auto& p : pieces) {
            body += p.bytes;
            // The closing boundary is text alone and has no span.
            if (p.span) {
                body.append(data + p.span->offset, static_cast<std::size_t>(p.span->length));
            }
        }
        w.body_bytes(std::move(body));
    }
};

// Removes the headers that describe the content, since the body is now an error text. A
// Content-Range set before the call is not among them.
void serve_error(Response& w, const std::string& text, int code) {
    w.del("Last-Modified");
    w.del("Content-Encoding");
    w.del("Cache-Control");
    w.del("Etag");
    w.error(code, text);
}

void serve(const Request& r, Response& w, std::string_view name, const ModTime& mod, Source& src) {
    // Set ahead of the preconditions, so the header is already there if they end the answer.
    if (!is_zero_time(mod)) {
        w.set("Last-Modified", http_date(*mod));
    }
    std::string range;
    if (check_preconditions(r, w, mod, range)) {
        return;
    }
    std::string ctype;
    if (auto have = w.get("Content-Type")) {
        ctype = *have;
    } else {
        // Only the last path component counts: "dir.v1/movie" has no extension and falls through
        // to sniffing, while "dir.v1/movie.mp4" gives ".mp4".
        const auto slash = name.rfind('/');
        const std::string_view base =
            slash == std::string_view::npos ? name : name.substr(slash + 1);
        const auto dot = base.rfind('.');
        if (dot != std::string_view::npos) {
            ctype = type_by_extension(base.substr(dot));
        }
        if (ctype.empty()) {
            ctype = detect_content_type(src.prefix(512));
        }
        w.set("Content-Type", ctype);
    }
    const std::uint64_t size = src.size;
    std::vector<ByteRange> ranges;
    switch (parse_range(range, size, ranges)) {
        case RangeFault::NoOverlap:
            w.set("Content-Range", "bytes */" + std::to_string(size));
            serve_error(w, "invalid range: failed to overlap", 416);
            return;
        case RangeFault::Invalid:
            serve_error(w, "invalid range", 416);
            return;
        case RangeFault::None:
            break;
    }
    std::uint64_t total = 0;
    // Overlapping ranges count twice: of 1000 bytes, 0-999 with 0-0 add up to 1001 and give the
    // whole, while a sum of exactly 1000 is still served as ranges.
    for (const auto& ra : ranges) {
        total += ra.length;
    }
    if (total > size) {
        // Asking for more bytes than the whole holds is served as the whole, once.
        ranges.clear();
    }
    w.set("Accept-Ranges", "bytes");
    if (ranges.size() == 1) {
        w.status = 206;
        w.set("Content-Range", ranges[0].content_range(size));
        src.one(w, ranges[0].start, ranges[0].length);
        return;
    }
    if (ranges.size() > 1) {
        const std::string boundary = random_boundary();
        std::vector<BodyPiece> pieces;
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            // The line break before a boundary ends the previous part's bytes, so the first part
            // has none.
            std::string head = i == 0 ? "--" : "\r\n--";
            head += boundary + "\r\n";
            head += "Content-Range: " + ranges[i].content_range(size) + "\r\n";
            head += "Content-Type: " + ctype + "\r\n\r\n";
            pieces.push_back(
                BodyPiece{std::move(head), FileSpan{ranges[i].start, ranges[i].length}});
        }
        pieces.push_back(BodyPiece{"\r\n--" + boundary + "--\r\n", std::nullopt});
        w.status = 206;
        // Replaces the content's own type, which each part carries from ctype instead.
        w.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
        src.many(w, std::move(pieces));
        return;
    }
    // Reached with no ranges, either because none apply or because they were cleared above.
    w.status = 200;
    src.one(w, 0, size);
}

}  // namespace

void serve_content_file(const Request& req, Response& w, std::string_view name, ModTime modtime,
                        int fd, std::uint64_t size) {
    Source src;
    src.fd = fd;
    src.size = size;
    serve(req, w, name, modtime, src);
}

void serve_content_memory(const Request& req, Response& w, std::string_view name, ModTime modtime,
                          std::shared_ptr<const void> keep, const char* data, std::size_t len) {
    // fd stays -1, which is how Source tells memory from a file.
    Source src;
    src.keep = std::move(keep);
    src.data = data;
    src.size = len;
    serve(req, w, name, modtime, src);
}

}  // namespace velza::httphandlers
