#pragma once
// Shared pieces of the desktop shell tests: a fixture with a settings folder of its own and the
// system variant in force, and readers for the dialogs and icons the shell shows.

#include <gtest/gtest.h>

#include <QIcon>
#include <QString>
#include <memory>
#include <vector>

#include "tests/support/http_fixture.h"

class QMessageBox;
class QWidget;

namespace velza::gui::testing {

class ShellTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // The preferences file of this test's settings folder.
    [[nodiscard]] std::string preferences_file() const;

    std::unique_ptr<velza::testing::TempDir> settings_dir;
};

// The message boxes that belong to win, oldest first.
[[nodiscard]] std::vector<QMessageBox*> dialogs_of(QWidget* win);
// Deletes every message box of win.
void close_dialogs(QWidget* win);
// Same picture at 16x16.
[[nodiscard]] bool same_icon(const QIcon& a, const QIcon& b);

}  // namespace velza::gui::testing
