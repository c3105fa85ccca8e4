// Range and conditional serving. The decisions follow the order of RFC 7232 section 6
// (If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range), then the range
// set is parsed against the size, and the body is a view of the file or of memory.

#include "httphandlers/serve_content.h"

#include <unistd.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#include "base/text.h"

namespace velza::httphandlers {

namespace {

using Clock = std::chrono::system_clock;

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_zero_time(const ModTime& t) {
    return !t || t->time_since_epoch().count() == 0;
}

std::int64_t unix_seconds(Clock::time_point t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// An entity tag at the start of s, and what follows it; empty when there is none.
std::pair<std::string_view, std::string_view> scan_etag(std::string_view s) {
    s = trim(s, kHttpWhiteSpace);
    std::size_t start = 0;
    if (s.starts_with("W/")) {
        start = 2;
    }
    if (s.size() - start < 2 || s[start] != '"') {
        return {};
    }
    for (std::size_t i = start + 1; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) {
            continue;
        }
        if (c == '"') {
            return {s.substr(0, i + 1), s.substr(i + 1)};
        }
        return {};
    }
    return {};
}

enum class Cond { None, True, False };

// We never send an entity tag, so only "*" can match one.
Cond check_if_match(const Request& r) {
    auto h = r.header("If-Match");
    if (!h || h->empty()) {
        return Cond::None;
    }
    std::string_view im = *h;
    for (;;) {
        im = trim(im, kHttpWhiteSpace);
        if (im.empty()) {
            break;
        }
        if (im[0] == ',') {
            im.remove_prefix(1);
            continue;
        }
        if (im[0] == '*') {
            return Cond::True;
        }
        auto [tag, rest] = scan_etag(im);
        if (tag.empty()) {
            break;
        }
        im = rest;
    }
    return Cond::False;
}

Cond check_if_unmodified_since(const Request& r, const ModTime& mod) {
    auto h = r.header("If-Unmodified-Since");
    if (!h || h->empty() || is_zero_time(mod)) {
        return Cond::None;
    }
    auto t = parse_http_date(*h);
    if (!t) {
        return Cond::None;
    }
    return unix_seconds(*mod) <= unix_seconds(*t) ? Cond::True : Cond::False;
}

Cond check_if_none_match(const Request& r) {
    auto h = r.header("If-None-Match");
    if (!h || h->empty()) {
        return Cond::None;
    }
    std::string_view buf = *h;
    for (;;) {
        buf = trim(buf, kHttpWhiteSpace);
        if (buf.empty()) {
            break;
        }
        if (buf[0] == ',') {
            buf.remove_prefix(1);
            continue;
        }
        if (buf[0] == '*') {
            return Cond::False;
        }
        auto [tag, rest] = scan_etag(buf);
        if (tag.empty()) {
            break;
        }
        buf = rest;
    }
    return Cond::True;
}

Cond check_if_modified_since(const Request& r, const ModTime& mod) {
    if (r.method != "GET" && r.method != "HEAD") {
        return Cond::None;
    }
    auto h = r.header("If-Modified-Since");
    if (!h || h->empty() || is_zero_time(mod)) {
        return Cond::None;
    }
    auto t = parse_http_date(*h);
    if (!t) {
        return Cond::None;
    }
    return unix_seconds(*mod) <= unix_seconds(*t) ? Cond::False : Cond::True;
}

Cond check_if_range(const Request& r, const ModTime& mod) {
    if (r.method != "GET" && r.method != "HEAD") {
        return Cond::None;
    }
    auto h = r.header("If-Range");
    if (!h || h->empty()) {
        return Cond::None;
    }
    auto [tag, rest] = scan_etag(*h);
    if (!tag.empty()) {
        return Cond::False;  // no entity tag of ours can match
    }
    if (is_zero_time(mod)) {
        return Cond::False;
    }
    auto t = parse_http_date(*h);
    if (!t) {
        return Cond::False;
    }
    return unix_seconds(*t) == unix_seconds(*mod) ? Cond::True : Cond::False;
}

void write_not_modified(Response& w) {
    w.del("Content-Type");
    w.del("Content-Length");
    w.del("Content-Encoding");
    w.status = 304;
    w.body_none();
}

// True when the answer is complete; `range` is the Range header still to be honoured.
bool check_preconditions(const Request& r, Response& w, const ModTime& mod, std::string& range) {
    Cond ch = check_if_match(r);
    if (ch == Cond::None) {
        ch = check_if_unmodified_since(r, mod);
    }
    if (ch == Cond::False) {
        w.status = 412;
        return true;
    }
    switch (check_if_none_match(r)) {
        case Cond::False:
            if (r.method == "GET" || r.method == "HEAD") {
                write_not_modified(w);
            } else {
                w.status = 412;
            }
            return true;
        case Cond::None:
            if (check_if_modified_since(r, mod) == Cond::False) {
                write_not_modified(w);
                return true;
            }
            break;
        case Cond::True:
            break;
    }
    range = r.header("Range").value_or("");
    if (!range.empty() && check_if_range(r, mod) == Cond::False) {
        range.clear();
    }
    return false;
}

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    [[nodiscard]] std::string content_range(std::uint64_t size) const {
        return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
               std::to_string(size);
    }
};

enum class RangeFault { None, Invalid, NoOverlap };

// A non-negative decimal number (an optional "+" allowed, as common parsers do).
std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (!s.empty() && s[0] == '+') {
        s.remove_prefix(1);
    }
    if (s.empty()) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() ||
        v > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    return v;
}

