#pragma once
// The position row of the status display: elapsed and total time and a bar that fills the row,
// as text that the display centres on its row. Pure, so that every width can be checked.

#include <chrono>
#include <optional>
#include <string>

namespace velza::interactive {

// The narrowest bar worth drawing, brackets included; a narrower row shows the times alone.
inline constexpr int kNarrowestBar = 12;

// "0:01:05 / 0:42:10 [#####----------]" fitted into `width` cells less a margin of two on each
// side; "0:01:05" alone when the total is unknown; "" when the renderer gives no position at all.
// An elapsed time that is unknown while the total is known reads 0:00:00 (the start); one past
// the total fills the bar and no more.
[[nodiscard]] std::string position_line(std::optional<std::chrono::seconds> elapsed,
                                        std::optional<std::chrono::seconds> total, int width);

}  // namespace velza::interactive
