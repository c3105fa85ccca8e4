#pragma once
// Child processes started from an argument list (no shell) with posix_spawn. A ChildProcess owns
// its pid: it kills and reaps only that pid, and the destructor kills and reaps a child still
// running.

#include <sys/types.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace velza {

// Looks a program up on the PATH search path. Error: exec: "ffmpeg": executable file not found in
// $PATH
[[nodiscard]] Result<std::string> find_executable(const std::string& name);

class ChildProcess {
  public:
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `path` with argv = args (args[0] is the program name). stdin_fd / stdout_fd, when
    // given, become the child's standard input / output (the child's own copies; the caller
    // keeps its descriptors). Standard error goes to stderr_fd when given, else to /dev/null
    // unless keep_stderr.
    [[nodiscard]] static Result<std::unique_ptr<ChildProcess>> spawn(
        const std::string& path, const std::vector<std::string>& args, std::optional<int> stdin_fd,
        std::optional<int> stdout_fd, bool keep_stderr = false,
        std::optional<int> stderr_fd = std::nullopt);

    [[nodiscard]] pid_t pid() const { return pid_; }
    // Sends SIGKILL unless already reaped. Error when the signal cannot be sent.
    Status kill();
    // Waits for the exit and gives the exit status (128+signal when killed).
    int wait();
    // True once the process has been reaped.
    [[nodiscard]] bool exited() const;

  private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_;
    // Guards reaped_/status_: a kill never reaches a pid that was reaped (and maybe reused).
    mutable std::mutex mu_;
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace velza