RangeFault parse_range(std::string_view s, std::uint64_t size, std::vector<ByteRange>& out) {
    out.clear();
    if (s.empty()) {
        return RangeFault::None;
    }
    constexpr std::string_view prefix = "bytes=";
    if (!s.starts_with(prefix)) {
        return RangeFault::Invalid;
    }
    s.remove_prefix(prefix.size());
    bool no_overlap = false;
    while (true) {
        const auto comma = s.find(',');
        std::string_view ra = trim(s.substr(0, comma), kHttpWhiteSpace);
        if (!ra.empty()) {
            const auto dash = ra.find('-');
            if (dash == std::string_view::npos) {
                return RangeFault::Invalid;
            }
            const std::string_view first = trim(ra.substr(0, dash), kHttpWhiteSpace);
            const std::string_view last = trim(ra.substr(dash + 1), kHttpWhiteSpace);
            ByteRange r;
            if (first.empty()) {
                // A suffix: the last N bytes.
                if (last.empty() || last[0] == '-') {
                    return RangeFault::Invalid;
                }
                auto n = parse_number(last);
                if (!n) {
                    return RangeFault::Invalid;
                }
                const std::uint64_t len = std::min(*n, size);
                if (len == 0) {
                    // The last zero bytes select nothing at all.
                    no_overlap = true;
                } else {
                    r.start = size - len;
                    r.length = len;
                    out.push_back(r);
                }
            } else {
                auto a = parse_number(first);
                if (!a) {
                    return RangeFault::Invalid;
                }
                if (*a >= size) {
                    no_overlap = true;
                } else {
                    r.start = *a;
                    if (last.empty()) {
                        r.length = size - r.start;
                    } else {
                        auto b = parse_number(last);
                        if (!b || r.start > *b) {
                            return RangeFault::Invalid;
                        }
                        const std::uint64_t end = std::min(*b, size - 1);
                        r.length = end - r.start + 1;
                    }
                    out.push_back(r);
                }
            }
        }
        if (comma == std::string_view::npos) {
            break;
        }
        s.remove_prefix(comma + 1);
    }
    if (no_overlap && out.empty()) {
        return RangeFault::NoOverlap;
    }
    return RangeFault::None;
}

std::string random_boundary() {
    static std::mutex mu;
    static std::mt19937_64 gen{std::random_device{}()};
    std::lock_guard lk(mu);
    static constexpr char hex[] = "0123456789abcdef";
    std::string b;
    for (int i = 0; i < 30; ++i) {
        const auto v = static_cast<unsigned>(gen() & 0xff);
        b.push_back(hex[v >> 4]);
        b.push_back(hex[v & 15]);
    }
    return b;
}

// Where the content comes from: a descriptor or memory.
struct Source {
    int fd = -1;  // owned until handed to the answer
    std::shared_ptr<const void> keep;
    const char* data = nullptr;
    std::uint64_t size = 0;

    ~Source() {
        if (fd >= 0) {
            ::close(fd);
        }
    }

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
            if (r <= 0) {
                break;
            }
            got += static_cast<std::size_t>(r);
        }
        buf.resize(got);
        return buf;
    }

    void one(Response& w, std::uint64_t start, std::uint64_t len) {
        if (fd >= 0) {
            w.body_file(fd, FileSpan{start, len});
            fd = -1;
        } else {
            w.body_view(keep, data + start, static_cast<std::size_t>(len));
        }
    }

    void many(Response& w, std::vector<BodyPiece> pieces) {
        if (fd >= 0) {
            w.body_pieces(fd, std::move(pieces));
            fd = -1;
            return;
        }
        // Memory content: the pieces are assembled from the buffer, which is at hand anyway.
        std::string body;
        for (const auto& p : pieces) {
            body += p.bytes;
            if (p.span) {
                body.append(data + p.span->offset, static_cast<std::size_t>(p.span->length));
            }
        }
        w.body_bytes(std::move(body));
    }
};

