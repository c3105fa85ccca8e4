#pragma once
// The one QApplication of the test process, made on first use (gtest_main owns main), on the
// offscreen platform and with the settings kept in a temporary folder.

#include <functional>

class QApplication;

namespace velza::gui::testing {

QApplication& app();

// Runs the event loop until pred holds or the time is up; gives pred's last value.
bool wait_until(const std::function<bool()>& pred, int timeout_ms = 5000);

}  // namespace velza::gui::testing
