// Child processes: look-up on the search path, spawning with descriptors, kill and wait.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "base/stream.h"
#include "tests/support/http_fixture.h"

namespace velza {
namespace {

// Sets PATH for the life of the value.
class PathGuard {
  public:
    // Remembers whether PATH was set as well as its value, because an unset PATH and an empty one
    // must be restored differently.
    explicit PathGuard(const std::string& value) {
        const char* old = std::getenv("PATH");
        had_ = old != nullptr;
        // Copied before setenv runs, since the pointer from getenv may not stay valid after the
        // variable changes.
        old_ = had_ ? old : "";
        ::setenv("PATH", value.c_str(), 1);
    }
    // Guards may nest: the inner one puts back the outer one's value, provided they are destroyed
    // in reverse order, as scopes do.
    ~PathGuard() {
        if (had_) {
            ::setenv("PATH", old_.c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }

  private:
    bool had_;
    std::string old_;
};

TEST(Process, FindExecutable) {
    testing::TempDir a;
    testing::TempDir b;
    const std::string tool = b.write("ffmpeg", "#!/bin/sh\n");
    ::chmod(tool.c_str(), 0755);
    a.write("ffmpeg", "not executable");  // no exec bit: skipped
    ::mkdir((a.path() + "/dirtool").c_str(), 0755);

    // The folder with the unusable ffmpeg comes first, so finding the tool proves that the search
    // goes on to the next entry.
    PathGuard guard(a.path() + ":" + b.path());
    auto found = find_executable("ffmpeg");
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(*found, tool);

    // A bare name is looked up on PATH, and a directory of that name does not count. A name with a
    // slash is checked directly and reports the stat error instead.
    const std::pair<const char*, const char*> missing[] = {
        {"ffmpeg-none", "exec: \"ffmpeg-none\": executable file not found in $PATH"},
        {"dirtool", "exec: \"dirtool\": executable file not found in $PATH"},
        {"/nonexistent/ffmpeg",
         "exec: \"/nonexistent/ffmpeg\": stat /nonexistent/ffmpeg: no such file or directory"},
    };
    for (const auto& [name, message] : missing) {
        SCOPED_TRACE(name);
        auto r = find_executable(name);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), message);
    }
    {
        // An empty entry means the working folder: a program found there is refused.
        PathGuard relative(":" + a.path());
        const std::string wd = working_dir();
        ASSERT_EQ(::chdir(b.path().c_str()), 0);
        auto r = find_executable("ffmpeg");
        // Goes back before the result is checked, because a failed ASSERT leaves the test at once
        // and later tests would run in the wrong folder.
        ASSERT_EQ(::chdir(wd.c_str()), 0);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(),
                  "exec: \"ffmpeg\": cannot run executable found relative to current directory");
    }
    auto direct = find_executable(tool);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(*direct, tool);
}

TEST(Process, PipesThroughTheChild) {
    auto sh = find_executable("sh");
    ASSERT_TRUE(sh.has_value());
    int in[2];
    int out[2];
    // Close-on-exec keeps the other pipe ends out of the child. If it inherited in[1], tr would
    // never see the end of its input.
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // Only stdin and stdout are redirected. The line echoed to stderr must not turn up in the text
    // read back.
    auto child =
        ChildProcess::spawn(*sh, {"sh", "-c", "tr a-z A-Z; echo err >&2; exit 3"}, in[0], out[1]);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    ::close(in[0]);
    ::close(out[1]);
    const std::string text = "hello child\n";
    // These 12 bytes fit in the pipe's buffer, so writing all of them before reading anything
    // cannot block.
    ASSERT_EQ(::write(in[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(in[1]);
    auto s = fd_stream(out[0]);
    // Reads to the end of the stream, which comes only once every write end of the pipe is closed,
    // the parent's copy of out[1] included.
    auto all = read_all(*s);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(*all, "HELLO CHILD\n");
    EXPECT_EQ((*child)->wait(), 3);
    EXPECT_TRUE((*child)->exited());
    // The exit code is kept after the child is reaped, so a second wait returns it again.
    EXPECT_EQ((*child)->wait(), 3);
    EXPECT_TRUE((*child)->kill().has_value());  // reaped: nothing is signalled
}

TEST(Process, KillFromAnotherThreadWhileWaiting) {
    auto child = ChildProcess::spawn("/bin/sleep", {"sleep", "30"}, std::nullopt, std::nullopt);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    // The waiter borrows this pointer. It is declared after child, so it is destroyed first, and a
    // future from std::async blocks there until its task has ended.
    auto* c = child->get();
    auto waiter = std::async(std::launch::async, [c] { return c->wait(); });
    // Gives the other thread time to block in wait, so that kill is tried during the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(c->exited());
    ASSERT_TRUE(c->kill().has_value());
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Death by a signal is reported as 128 plus the signal number: SIGKILL is 9, giving 137.
    EXPECT_EQ(waiter.get(), 128 + 9);
}

TEST(Process, DestructorKillsAndReaps) {
    pid_t pid = 0;
    {
        auto child = ChildProcess::spawn("/bin/sleep", {"sleep", "30"}, std::nullopt, std::nullopt);
        ASSERT_TRUE(child.has_value());
        pid = (*child)->pid();
    }
    // Reaped: the pid is no child of ours any more.
    int st = 0;
    // WNOHANG would return 0 for a child still running and the pid for one that ended unreaped.
    // Only -1 shows that the destructor did both steps.
    EXPECT_EQ(::waitpid(pid, &st, WNOHANG), -1);
}

// A program that cannot be started makes spawn itself fail, rather than giving a child with an
// error exit code.
TEST(Process, SpawnFailure) {
    auto r = ChildProcess::spawn("/nonexistent/tool", {"tool"}, std::nullopt, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "fork/exec /nonexistent/tool: no such file or directory");
}

}  // namespace
}  // namespace velza
