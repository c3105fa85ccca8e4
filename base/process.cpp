// Child processes through posix_spawn. The child gets only the descriptors it is given (every
// other one is closed in it, so a pipe's far end never stays open by accident) and the default
// SIGPIPE disposition, even though this process ignores SIGPIPE.

#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

extern char** environ;

namespace velza {

namespace {

// 0 when path is a regular file with an execute bit, else the errno-like reason.
int executable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return errno;
    }
    if (S_ISDIR(st.st_mode)) {
        return EISDIR;
    }
    if ((st.st_mode & 0111) == 0) {
        return EACCES;
    }
    return 0;
}

}  // namespace

Result<std::string> find_executable(const std::string& name) {
    const std::string prefix = "exec: \"" + name + "\": ";
    if (name.find('/') != std::string::npos) {
        const int err = executable(name);
        if (err == EISDIR || err == EACCES) {
            return fail(prefix + errno_reason(err));
        }
        if (err != 0) {
            return fail(prefix + "stat " + name + ": " + errno_reason(err));
        }
        return name;
    }
    const char* env = std::getenv("PATH");
    const std::string path = env != nullptr ? env : "";
    std::size_t start = 0;
    for (;;) {
        const auto colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? colon : colon - start);
        if (dir.empty()) {
            dir = ".";
        }
        const std::string candidate = dir + "/" + name;
        if (!name.empty() && executable(candidate) == 0) {
            // A program found through a relative entry of the search path (such as an empty one,
            // meaning the working folder) is refused: the folder may hold anything.
            if (candidate[0] != '/') {
                return fail(prefix + "cannot run executable found relative to current directory");
            }
            return candidate;
        }
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    return fail(prefix + "executable file not found in $PATH");
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(
    const std::string& path, const std::vector<std::string>& args, std::optional<int> stdin_fd,
    std::optional<int> stdout_fd, bool keep_stderr, std::optional<int> stderr_fd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_fd) {
        posix_spawn_file_actions_adddup2(&fa, *stdin_fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    if (stdout_fd) {
        posix_spawn_file_actions_adddup2(&fa, *stdout_fd, 1);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    if (stderr_fd) {
        posix_spawn_file_actions_adddup2(&fa, *stderr_fd, 2);
    } else if (!keep_stderr) {
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        return fail("fork/exec " + path + ": " + errno_reason(rc));
    }
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

ChildProcess::~ChildProcess() {
    if (!exited()) {
        (void)kill();
        (void)wait();
    }
}

Status ChildProcess::kill() {
    std::lock_guard lock(mu_);
    if (reaped_) {
        return {};
    }
    if (::kill(pid_, SIGKILL) != 0) {
        return fail("os: kill " + std::to_string(pid_) + ": " + errno_reason(errno));
    }
    return {};
}

int ChildProcess::wait() {
    {
        std::lock_guard lock(mu_);
        if (reaped_) {
            return status_;
        }
    }
    // Wait without reaping, so that the pid stays ours while kill() may still look at it.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    if (reaped_) {
        return status_;
    }
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
    if (r < 0) {
        status_ = -1;
    } else if (WIFEXITED(st)) {
        status_ = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        status_ = 128 + WTERMSIG(st);
    } else {
        status_ = -1;
    }
    return status_;
}

bool ChildProcess::exited() const {
    std::lock_guard lock(mu_);
    return reaped_;
}

}  // namespace velza
