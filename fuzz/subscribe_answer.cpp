// Fuzz target: the header block of a SUBSCRIBE answer (and of any answer the client with retries
// reads): the SID and TIMEOUT that subscriptions take from it, and the Retry-After that sets the
// wait before a retry. Header lines are split as the HTTP client splits them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/retry_client.h"
#include "soapcalls/subscriptions.h"

namespace {

void require(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace std::chrono;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    velza::HttpResponse answer;
    // The first line is the status line; every later one a header.
    std::size_t at = 0;
    bool first = true;
    while (at <= in.size()) {
        std::size_t end = in.find('\n', at);
        std::string_view line = trim(in.substr(at, end == std::string_view::npos ? end : end - at));
        at = end == std::string_view::npos ? in.size() + 1 : end + 1;
        if (first) {
            first = false;
            answer.status_text = std::string(line);
            answer.status = std::atoi(answer.status_text.c_str());
            continue;
        }
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            answer.headers.emplace_back(std::string(line.substr(0, colon)),
                                        std::string(trim(line.substr(colon + 1))));
        }
    }

    if (auto sid = velza::header_value(answer.headers, "SID")) {
        std::string id = velza::soapcalls::subscription_id(*sid);
        require(id.size() <= sid->size());
    }
    auto timeout = velza::header_value(answer.headers, "TIMEOUT");
    std::string granted = timeout ? velza::soapcalls::timeout_text(*timeout) : "300";
    if (auto delay = velza::soapcalls::renewal_delay(granted)) {
        // Never sooner than 4 s (21 s granted), and never so far that adding it to a clock
        // overflows.
        require(*delay >= seconds(4));
        require(steady_clock::now() + *delay > steady_clock::now());
    }

    velza::RetryPolicy policy;
    for (int retry = 0; retry < 4; ++retry) {
        auto wait = velza::retry_backoff(retry, &answer, policy);
        // A renderer may ask for any wait; it never gets more than the cap.
        require(wait >= milliseconds(0) && wait <= policy.wait_max);
    }
    return 0;
}
