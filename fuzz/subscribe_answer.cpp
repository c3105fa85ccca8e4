// Fuzz target: the header block of a SUBSCRIBE answer (and of any answer the client with retries
// reads): the SID and TIMEOUT that subscriptions take from it, and the Retry-After that sets the
// wait before a retry. The head is read line by line by the HTTP client's own reader, as the
// transfer hands the lines over.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/retry_client.h"
#include "fuzz/require.h"
#include "soapcalls/subscriptions.h"

using velza::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace std::chrono;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    velza::AnswerHead head;
    std::size_t at = 0;
    while (at < in.size()) {
        std::size_t end = in.find('\n', at);
        end = end == std::string_view::npos ? in.size() : end + 1;
        const auto line = velza::read_head_line(head, in.substr(at, end - at));
        at = end;
        if (line == velza::HeadLine::End) {
            break;
        }
    }
    velza::HttpResponse answer;
    answer.status = head.status;
    answer.status_text = head.status_text;
    answer.headers = head.headers;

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