void serve_error(Response& w, const std::string& text, int code) {
    w.del("Last-Modified");
    w.del("Content-Encoding");
    w.del("Cache-Control");
    w.del("Etag");
    w.error(code, text);
}

void serve(const Request& r, Response& w, std::string_view name, const ModTime& mod, Source& src) {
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
            std::string head = i == 0 ? "--" : "\r\n--";
            head += boundary + "\r\n";
            head += "Content-Range: " + ranges[i].content_range(size) + "\r\n";
            head += "Content-Type: " + ctype + "\r\n\r\n";
            pieces.push_back(
                BodyPiece{std::move(head), FileSpan{ranges[i].start, ranges[i].length}});
        }
        pieces.push_back(BodyPiece{"\r\n--" + boundary + "--\r\n", std::nullopt});
        w.status = 206;
        w.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
        src.many(w, std::move(pieces));
        return;
    }
    w.status = 200;
    src.one(w, 0, size);
}

// ---- types by extension ----

const std::map<std::string, std::string>& extension_types() {
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> t = {
            {".avif", "image/avif"},
            {".css", "text/css; charset=utf-8"},
            {".gif", "image/gif"},
            {".htm", "text/html; charset=utf-8"},
            {".html", "text/html; charset=utf-8"},
            {".jpeg", "image/jpeg"},
            {".jpg", "image/jpeg"},
            {".js", "text/javascript; charset=utf-8"},
            {".json", "application/json"},
            {".mjs", "text/javascript; charset=utf-8"},
            {".pdf", "application/pdf"},
            {".png", "image/png"},
            {".svg", "image/svg+xml"},
            {".wasm", "application/wasm"},
            {".webp", "image/webp"},
            {".xml", "text/xml; charset=utf-8"},
        };
        // The system's registry extends and overrides the built-in rows.
        for (const char* file : {"/etc/mime.types", "/etc/apache2/mime.types",
                                 "/etc/apache/mime.types", "/etc/httpd/conf/mime.types"}) {
            std::ifstream in(file);
            if (!in) {
                continue;
            }
            std::string line;
            while (std::getline(in, line)) {
                std::istringstream ls(line);
                std::string type;
                if (!(ls >> type) || type[0] == '#') {
                    continue;
                }
                std::string ext;
                while (ls >> ext) {
                    if (ext[0] == '#') {
                        break;
                    }
                    std::string v = type;
                    if (v.starts_with("text/") && v.find("charset") == std::string::npos) {
                        v += "; charset=utf-8";
                    }
                    std::string key = "." + ext;
                    std::transform(key.begin(), key.end(), key.begin(),
                                   [](unsigned char c) { return std::tolower(c); });
                    t[key] = v;
                }
            }
            break;
        }
        return t;
    }();
    return table;
}

// ---- content sniffing ----

bool is_ws(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

bool html_sig(std::string_view data, std::string_view sig) {
    if (data.size() < sig.size() + 1) {
        return false;
    }
    for (std::size_t i = 0; i < sig.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(data[i]);
        const unsigned char s = static_cast<unsigned char>(sig[i]);
        if (s >= 'A' && s <= 'Z') {
            b &= 0xDF;
        }
        if (b != s) {
            return false;
        }
    }
    const unsigned char end = static_cast<unsigned char>(data[sig.size()]);
    return end == ' ' || end == '>';
}

bool masked(std::string_view data, std::string_view mask, std::string_view pat) {
    if (data.size() < pat.size()) {
        return false;
    }
    for (std::size_t i = 0; i < pat.size(); ++i) {
        if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
            static_cast<unsigned char>(pat[i])) {
            return false;
        }
    }
    return true;
}

