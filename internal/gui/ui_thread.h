#pragma once
// The one door between worker threads and the GUI thread. Qt widgets may be touched on the GUI
// thread only, yet most desktop work (button actions, status reports from the media server, the
// version check, the mute poll) runs elsewhere so that the network never holds up the window.
// Such work hands every widget change and every dialog to these helpers, which queue it onto the
// GUI thread with QMetaObject::invokeMethod; called on the GUI thread itself they run at once, so
// event handlers and tests see the change immediately.
//
// A context object (normally the widget being changed) ties a queued change to that object's
// life: when the widget is destroyed before the change runs, Qt drops the change instead of
// touching freed memory. Without a context the application object carries it.

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

class QObject;
class QWidget;

namespace velza::gui {

// True on the thread that owns the application object (false when there is none yet).
[[nodiscard]] bool on_gui_thread();

// Runs fn on the GUI thread: at once when already there, otherwise queued without waiting.
// Dropped when there is no application or when context is destroyed before fn runs.
void post(std::function<void()> fn, QObject* context = nullptr);

// Runs fn on the GUI thread and waits until it has run (or was dropped). For a worker that needs
// to read a widget. Never call it from a thread that the GUI thread is waiting for.
void post_and_wait(const std::function<void()>& fn, QObject* context = nullptr);

// Like post_and_wait, giving fn's value; nullopt when fn was dropped.
template <typename F, typename R = std::invoke_result_t<F>>
[[nodiscard]] std::optional<R> read_on_gui(F&& fn, QObject* context = nullptr) {
    std::optional<R> out;
    post_and_wait([&] { out.emplace(fn()); }, context);
    return out;
}

// Runs work on a new thread of its own, detached; an escaping exception ends only that work.
void spawn(std::function<void()> work);

// Dialogs owned by window (shown over it, without blocking anyone), from any thread. The error
// dialog is titled "Error"; details, when given, stand behind its "Show details" button.
void show_error(QWidget* window, const std::string& message, const std::string& details = {});
void show_information(QWidget* window, const std::string& title, const std::string& message);
// Something the user must know that is no failure of theirs (a renderer gone): the message, and
// under it what happens next. Titled "Velza".
void show_warning(QWidget* window, const std::string& message, const std::string& next);

}  // namespace velza::gui
