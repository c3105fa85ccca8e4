#include "utils/url_streamer.h"

#include "base/http_client.h"
#include "base/url.h"

namespace velza::utils {

Result<std::unique_ptr<ByteStream>> open_url_stream(const std::string& url) {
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
    return std::unique_ptr<ByteStream>(std::move(*resp));
}

}  // namespace velza::utils
