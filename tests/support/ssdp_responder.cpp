/*
 * Answers multicast searches from a background thread, and starts a test binary again in a network
 * namespace of its own so that this traffic stays there. The outer run passes a marker and its
 * namespace's inode number through the environment; the inner run compares inodes before it
 * touches the network. In the responder, one thread polls the search socket and a wake pipe,
 * records each search under a mutex and sends the scripted answers. The destructor wakes and joins
 * that thread before it closes any descriptor.
 */
#include "tests/support/ssdp_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace velza::testing {

namespace {

std::string answer_text(const SsdpScriptedAnswer& a) {
    if (!a.raw.empty()) {
        return a.raw;
    }
    return "HTTP/1.1 200 OK\r\n"
           "CACHE-CONTROL: max-age=1800\r\n"
           "EXT:\r\n"
           "LOCATION: " +
           a.location +
           "\r\n"
           "SERVER: Linux/6 UPnP/1.0 velza-test/1\r\n"
           "ST: " +
           a.st +
           "\r\n"
           "USN: uuid:00000000-0000-0000-0000-000000000000::" +
           a.st + "\r\n\r\n";
}

// Gives 0 when the path cannot be read, which in_private_netns takes as "unknown".
ino_t netns_inode(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) {
        return 0;
    }
    return st.st_ino;
}

// Waits for the command to end. A spawn failure gives 127, as a shell does for a command it cannot
// find, and death by a signal gives 128 plus its number.
int run_argv(std::vector<std::string> args, char** env) {
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), env) != 0) {
        return 127;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

bool in_private_netns() {
    // The calling thread's own: a test thread may have entered a namespace of its own (setns).
    ino_t self = netns_inode("/proc/thread-self/ns/net");
    // The namespace of pid 1 is the machine's own; where it cannot be read (some sandboxes
    // hide it even from root), the outer half of the test names its own namespace instead.
    ino_t host = netns_inode("/proc/1/ns/net");
    if (host == 0) {
        if (const char* outer = std::getenv(kNetnsHostEnv)) {
            host = static_cast<ino_t>(std::strtoull(outer, nullptr, 10));
        } else {
            // The main thread's, for a test thread that entered a namespace of its own.
            host = netns_inode("/proc/self/ns/net");
        }
    }
    // An inode that stayed unknown counts as not private, so callers refuse rather than act on the
    // machine's network.
    return self != 0 && host != 0 && self != host;
}

bool inside_test_netns() {
    // The marker alone proves nothing, since a variable can be set anywhere; the namespace must
    // differ too.
    return std::getenv(kNetnsInnerEnv) != nullptr && in_private_netns();
}

bool enable_loopback_multicast() {
    if (!in_private_netns()) {
        return false;
    }
    // The link comes first because the kernel refuses a route through an interface that is down.
    return run_argv({"ip", "link", "set", "lo", "up", "multicast", "on"}, environ) == 0 &&
           run_argv({"ip", "route", "replace", "239.0.0.0/8", "dev", "lo"}, environ) == 0;
}

int run_self_in_netns(const std::string& filter) {
    // The link is resolved here because unshare, handed /proc/self/exe itself, would find its own
    // binary there. readlink writes no terminator, hence the byte kept free.
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return 127;
    }
    self[n] = '\0';
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // Old copies of both variables are left out so that the values added below are the only
        // ones the inner run sees.
        if (std::strncmp(*e, kNetnsInnerEnv, std::strlen(kNetnsInnerEnv)) != 0 &&
            std::strncmp(*e, kNetnsHostEnv, std::strlen(kNetnsHostEnv)) != 0) {
            env.emplace_back(*e);
        }
    }
    env.push_back(std::string(kNetnsInnerEnv) + "=1");
    env.push_back(std::string(kNetnsHostEnv) + "=" +
                  std::to_string(netns_inode("/proc/self/ns/net")));
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    // A filter that matches nothing, or an inner test that skips, would pass silently: the
    // report must show one test that ran to its end.
    char report[] = "/tmp/velza-netns-report-XXXXXX";
    int fd = ::mkstemp(report);
    if (fd < 0) {
        return 127;
    }
    ::close(fd);
    int status = run_argv({"unshare", "-n", self, "--gtest_filter=" + filter,
                           std::string("--gtest_output=json:") + report},
                          envp.data());
    std::ifstream in(report);
    std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unlink(report);
    // A zero status is checked against the report and becomes 126 if it falls short; a failing
    // status is passed on unchanged.
    if (status == 0 && (json.find("\"tests\": 1,") == std::string::npos ||
                        json.find("\"result\": \"COMPLETED\"") == std::string::npos ||
                        json.find("SKIPPED") != std::string::npos)) {
        std::fprintf(stderr, "inner run of %s did not run to its end\n", filter.c_str());
        return 126;
    }
    return status;
}

