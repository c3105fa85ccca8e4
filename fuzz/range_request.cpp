// Fuzz target: the Range and conditional headers of a media request (Range, If-Range, If-Match,
// If-None-Match, If-Modified-Since, If-Unmodified-Since), answered from content in memory as
// the media route answers them. Each input line is one "Name: value" header; a first line
// "HEAD" or "POST" changes the method. Beyond "no crash": every byte sent lies in the content,
// and each 206 part is the very slice its Content-Range names.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/require.h"
#include "httphandlers/serve_content.h"

using velza::fuzz::require;

namespace {

using namespace velza::httphandlers;

// Builds the 1000 bytes once, on the first call, and hands out the same string from then on, so
// pointers into it stay valid for the whole run. The letters cycle with period 26 (byte 27 is
// 'b'), so a slice that starts one byte off does not compare equal to the right one.
const std::string& content() {
    static const std::string c = [] {
        std::string s(1000, '\0');
        for (std::size_t i = 0; i < s.size(); ++i) {
            s[i] = static_cast<char>('a' + i % 26);
        }
        return s;
    }();
    return c;
}

// Also drops a trailing '\r', so input lines ending in CRLF and in LF give the same header.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// "bytes A-B/SIZE": the slice [A, B] must be what `part` holds.
void check_part(std::string_view content_range, std::string_view part) {
    unsigned long long a = 0, b = 0, size = 0;
    // sscanf needs a terminated string, which a view does not promise.
    std::string cr(content_range);
    require(std::sscanf(cr.c_str(), "bytes %llu-%llu/%llu", &a, &b, &size) == 3);
    // The bounds come before substr, which throws when its start is past the end. Both positions
    // are inclusive: "bytes 0-99/1000" names 100 bytes, hence b - a + 1.
    require(size == content().size() && a <= b && b < size);
    require(part == std::string_view(content()).substr(a, b - a + 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    Request req;
    req.method = "GET";
    req.path = "/clip.bin";
    req.version = "HTTP/1.1";
    std::size_t at = 0;
    while (at < in.size()) {
        std::size_t end = in.find('\n', at);
        // Without a final newline, `end` is npos and substr takes all that is left; the next line
        // then sets `at` to the size, which ends the loop.
        std::string_view line = trim(in.substr(at, end == std::string_view::npos ? end : end - at));
        at = end == std::string_view::npos ? in.size() : end + 1;
        // Tested on every line, so the last such line decides the method.
        if (line == "HEAD" || line == "POST") {
            req.method = std::string(line);
            continue;
        }
        // Only the first colon splits the line, so a date value keeps the colons of its clock
        // time. A line without a colon is dropped.
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            req.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
        }
    }
    (void)parse_http_date(req.header("If-Modified-Since").value_or(""));

    // 19 Jun 2022 10:00:00 UTC.
    const auto mod = std::chrono::system_clock::time_point(std::chrono::seconds(1655632800));
    const std::string& c = content();
    Response w;
    // The owner pointer is empty because the content is static and outlives the response.
    serve_content_memory(req, w, "clip.bin", mod, std::shared_ptr<const void>(), c.data(),
                         c.size());

    // 304 and 412 come from the preconditions, 206 and 416 from the Range header, and 200 is the
    // whole content.
    require(w.status == 200 || w.status == 206 || w.status == 304 || w.status == 412 ||
            w.status == 416);
    auto& body = w.body();
    if (w.status == 200 && req.method == "GET") {
        auto* b = std::get_if<Response::Bytes>(&body);
        // Compares the address, not just the bytes: a whole answer must point at the content
        // itself rather than at a copy.
        require(b != nullptr && b->data == c.data() && b->len == c.size());
    }
    if (w.status == 206) {
        const std::string ctype = w.get("Content-Type").value_or("");
        if (ctype.starts_with("multipart/byteranges; boundary=")) {
            // The first '=' is the one after "boundary", and each delimiter line in the body is
            // "--" followed by that boundary.
            const std::string boundary = "--" + ctype.substr(ctype.find('=') + 1);
            auto* b = std::get_if<Response::Bytes>(&body);
            require(b != nullptr);
            std::string_view all(b->data, b->len);
            // Each part: boundary line, its headers, a blank line, then the slice.
            std::size_t pos = 0;
            int parts = 0;
            while (true) {
                std::size_t start = all.find(boundary, pos);
                require(start != std::string_view::npos);
                std::size_t line_end = all.find("\r\n", start);
                require(line_end != std::string_view::npos);
                // A delimiter followed by "--" closes the body and is the only way out of the
                // loop. If it is missing, the next find fails and require stops the run.
                if (all.substr(start + boundary.size(), 2) == "--") {
                    break;
                }
                std::size_t head_end = all.find("\r\n\r\n", line_end);
                require(head_end != std::string_view::npos);
                std::string_view head = all.substr(line_end + 2, head_end - line_end - 2);
                std::size_t cr = head.find("Content-Range: ");
                require(cr != std::string_view::npos);
                // 15 is the length of "Content-Range: ". When this is the last header of the part,
                // no line end is found, the count becomes huge and substr stops at the end of
                // `head`.
                std::string_view range = head.substr(cr + 15, head.find("\r\n", cr) - cr - 15);
                unsigned long long a = 0, e = 0;
                std::string rs(range);
                // The slice length is taken from the header, so a <= e must hold first or the
                // unsigned e - a + 1 would wrap. A body cut short gives a shorter part, which
                // check_part then refuses.
                require(std::sscanf(rs.c_str(), "bytes %llu-%llu/", &a, &e) == 2 && a <= e);
                std::string_view part = all.substr(head_end + 4, e - a + 1);
                check_part(range, part);
                // The search resumes behind the slice, so its bytes are never scanned for a
                // boundary.
                pos = head_end + 4 + part.size();
                ++parts;
            }
            // A single range has to come as a plain 206, handled in the other branch.
            require(parts >= 2);
        } else {
            auto* b = std::get_if<Response::Bytes>(&body);
            require(b != nullptr);
            // Here the whole body is the slice. A missing Content-Range becomes "" and fails the
            // scan in check_part.
            check_part(w.get("Content-Range").value_or(""), std::string_view(b->data, b->len));
        }
    }
    return 0;
}
