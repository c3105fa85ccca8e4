#pragma once
// Process-wide signal set-up shared by both front ends.

namespace velza {

// A renderer that hangs up must never end the process: SIGPIPE is ignored once, process-wide.
void ignore_sigpipe();

}  // namespace velza