SsdpResponder::SsdpResponder(std::vector<SsdpScriptedAnswer> answers, int answer_searches,
                             const std::string& join_on)
    : answers_(std::move(answers)), answer_searches_(answer_searches) {
    // Checked before any socket exists, so a refused responder has sent and joined nothing.
    if (!in_private_netns()) {
        throw std::runtime_error("SsdpResponder: refusing to run in the machine's own network");
    }
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        throw std::runtime_error("SsdpResponder: socket");
    }
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(1900);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        throw std::runtime_error(std::string("SsdpResponder: bind: ") + std::strerror(errno));
    }
    ip_mreq mreq{};
    mreq.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
    mreq.imr_interface.s_addr = inet_addr(join_on.c_str());
    if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
        ::close(fd_);
        throw std::runtime_error(std::string("SsdpResponder: join: ") + std::strerror(errno));
    }
    // The destructor does not run when a constructor throws, so each failure path closes fd_
    // itself.
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(fd_);
        throw std::runtime_error("SsdpResponder: pipe");
    }
    // Started last, since loop() uses fd_ and wake_ at once.
    thread_ = std::thread([this] { loop(); });
}

SsdpResponder::~SsdpResponder() {
    // The byte makes wake_[0] readable, which ends a poll that has no timeout. Only after the join
    // may the descriptors be closed and senders_, otherwise the loop thread's own, be read here.
    char b = 0;
    (void)!::write(wake_[1], &b, 1);
    if (thread_.joinable()) {
        thread_.join();
    }
    ::close(fd_);
    for (const auto& [from, fd] : senders_) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::vector<std::string> SsdpResponder::searches() const {
    std::lock_guard lock(mu_);
    return searches_;
}

int SsdpResponder::sender_for(const std::string& from) {
    if (auto it = senders_.find(from); it != senders_.end()) {
        return it->second;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // The port stays 0, so the kernel picks a free one and only the address is fixed.
    addr.sin_family = AF_INET;
    if (fd >= 0 && (::inet_pton(AF_INET, from.c_str(), &addr.sin_addr) != 1 ||
                    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)) {
        std::fprintf(stderr, "SsdpResponder: cannot send from %s: %s\n", from.c_str(),
                     std::strerror(errno));
        ::close(fd);
        fd = -1;
    }
    // A failure is kept as -1 too, so it is reported once per address and answers from there are
    // simply not sent.
    senders_[from] = fd;
    return fd;
}

void SsdpResponder::loop() {
    char buf[65536];
    int answered = 0;
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Looked at before the search socket, so a stop wins over searches still queued.
        if (fds[1].revents != 0) {
            return;
        }
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) {
            continue;
        }
        std::string text(buf, static_cast<std::size_t>(n));
        if (!text.starts_with("M-SEARCH")) {
            continue;
        }
        {
            // Recorded before the limit is applied: with answer_searches_ at 2, a third search
            // still shows in searches() but gets no answer.
            std::lock_guard lock(mu_);
            searches_.push_back(text);
        }
        if (answer_searches_ >= 0 && answered >= answer_searches_) {
            continue;
        }
        ++answered;
        for (const auto& a : answers_) {
            if (a.delay.count() > 0) {
                // The sleep holds up the whole loop, so delays add up: answers with 100 ms and 200
                // ms leave about 100 ms and 300 ms after the search. Later searches, and the
                // destructor's join, wait as well.
                std::this_thread::sleep_for(a.delay);
            }
            std::string out = answer_text(a);
            const int fd = a.from.empty() ? fd_ : sender_for(a.from);
            ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
}

}  // namespace velza::testing
