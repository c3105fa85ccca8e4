// What plays after a file's media ended, by the two rules a front end sets (the desktop's
// "Auto-Select Next File" and "Loop Selected"), in the middle of the folder and at its last file.

#include <gtest/gtest.h>

#include "cast/queue.h"

namespace velza::cast {
namespace {

TEST(FollowOn, StepsByTheRulesAndThePlaceInTheFolder) {
    struct Case {
        bool next_file, loop, last;
        FollowStep want;
    };
    const Case cases[] = {
        {false, false, false, FollowStep::End},
        {false, false, true, FollowStep::End},
        {false, true, false, FollowStep::Again},
        {false, true, true, FollowStep::Again},
        // The next file alone: to the folder's end, then nothing.
        {true, false, false, FollowStep::Next},
        {true, false, true, FollowStep::End},
        // Both: the folder round and round.
        {true, true, false, FollowStep::Next},
        {true, true, true, FollowStep::Next},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(follow_on_step({.next_file = c.next_file, .loop = c.loop}, c.last), c.want)
            << "next " << c.next_file << " loop " << c.loop << " last " << c.last;
    }
}

}  // namespace
}  // namespace velza::cast
