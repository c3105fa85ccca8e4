// The retry loop on top of http_do. Which failures are retried follows what a transient fault of
// a renderer looks like: a refused or broken connection, a 5xx while it boots, a 429 when we are
// too quick. Failures that no repetition can mend (a bad scheme, a redirect loop, a certificate
// we do not trust) end the call at once.

#include "base/retry_client.h"

#include <charconv>
#include <optional>
#include <string>

#include "base/url.h"

namespace velza {

namespace {

bool contains(const std::string& s, std::string_view part) {
    return s.find(part) != std::string::npos;
}

// The transport's reason of a client error 'Op "url": reason', without the quoted URL: a path
// that happens to hold a word such as "certificate" must not make a failure permanent.
std::string reason_of(const std::string& m) {
    const auto open = m.find('"');
    if (open == std::string::npos) {
        return m;
    }
    for (std::size_t i = open + 1; i < m.size(); ++i) {
        if (m[i] == '\\') {
            ++i;
        } else if (m[i] == '"') {
            return m.compare(i + 1, 2, ": ") == 0 ? m.substr(i + 3) : m;
        }
    }
    return m;
}

bool permanent_failure(const Error& err) {
    std::string m = reason_of(err.message());
    return (contains(m, "stopped after") && contains(m, "redirects")) ||
           contains(m, "unsupported protocol scheme") || contains(m, "certificate") ||
           contains(m, "redirect to another host refused");
}

// The seconds of a Retry-After header that holds a whole number (HTTP dates are not honoured).
std::optional<long long> retry_after_seconds(const HttpResponse& answer) {
    auto value = header_value(answer.headers, "Retry-After");
    if (!value || value->empty()) {
        return std::nullopt;
    }
    long long n = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    if (ec != std::errc() || end != value->data() + value->size() || n < 0) {
        return std::nullopt;
    }
    return n;
}

bool status_retried(int status) {
    return status == 429 || status == 0 || (status >= 500 && status != 501);
}

std::string redacted_url(const std::string& raw) {
    auto u = parse_url(raw);
    return u ? u->redacted() : raw;
}

}  // namespace

bool retry_wanted(const Result<HttpResponse>& attempt, const RetryPolicy& policy) {
    if (!attempt) {
        return !permanent_failure(attempt.error());
    }
    if (!status_retried(attempt->status)) {
        return false;
    }
    return !(policy.final_answer && policy.final_answer(*attempt));
}

std::chrono::milliseconds retry_backoff(int retry, const HttpResponse* answer,
                                        const RetryPolicy& policy) {
    using std::chrono::milliseconds;
    if (answer != nullptr && (answer->status == 429 || answer->status == 503)) {
        if (auto secs = retry_after_seconds(*answer)) {
            long long cap = policy.wait_max.count() / 1000;
            return milliseconds(std::min(*secs, cap) * 1000);
        }
    }
    milliseconds wait = policy.wait_min;
    for (int i = 0; i < retry && wait < policy.wait_max; ++i) {
        wait *= 2;
    }
    return std::min(wait, policy.wait_max);
}

Result<HttpResponse> http_do_retry(const HttpRequest& req, const RetryPolicy& policy) {
    HttpOptions opts;
    // Every caller talks to a renderer, which is one host: its redirects stay on it.
    opts.same_host_only = true;
    opts.connect_timeout = policy.connect_timeout;
    opts.idle_timeout = policy.idle_timeout;
    int attempts = 0;
    for (int retry = 0;; ++retry) {
        ++attempts;
        Result<HttpResponse> got = http_do(req, opts);
        bool again = retry_wanted(got, policy);
        if (!again) {
            if (got) {
                return got;
            }
        }
        if (!again || retry >= policy.max_retries) {
            Error cause = got ? Error("unexpected HTTP status " + got->status_text) : got.error();
            return fail_wrap(req.method + " " + redacted_url(req.url) + " giving up after " +
                                 std::to_string(attempts) + " attempt(s)",
                             cause);
        }
        auto wait = retry_backoff(retry, got ? &*got : nullptr, policy);
        (policy.clock != nullptr ? *policy.clock : real_clock()).sleep_for(wait);
    }
}

}  // namespace velza
