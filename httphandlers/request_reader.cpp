// Reading requests: the header block, then the body by its length or its chunks.

#include "httphandlers/request_reader.h"

#include <algorithm>
#include <cstring>
#include <variant>
#include <vector>

#include "base/text.h"

namespace velza::httphandlers {

namespace {

// A line of the chunked framing (a size with its extensions, a trailer field).
constexpr std::size_t kLineLimit = 4096;

// %XX escapes decoded; a "%" without two hex digits stays as it is. With `plus`, "+" is a space
// (the query's form encoding).
std::string percent_decode(std::string_view s, bool plus) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]);
            const int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus && c == '+' ? ' ' : c);
    }
    return out;
}

HeaderPairs query_args(std::string_view q) {
    HeaderPairs args;
    while (!q.empty()) {
        const auto amp = q.find('&');
        const std::string_view pair = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        const auto eq = pair.find('=');
        args.emplace_back(percent_decode(pair.substr(0, eq), true),
                          eq == std::string_view::npos ? std::string{}
                                                       : percent_decode(pair.substr(eq + 1), true));
    }
    return args;
}

std::string request_path(std::string p) {
    // An absolute-form target names the same resource as its path.
    for (std::string_view scheme : {"http://", "https://"}) {
        if (p.size() >= scheme.size() &&
            iequals(std::string_view(p).substr(0, scheme.size()), scheme)) {
            const auto slash = p.find('/', scheme.size());
            p = slash == std::string::npos ? "/" : p.substr(slash);
            break;
        }
    }
    // The query is cut off before the path is decoded, so a "?" left here was written "%3F" and
    // belongs to the name ("what?.mp4").
    return percent_decode(p, false);
}

bool is_token(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (const unsigned char c : s) {
        if (c <= ' ' || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c)) {
            return false;
        }
    }
    return true;
}

// A bare CR or a NUL inside a header value: one reader would end the line there, another not.
bool has_cr_or_nul(std::string_view value) {
    return value.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos;
}

// The values of every header of that name, each split at its commas and trimmed.
std::vector<std::string_view> list_values(const Request& req, std::string_view name) {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : req.headers) {
        if (!iequals(k, name)) {
            continue;
        }
        std::string_view rest = v;
        for (;;) {
            const auto comma = rest.find(',');
            out.push_back(trim_header_text(rest.substr(0, comma)));
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
    }
    return out;
}

// Checks the framing of the body that the head announces: the body's length (nullopt: chunked;
// 0: none), or the status to refuse the request with. Framing that two readers of the same bytes
// could take differently is refused, so that nothing after it can pass for a request of its own
// (a proxy in front of us, or a client's own bug, would read the next request elsewhere):
// Content-Length beside Transfer-Encoding, Content-Lengths that differ, a transfer coding other
// than one final "chunked", and two Host headers.
std::variant<std::optional<std::uint64_t>, int> body_framing(const Request& req) {
    int hosts = 0;
    for (const auto& [k, v] : req.headers) {
        hosts += iequals(k, "Host") ? 1 : 0;
    }
    if (hosts > 1) {
        return 400;
    }
    const auto codings = list_values(req, "Transfer-Encoding");
    const auto lengths = list_values(req, "Content-Length");
    if (!codings.empty()) {
        if (!lengths.empty() || codings.size() != 1 || !iequals(codings.back(), "chunked")) {
            return 400;
        }
        return std::optional<std::uint64_t>{};
    }
    std::optional<std::uint64_t> length;
    for (const auto text : lengths) {
        auto n = whole_number<std::uint64_t>(text);
        if (!n || (length && *length != *n)) {
            return 400;
        }
        length = *n;
    }
    return std::optional<std::uint64_t>{length.value_or(0)};
}

// Parses the request line and headers (the block up to, not including, its empty line). The
// error is the status to answer with.
std::optional<int> parse_head(std::string_view block, Request& req) {
    std::size_t pos = 0;
    auto next_line = [&](std::string_view& line) {
        if (pos >= block.size()) {
            return false;
        }
        auto nl = block.find('\n', pos);
        if (nl == std::string_view::npos) {
            nl = block.size();
        }
        line = block.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        pos = nl + 1;
        return true;
    };
    std::string_view line;
    // Empty lines before a request are allowed (a client's stray line end after a body).
    do {
        if (!next_line(line)) {
            return 400;
        }
    } while (line.empty());
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
        return 400;
    }
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (!is_token(method) || target.empty()) {
        return 400;
    }
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
        version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
        return 400;
    }
    if (version[5] != '1') {
        return 505;
    }
    req.method = method;
    req.version = version;
    const auto q = target.find('?');
    req.path = request_path(std::string(target.substr(0, q)));
    if (req.path.empty()) {
        return 400;  // a query without a path ("?x") names nothing
    }
    if (q != std::string_view::npos) {
        req.args = query_args(target.substr(q + 1));
    }
    while (next_line(line)) {
        if (line.empty()) {
            break;
        }
        if ((line.front() == ' ' || line.front() == '\t') && !req.headers.empty()) {
            if (has_cr_or_nul(line)) {
                return 400;
            }
            // An old-style continuation of the previous header's value.
            auto& value = req.headers.back().second;
            value += ' ';
            value += trim_header_text(line);
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
            return 400;
        }
        if (has_cr_or_nul(line.substr(colon + 1))) {
            return 400;
        }
        req.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trim_header_text(line.substr(colon + 1))));
    }
    // A request without Host is served like any other: the server has one site, and a
    // renderer that leaves the header out must still get its media.
    return std::nullopt;
}

}  // namespace

