// Fuzz target: an event notification body as the callback route treats it: every character
// reference replaced, then the property set parsed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/html.h"
#include "soapcalls/cast_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::string unescaped = velza::html_unescape(body);
    auto parsed = velza::soapcalls::parse_event_notification(unescaped);
    if (!parsed && parsed.error().message().rfind("EventNotifyParser unmarshal error: ", 0) != 0) {
        __builtin_trap();
    }
    if (parsed && parsed->transport_state && parsed->transport_state->empty()) {
        __builtin_trap();  // an empty state is no state: it must read as left out
    }
    // Unescaping twice must be as safe as once (a body may carry doubly escaped documents).
    (void)velza::html_unescape(unescaped);
    return 0;
}
