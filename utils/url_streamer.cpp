/*
 * Opens HTTP URLs as byte streams. open_url_stream and probe_url_stream both go through
 * open_checked, which validates the URL, sends a GET and turns a status of 400 or above into an
 * error. The probe also works out from the response headers the total length and whether ranges
 * can be used, and keeps the body it opened. open_url_source instead passes on the caller's method
 * and range under its own connection limits.
 */
#include "utils/url_streamer.h"

#include "base/text.h"
#include "base/url.h"

namespace velza::utils {

namespace {

Result<std::unique_ptr<HttpBodyStream>> open_checked(const std::string& url, HeaderList headers) {
    // Both parsers must accept the URL before anything is sent; their results serve only as
    // checks, and the request carries the original text.
    if (auto strict = parse_request_uri(url); !strict) {
        return fail_wrap("streamURL failed to parse url", strict.error());
    }
    auto parsed = parse_url(url);
    if (!parsed) {
        return fail_wrap("streamURL failed to call NewRequest", parsed.error());
    }
    HttpRequest req;
    req.method = "GET";
    req.url = url;
    req.headers = std::move(headers);
    HttpOptions opts;
    opts.max_redirects = 10;
    auto resp = http_open(req, opts);
    if (!resp) {
        return fail_wrap("streamURL failed to client.Do", resp.error());
    }
    if ((*resp)->status() >= 400) {
        // Nobody would read this body; end the transfer rather than leave it hanging.
        std::string status = (*resp)->status_text();
        (*resp)->close();
        return fail("streamURL bad status code: " + status);
    }
    return std::move(*resp);
}

std::optional<std::uint64_t> decimal(std::string_view s) {
    return whole_number<std::uint64_t>(trim_header_text(s));
}

}  // namespace

Result<std::unique_ptr<ByteStream>> open_url_stream(const std::string& url) {
    auto resp = open_checked(url, {});
    if (!resp) {
        return std::unexpected(resp.error());
    }
    return std::unique_ptr<ByteStream>(std::move(*resp));
}

std::optional<std::uint64_t> content_length_of(const HeaderList& headers) {
    auto text = header_value(headers, "Content-Length");
    return text ? decimal(*text) : std::nullopt;
}

std::optional<std::uint64_t> content_range_total(std::string_view value) {
    value = trim_header_text(value);
    if (!value.starts_with("bytes ")) {
        return std::nullopt;
    }
    const auto slash = value.rfind('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    return decimal(value.substr(slash + 1));
}

Result<UrlProbe> probe_url_stream(const std::string& url) {
    // "bytes=0-" asks for everything from the first byte, so one request both tests for ranges
    // (206 or 200) and yields a body that can be used from its start.
    auto resp = open_checked(url, {{"Range", "bytes=0-"}});
    if (!resp) {
        return std::unexpected(resp.error());
    }
    HttpBodyStream& r = **resp;
    UrlProbe probe;
    probe.final_url = r.final_url();
    const auto content_length = content_length_of(r.headers());
    if (r.status() == 206) {
        // Only a range that names the whole length tells where everything is; without it the
        // answer is still the body from its first byte, as asked.
        if (auto range = header_value(r.headers(), "Content-Range")) {
            probe.length = content_range_total(*range);
            probe.ranges = probe.length.has_value();
        }
    } else if (r.status() == 200 && content_length) {
        // The server ignored the range but may still advertise support: Content-Length 5000
        // without "Accept-Ranges: bytes" gives a length of 5000 and no ranges.
        probe.length = content_length;
        const auto accept = header_value(r.headers(), "Accept-Ranges");
        probe.ranges = probe.length && accept && iequals(trim_header_text(*accept), "bytes");
    }
    probe.body = std::move(*resp);
    return probe;
}

Result<std::unique_ptr<HttpBodyStream>> open_url_source(const std::string& url,
                                                        const std::string& method,
                                                        const std::optional<std::string>& range) {
    // Unlike open_checked, nothing here tests the status: a 404 or 416 response that http_open
    // returns reaches the caller as it is, so status() must be looked at before the body is taken
    // for content.
    HttpRequest req;
    req.method = method;
    req.url = url;
    // Without a range no header is sent; a given one goes out unchanged.
    if (range) {
        req.headers.emplace_back("Range", *range);
    }
    HttpOptions opts;
    opts.max_redirects = 10;
    opts.same_host_only = true;
    opts.connect_timeout = std::chrono::seconds(10);
    opts.idle_timeout = std::chrono::seconds(30);
    return http_open(req, opts);
}

}  // namespace velza::utils
