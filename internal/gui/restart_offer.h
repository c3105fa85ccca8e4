#pragma once
// The desktop's word on a renderer that restarted under the cast, as it tells a lost renderer: a
// dialog "The renderer restarted" with a Resume button, which plays the cast again from where it
// was (on a worker thread: the resume talks to the renderer). The dialog goes once the cast
// plays again, moves on or ends; the window says "Stopped" meanwhile.

#include <chrono>
#include <memory>

namespace velza::cast {
class CastSession;
}

namespace velza::gui {

class DesktopState;

// Any thread. Shows the offer for `session`, whose cast would resume at `at`.
void offer_resume(DesktopState& s, std::shared_ptr<cast::CastSession> session,
                  std::chrono::seconds at);
// Any thread. Closes the offer, if one stands.
void close_resume_offer(DesktopState& s);

}  // namespace velza::gui