bool lists_token(const std::optional<std::string>& value, std::string_view token) {
    if (!value) {
        return false;
    }
    std::string_view v = *value;
    while (!v.empty()) {
        const auto comma = v.find(',');
        if (iequals(trim_header_text(v.substr(0, comma)), token)) {
            return true;
        }
        v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
    }
    return false;
}

RequestReader::Step RequestReader::refuse(int status) {
    refusal_ = status;
    phase_ = Phase::idle;
    return Step::refused;
}

RequestReader::Step RequestReader::take(std::string& in) {
    if (head_told_) {
        head_told_ = false;
        return take_body(in);
    }
    if (phase_ == Phase::idle) {
        // Line ends between two requests (after a body, some clients add one) are no request.
        const auto first = in.find_first_not_of("\r\n");
        in.erase(0, first == std::string::npos ? in.size() : first);
        if (in.empty()) {
            return Step::more;
        }
        req_ = Request{};
        refusal_ = 0;
        continue_ = false;
        scanned_ = 0;
        body_limit_ = default_limit_;
        phase_ = Phase::head;
    }
    if (phase_ == Phase::head) {
        const Step s = take_head(in);
        if (s != Step::complete) {
            return s;
        }
        head_told_ = true;
        return Step::head;
    }
    return take_body(in);
}

void RequestReader::set_body_limit(std::size_t limit) {
    body_limit_ = limit;
    req_.body_too_large = phase_ == Phase::body && body_left_ > limit;
}

// The header block ends at an empty line ("\n\n" or "\n\r\n").
RequestReader::Step RequestReader::take_head(std::string& in) {
    std::size_t end = std::string::npos;  // the block, up to its last line's line feed
    std::size_t skip = 0;                 // the block and its empty line
    for (std::size_t i = scanned_; i < in.size(); ++i) {
        if (in[i] != '\n') {
            continue;
        }
        if (i + 1 < in.size() && in[i + 1] == '\n') {
            end = i + 1;
            skip = i + 2;
            break;
        }
        if (i + 2 < in.size() && in[i + 1] == '\r' && in[i + 2] == '\n') {
            end = i + 1;
            skip = i + 3;
            break;
        }
    }
    if (end == std::string::npos && in.size() <= kHeaderLimit) {
        // The last two bytes may begin the empty line: look at them again with the next bytes.
        scanned_ = in.size() > 2 ? in.size() - 2 : 0;
        return Step::more;
    }
    if (end == std::string::npos || end > kHeaderLimit) {
        // Too long: the request line alone, or the header as a whole.
        const auto line_end = in.find('\n');
        return refuse(line_end == std::string::npos || line_end > kHeaderLimit ? 414 : 431);
    }
    if (auto status = parse_head(std::string_view(in).substr(0, end), req_)) {
        return refuse(*status);
    }
    in.erase(0, skip);
    body_left_ = 0;
    const auto framing = body_framing(req_);
    if (const int* status = std::get_if<int>(&framing)) {
        return refuse(*status);
    }
    if (const auto length = std::get<std::optional<std::uint64_t>>(framing); !length) {
        phase_ = Phase::chunk_size;
    } else {
        body_left_ = *length;
        // Dropped as it comes (memory stays bounded) and refused once it is in: answering
        // earlier would reset the connection under a client that is still sending.
        req_.body_too_large = *length > body_limit_;
        phase_ = *length > 0 ? Phase::body : Phase::idle;
    }
    continue_ = phase_ != Phase::idle && req_.version == "HTTP/1.1" &&
                lists_token(req_.header("Expect"), "100-continue");
    return Step::complete;
}

void RequestReader::keep(std::string& in, std::size_t n) {
    const std::size_t room =
        req_.body_too_large ? 0 : body_limit_ - std::min(body_limit_, req_.body.size());
    const std::size_t kept = std::min(room, n);
    req_.body.append(in, 0, kept);
    if (kept < n) {
        req_.body_too_large = true;
    }
    in.erase(0, n);
}

RequestReader::Step RequestReader::take_body(std::string& in) {
    for (;;) {
        switch (phase_) {
            case Phase::idle:
                return Step::complete;
            case Phase::body:
            case Phase::chunk_data: {
                const auto n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(body_left_, in.size()));
                keep(in, n);
                body_left_ -= n;
                if (body_left_ > 0) {
                    return Step::more;
                }
                phase_ = phase_ == Phase::body ? Phase::idle : Phase::chunk_end;
                continue;
            }
            default:
                break;
        }
        // The lines of the chunked framing: a size, the end of a chunk's data, the trailer.
        const auto nl = in.find('\n');
        if (nl == std::string::npos || nl > kLineLimit) {
            return in.size() > kLineLimit ? refuse(400) : Step::more;
        }
        const std::string_view line = trim_header_text(std::string_view(in).substr(0, nl));
        if (phase_ == Phase::chunk_end) {
            if (!line.empty()) {
                return refuse(400);
            }
            phase_ = Phase::chunk_size;
        } else if (phase_ == Phase::chunk_size) {
            const std::string_view digits = trim_header_text(line.substr(0, line.find(';')));
            if (digits.empty() || digits.size() > 15) {
                return refuse(400);
            }
            std::uint64_t size = 0;
            for (const char d : digits) {
                const int v = hex_value(d);
                if (v < 0) {
                    return refuse(400);
                }
                size = size * 16 + static_cast<unsigned>(v);
            }
            body_left_ = size;
            phase_ = size == 0 ? Phase::trailer : Phase::chunk_data;
        } else if (line.empty()) {
            phase_ = Phase::idle;  // the end of the trailer, and of the request
        }
        in.erase(0, nl + 1);
    }
}

}  // namespace velza::httphandlers
