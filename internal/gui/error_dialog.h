#pragma once
// What the error dialog says. A wrapped error reads as a chain of prefixes ("send_to_renderer
// subscribe call error: subscribe Do SUBSCRIBE error: dial tcp ...: connection refused") that tells
// a developer where it failed and a user nothing; the dialog opens with one plain sentence of what
// failed and what to do, and keeps the chain, unchanged, under "Show details".

#include <QString>

#include "base/error.h"

namespace velza::gui {

struct ErrorDialogText {
    QString headline;  // the sentence the dialog opens with
    QString details;   // the whole chain; empty when the headline already is the whole message
};

// The start of the error of a preview that no application of the system takes on.
inline constexpr char kNoDefaultApplication[] = "no default application";

// A message without a chain (the desktop's own "please select a device") is its own headline.
[[nodiscard]] ErrorDialogText explain_error(const Error& err);

}  // namespace velza::gui
