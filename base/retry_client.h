#pragma once
// The HTTP client with retries that the renderer calls use where a lost answer would leave the
// renderer in a state we did not ask for (SetAVTransportURI, Stop, SUBSCRIBE). One call makes up
// to 1 + max_retries attempts with the same request. Retried: failures to connect or send
// (except too many redirects, a redirect to another host, which is never followed here, an
// unsupported URL scheme and an untrusted certificate) and answers 429, without a status, or 500
// and above other than 501 -- except an answer the policy calls final (for a renderer, a SOAP
// fault with a UPnP error code: its considered answer, which asking again would not change). Any
// other answer is returned as a success, whatever its status. When the attempts are spent, or a
// failure is not retried, the error reads "<METHOD> <url, password hidden> giving up after <n>
// attempt(s): <last cause>".

#include <chrono>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/http_client.h"

namespace velza {

struct RetryPolicy {
    int max_retries = 3;
    std::chrono::milliseconds wait_min{1000};
    std::chrono::milliseconds wait_max{30000};
    std::chrono::milliseconds connect_timeout{30000};
    // Bound on the silence of a connected renderer in each attempt, so that one that accepts the
    // connection and never answers cannot hold the caller forever.
    std::chrono::milliseconds idle_timeout{30000};
    // The clock the waits between attempts run on; the real one when unset. A test hands its own
    // so that the waits pass without real time.
    SteadyClock* clock = nullptr;
    // True for an answer that is the peer's last word although its status would be retried;
    // none is when unset. Called on the calling thread.
    std::function<bool(const HttpResponse&)> final_answer;
};

// True when an attempt that ended so is worth another try.
[[nodiscard]] bool retry_wanted(const Result<HttpResponse>& attempt,
                                const RetryPolicy& policy = {});

// The wait before retry number `retry` (0 for the first retry): wait_min doubled `retry` times,
// at most wait_max; a numeric Retry-After of a 429 or 503 answer instead (also at most wait_max,
// so a renderer cannot park a Stop for hours).
[[nodiscard]] std::chrono::milliseconds retry_backoff(int retry, const HttpResponse* answer,
                                                      const RetryPolicy& policy = {});

[[nodiscard]] Result<HttpResponse> http_do_retry(const HttpRequest& req,
                                                 const RetryPolicy& policy = {});

}  // namespace velza