bool mp4_sig(std::string_view d) {
    if (d.size() < 12) {
        return false;
    }
    const std::uint32_t box = (std::uint32_t(static_cast<unsigned char>(d[0])) << 24) |
                              (std::uint32_t(static_cast<unsigned char>(d[1])) << 16) |
                              (std::uint32_t(static_cast<unsigned char>(d[2])) << 8) |
                              std::uint32_t(static_cast<unsigned char>(d[3]));
    if (d.size() < box || box % 4 != 0 || d.substr(4, 4) != "ftyp") {
        return false;
    }
    for (std::size_t st = 8; st + 3 <= box; st += 4) {
        if (st == 12) {
            continue;
        }
        if (d.substr(st, 3) == "mp4") {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string type_by_extension(std::string_view ext) {
    const auto& t = extension_types();
    std::string key(ext);
    if (auto it = t.find(key); it != t.end()) {
        return it->second;
    }
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (auto it = t.find(key); it != t.end()) {
        return it->second;
    }
    return "";
}

std::string detect_content_type(std::string_view data) {
    if (data.size() > 512) {
        data = data.substr(0, 512);
    }
    std::size_t ws = 0;
    while (ws < data.size() && is_ws(static_cast<unsigned char>(data[ws]))) {
        ++ws;
    }
    const std::string_view trimmed = data.substr(ws);
    static constexpr std::string_view html[] = {
        "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
        "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P"};
    for (auto sig : html) {
        if (html_sig(trimmed, sig)) {
            return "text/html; charset=utf-8";
        }
    }
    if (trimmed.starts_with("<!--")) {
        return "text/html; charset=utf-8";
    }
    if (trimmed.starts_with("<?xml")) {
        return "text/xml; charset=utf-8";
    }
    struct Exact {
        std::string_view sig;
        const char* type;
    };
    using namespace std::string_view_literals;
    static constexpr Exact exact_head[] = {
        {"%PDF-"sv, "application/pdf"},
        {"%!PS-Adobe-"sv, "application/postscript"},
    };
    for (const auto& e : exact_head) {
        if (data.starts_with(e.sig)) {
            return e.type;
        }
    }
    if (masked(data, "\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv)) {
        return "text/plain; charset=utf-16be";
    }
    if (masked(data, "\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv)) {
        return "text/plain; charset=utf-16le";
    }
    if (masked(data, "\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv)) {
        return "text/plain; charset=utf-8";
    }
    static constexpr Exact exact[] = {
        {"\x00\x00\x01\x00"sv, "image/x-icon"},
        {"\x00\x00\x02\x00"sv, "image/x-icon"},
        {"BM"sv, "image/bmp"},
        {"GIF87a"sv, "image/gif"},
        {"GIF89a"sv, "image/gif"},
    };
    for (const auto& e : exact) {
        if (data.starts_with(e.sig)) {
            return e.type;
        }
    }
    const auto any4 = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;
    if (masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
               "RIFF\x00\x00\x00\x00WEBPVP"sv)) {
        return "image/webp";
    }
    static constexpr Exact media[] = {
        {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
        {"\xFF\xD8\xFF"sv, "image/jpeg"},
    };
    for (const auto& e : media) {
        if (data.starts_with(e.sig)) {
            return e.type;
        }
    }
    if (masked(data, any4,
               "FORM\x00\x00\x00\x00"
               "AIFF"sv)) {
        return "audio/aiff";
    }
    if (data.starts_with("ID3")) {
        return "audio/mpeg";
    }
    if (data.starts_with("OggS\x00"sv)) {
        return "application/ogg";
    }
    if (data.starts_with("MThd\x00\x00\x00\x06"sv)) {
        return "audio/midi";
    }
    if (masked(data, any4,
               "RIFF\x00\x00\x00\x00"
               "AVI "sv)) {
        return "video/avi";
    }
    if (masked(data, any4,
               "RIFF\x00\x00\x00\x00"
               "WAVE"sv)) {
        return "audio/wave";
    }
    if (mp4_sig(data)) {
        return "video/mp4";
    }
    static constexpr Exact tail[] = {
        {"\x1A\x45\xDF\xA3"sv, "video/webm"},
        {"wOFF"sv, "font/woff"},
        {"wOF2"sv, "font/woff2"},
        {"OTTO"sv, "font/otf"},
        {"ttcf"sv, "font/collection"},
        {"\x00\x01\x00\x00"sv, "font/ttf"},
        {"\x1F\x8B\x08"sv, "application/x-gzip"},
        {"PK\x03\x04"sv, "application/zip"},
        {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
        {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
        {"\x00\x61\x73\x6D"sv, "application/wasm"},
    };
    for (const auto& e : tail) {
        if (data.starts_with(e.sig)) {
            return e.type;
        }
    }
    for (std::size_t i = ws; i < data.size(); ++i) {
        const auto b = static_cast<unsigned char>(data[i]);
        if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
            return "application/octet-stream";
        }
    }
    return "text/plain; charset=utf-8";
}

std::string http_date(Clock::time_point t) {
    const std::time_t secs = static_cast<std::time_t>(unix_seconds(t));
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

namespace {

// Reads exactly n digits (or, with space_pad, a blank and n-1 digits).
bool take_num(std::string_view& s, int n, int& out, bool space_pad = false) {
    if (s.size() < static_cast<std::size_t>(n)) {
        return false;
    }
    int v = 0;
    for (int i = 0; i < n; ++i) {
        const char c = s[static_cast<std::size_t>(i)];
        if (space_pad && i == 0 && c == ' ') {
            continue;
        }
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + (c - '0');
    }
    out = v;
    s.remove_prefix(static_cast<std::size_t>(n));
    return true;
}

bool take(std::string_view& s, std::string_view lit) {
    if (!s.starts_with(lit)) {
        return false;
    }
    s.remove_prefix(lit.size());
    return true;
}

bool take_month(std::string_view& s, int& mon) {
    for (int i = 0; i < 12; ++i) {
        if (take(s, kMonths[static_cast<std::size_t>(i)])) {
            mon = i;
            return true;
        }
    }
    return false;
}

bool take_day_name(std::string_view& s, bool long_names) {
    for (std::size_t i = 0; i < 7; ++i) {
        if (take(s, long_names ? kLongDays[i] : kDays[i])) {
            return true;
        }
    }
    return false;
}

bool take_clock(std::string_view& s, std::tm& tm) {
    return take_num(s, 2, tm.tm_hour) && take(s, ":") && take_num(s, 2, tm.tm_min) &&
           take(s, ":") && take_num(s, 2, tm.tm_sec);
}

std::optional<Clock::time_point> to_time(std::tm tm) {
    static constexpr int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (tm.tm_mday < 1 || tm.tm_mday > mdays[tm.tm_mon] || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 59) {
        return std::nullopt;
    }
    const std::time_t t = ::timegm(&tm);
    // The clock spans about 292 years either side of 1970; a date beyond that (a client may send
    // the year 1011) reads as no date rather than overflowing the conversion.
    constexpr auto span =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
    if (t > span - 1 || t < -(span - 1)) {
        return std::nullopt;
    }
    return Clock::from_time_t(t);
}

}  // namespace

std::optional<Clock::time_point> parse_http_date(std::string_view in) {
    {
        // Sun, 06 Nov 1994 08:49:37 GMT
        std::string_view s = in;
        std::tm tm{};
        int year = 0;
        if (take_day_name(s, false) && take(s, ", ") && take_num(s, 2, tm.tm_mday) &&
            take(s, " ") && take_month(s, tm.tm_mon) && take(s, " ") && take_num(s, 4, year) &&
            take(s, " ") && take_clock(s, tm) && take(s, " GMT") && s.empty()) {
            tm.tm_year = year - 1900;
            return to_time(tm);
        }
    }
    {
        // Sunday, 06-Nov-94 08:49:37 GMT
        std::string_view s = in;
        std::tm tm{};
        int year = 0;
        if (take_day_name(s, true) && take(s, ", ") && take_num(s, 2, tm.tm_mday) && take(s, "-") &&
            take_month(s, tm.tm_mon) && take(s, "-") && take_num(s, 2, year) && take(s, " ") &&
            take_clock(s, tm) && take(s, " ")) {
            const bool zone_ok = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
                return std::isupper(static_cast<unsigned char>(c));
            });
            if (zone_ok) {
                tm.tm_year = (year < 69 ? year + 2000 : year + 1900) - 1900;
                return to_time(tm);
            }
        }
    }
    {
        // Sun Nov  6 08:49:37 1994
        std::string_view s = in;
        std::tm tm{};
        int year = 0;
        if (take_day_name(s, false) && take(s, " ") && take_month(s, tm.tm_mon) && take(s, " ") &&
            take_num(s, 2, tm.tm_mday, true) && take(s, " ") && take_clock(s, tm) && take(s, " ") &&
            take_num(s, 4, year) && s.empty()) {
            tm.tm_year = year - 1900;
            return to_time(tm);
        }
    }
    return std::nullopt;
}

void serve_content_file(const Request& req, Response& w, std::string_view name, ModTime modtime,
                        int fd, std::uint64_t size) {
    Source src;
    src.fd = fd;
    src.size = size;
    serve(req, w, name, modtime, src);
}

void serve_content_memory(const Request& req, Response& w, std::string_view name, ModTime modtime,
                          std::shared_ptr<const void> keep, const char* data, std::size_t len) {
    Source src;
    src.keep = std::move(keep);
    src.data = data;
    src.size = len;
    serve(req, w, name, modtime, src);
}

}  // namespace velza::httphandlers
