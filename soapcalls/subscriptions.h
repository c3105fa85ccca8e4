#pragma once
// What the subscription calls read from a renderer's SUBSCRIBE answer, and the renewal delay
// they derive from it; separate so that the rules can be checked without a renderer.

#include <chrono>
#include <optional>
#include <string>

namespace velza::soapcalls {

// The subscription ID of a SID value: a leading "uuid:" removed when the value is longer than
// four characters and begins with it.
[[nodiscard]] std::string subscription_id(const std::string& sid);

// A TIMEOUT value with every leading S, e, c, o, n, d and '-' stripped: "Second-1800" -> "1800".
[[nodiscard]] std::string timeout_text(const std::string& timeout);

// The renewal delay for a granted duration text (decimal seconds, optional sign): 5 s up to 20,
// else one fifth; nullopt when the text is not a number (the subscription is left to lapse).
[[nodiscard]] std::optional<std::chrono::seconds> renewal_delay(const std::string& seconds);

}  // namespace velza::soapcalls
