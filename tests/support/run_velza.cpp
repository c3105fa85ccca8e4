/*
 * Spawns the program with its two output streams on pipes and gathers both in one poll loop under
 * a time limit, then reaps the child and turns its wait status into a single number. The loop runs
 * until both pipes close, or until a killed child's pipes stay silent. Two helpers serve checks on
 * the results: one cuts out text between markers, the other fetches a URL through curl.
 */
#include "tests/support/run_velza.h"

#include "tests/support/tmux_screen.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace velza::cmd::testing {

std::string velza_path() {
    return std::string(VELZA_BINARY_DIR) + "/velza";
}

RunResult run_velza(const RunSpec& how) {
    RunResult res;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        return res;
    }
    std::vector<std::string> argv_s = how.prefix;
    // With a prefix, the wrapper is what gets spawned, looked up on PATH, and the velza path
    // becomes one of its arguments; argv0 then has no effect.
    std::string path = how.prefix.empty() ? velza_path() : how.prefix.front();
    if (how.prefix.empty()) {
        argv_s.push_back(how.argv0.empty() ? velza_path() : how.argv0);
    } else {
        argv_s.push_back(velza_path());
    }
    argv_s.insert(argv_s.end(), how.args.begin(), how.args.end());
    // These pointers reach into argv_s, so it must not change from here until the spawn.
    std::vector<char*> argv;
    for (auto& a : argv_s) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& x : how.env) {
            if (x.substr(0, x.find('=')) == name) {
                replaced = true;
            }
        }
        // An inherited entry is dropped when how.env has the same name, so HOME=/x leaves the
        // child one HOME, not two.
        if (!replaced) {
            env_s.push_back(entry);
        }
    }
    env_s.insert(env_s.end(), how.env.begin(), how.env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The copies at 1 and 2 survive exec, while the O_CLOEXEC originals close there.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    pid_t pid = 0;
    int rc = how.prefix.empty()
                 ? posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data())
                 : posix_spawnp(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
    // The parent must also give up its write ends, or the reads below would never see end of file.
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        res.err = std::string("spawn failed: ") + std::strerror(rc);
        return res;
    }

    auto deadline = std::chrono::steady_clock::now() + how.limit;
    bool out_open = true, err_open = true, killed = false;
    char buf[8192];
    while (out_open || err_open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 && !killed) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        // A finished stream gets descriptor -1, which poll ignores.
        pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        // The floor of 1 ms matters because a negative timeout would block without limit.
        int n = ::poll(fds, 2, killed ? 1000 : static_cast<int>(std::max<long>(left.count(), 1)));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got <= 0) {
                (i == 0 ? out_open : err_open) = false;
            } else {
                (i == 0 ? res.out : res.err).append(buf, static_cast<std::size_t>(got));
            }
        }
        // After the kill, one second of silence ends the loop: a descendant that inherited the
        // pipes could otherwise hold them open.
        if (n == 0 && killed) {
            break;
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by SIGKILL (9) gives 128 + 9 = 137.
    res.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return res;
}

std::string text_between(const std::string& s, const std::string& open, const std::string& close) {
    auto a = s.find(open);
    if (a == std::string::npos) {
        return "";
    }
    a += open.size();
    auto b = s.find(close, a);
    return b == std::string::npos ? "" : s.substr(a, b - a);
}

std::string fetch_url(const std::string& url) {
    auto r = velza::testing::shell("curl -fsS --max-time 5 " + velza::testing::shell_quote(url) +
                                   " 2>/dev/null");
    return r.status == 0 ? r.out : "<failed>";
}

}  // namespace velza::cmd::testing
