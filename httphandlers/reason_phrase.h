#pragma once
// The reason phrase of a status code, as the status line carries it ("Not Found" for 404);
// "Unknown" for a code without one.

namespace velza::httphandlers {

[[nodiscard]] const char* reason_phrase(int code);

}  // namespace velza::httphandlers
