// SSDP search: answer parsing, and the search itself against a scripted responder inside a
// private network namespace (never on the machine's own interfaces).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "base/ssdp.h"

// Checks the datagram parser directly and the search over real sockets. For the search, a test run
// as root calls run_inner, which starts this same binary under unshare for one SsdpInner test and
// judges it by exit code and JSON report. The inner test first confirms through inner_run that its
// namespace is a different one, and skips otherwise, as it does in an ordinary run. The
// environment declared here goes to the spawned programs and carries the outer namespace's
// identity.
extern char** environ;

namespace velza {
namespace {

using namespace std::chrono_literals;

// Header names match in any case, spaces around values are trimmed, and bare line feeds are
// accepted. The status must be exactly 200, so 2000 is refused, but the reason text may be
// missing. A location is required, while the other three fields may stay empty. The datagram with
// 9000 bytes of padding is refused although its headers are otherwise fine.
TEST(Ssdp, ParseAnswer) {
    struct Case {
        std::string datagram;
        bool ok;
        SsdpAnswer want;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nST: "
         "urn:schemas-upnp-org:service:AVTransport:1\r\nLOCATION: http://10.0.0.5:49152/d.xml\r\n"
         "USN: uuid:1::urn:x\r\nSERVER: Linux UPnP/1.0\r\n\r\n",
         true,
         {"urn:schemas-upnp-org:service:AVTransport:1", "http://10.0.0.5:49152/d.xml",
          "uuid:1::urn:x", "Linux UPnP/1.0"}},
        {"HTTP/1.1 200 OK\r\nst:upnp:rootdevice\r\nLocation:  http://h/x  \r\n\r\n",
         true,
         {"upnp:rootdevice", "http://h/x", "", ""}},
        {"HTTP/1.0 200\nlocation: http://h/y\nSt: a\n", true, {"a", "http://h/y", "", ""}},
        {"http/1.1 200 OK\r\nLOCATION: http://h/\r\n\r\n", true, {"", "http://h/", "", ""}},
        {"HTTP/1.1 404 Not Found\r\nLOCATION: http://h/\r\n\r\n", false, {}},
        {"HTTP/1.1 2000 OK\r\nLOCATION: http://h/\r\n\r\n", false, {}},
        {"NOTIFY * HTTP/1.1\r\nLOCATION: http://h/\r\n\r\n", false, {}},
        {"HTTP/1.1 200 OK\r\nST: x\r\n\r\n", false, {}},  // no location
        {std::string("\x00\xff\x13garbage", 10), false, {}},
        {"", false, {}},
        {"HTTP/1.1 200 OK\r\nLOCATION: http://h/\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
         false,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.datagram.substr(0, 60));
        SsdpAnswer a;
        // A marker that shows whether a refused datagram leaves the caller's answer as it was.
        a.st = "untouched";
        EXPECT_EQ(parse_ssdp_answer(c.datagram, a), c.ok);
        if (c.ok) {
            EXPECT_EQ(a.st, c.want.st);
            EXPECT_EQ(a.location, c.want.location);
            EXPECT_EQ(a.usn, c.want.usn);
            EXPECT_EQ(a.server, c.want.server);
        } else {
            EXPECT_EQ(a.st, "untouched");
        }
    }
}

// The search tests run in a network namespace of their own: the test binary re-executes itself
// under `unshare -n` with the outer namespace's identity in the environment, and the inner run
// refuses to send anything unless its namespace differs from that one.
constexpr const char* kOuterNetns = "VELZA_BASE_SSDP_OUTER_NETNS";

// The inode number of this entry identifies the network namespace of the process. Empty text means
// it could not be read.
std::string netns_id() {
    struct stat st {};
    if (::stat("/proc/self/ns/net", &st) != 0) {
        return {};
    }
    return std::to_string(st.st_ino);
}

// True only if the outer identity was passed on, the own one is readable and the two differ. If
// unshare had no effect, both would be the same, say 100 and 100, and the inner tests would skip
// instead of sending.
bool inner_run() {
    const char* outer = std::getenv(kOuterNetns);
    const std::string self = netns_id();
    return outer != nullptr && !self.empty() && self != outer;
}

// Runs a program found on PATH and waits for it. Returns its exit code, 127 if it could not be
// spawned, or 128 if it did not exit normally.
int run_argv(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        // The pointers borrow from args, which must stay unchanged until the spawn. The cast only
        // suits the signature of posix_spawnp.
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return 127;
    }
    int st = 0;
    // A signal to this process can interrupt the wait, and asking again keeps st from being read
    // too early.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

// Runs one inner test in a fresh namespace; true when it ran and passed (not skipped).
bool run_inner(const std::string& test) {
    char self[4096];
    // readlink adds no terminator, so one byte of the buffer is held back for the zero written
    // below.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return false;
    }
    self[n] = 0;
    ::setenv(kOuterNetns, netns_id().c_str(), 1);
    // A writable array, because mkstemp replaces the X characters in place. The file is created
    // here so that the child's report has a name of its own.
    char report[] = "/tmp/velza-base-ssdp-XXXXXX";
    const int fd = ::mkstemp(report);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    const int rc = run_argv({"unshare", "-n", self, "--gtest_filter=" + test,
                             std::string("--gtest_output=json:") + report});
    ::unsetenv(kOuterNetns);
    std::ifstream in(report);
    // The extra parentheses around the first argument keep this from being read as a function
    // declaration.
    const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unlink(report);
    // Exit code 0 is not enough, since a skipped test or a filter that matches nothing can also
    // end with it. The report must therefore count one test and contain no skip.
    return rc == 0 && json.find("\"tests\": 1,") != std::string::npos &&
           json.find("SKIPPED") == std::string::npos;
}

// A scripted responder on 239.255.255.250:1900 over the namespace's loopback: every M-SEARCH
// is recorded and answered with the scripted datagrams, in order.
class Responder {
  public:
    // Failures to bind or to join the group are collected in ok_ instead of thrown, so a test has
    // to check ok() before searching. The thread starts in either case, which lets the destructor
    // join it without asking.
    explicit Responder(std::vector<std::string> answers) : answers_(std::move(answers)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(1900);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ip_mreq m{};
        m.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
        // Joins the group on the loopback, the interface the inner test routes multicast through.
        m.imr_interface.s_addr = inet_addr("127.0.0.1");
        ok_ = ok_ && ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
        th_ = std::thread([this] { loop(); });
    }
    // The order matters: the thread is told to stop and joined before the descriptor is closed, so
    // the loop never polls a closed or reused one.
    ~Responder() {
        stop_ = true;
        th_.join();
        ::close(fd_);
    }
    bool ok() const { return ok_; }
    // Returns a copy made under the lock, because the loop may still be appending.
    std::vector<std::string> searches() {
        std::lock_guard lock(mu_);
        return searches_;
    }

  private:
    // Serves one datagram at a time until stop_ is set. Each search is recorded before its answers
    // go out, so a caller that has received an answer will find its search in the list.
    void loop() {
        // Larger than any UDP datagram over IPv4, so a search is recorded whole.
        std::vector<char> buf(65536);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms limit bounds how long the destructor waits for the loop to notice stop_.
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) {
                continue;
            }
            {
                std::lock_guard lock(mu_);
                searches_.emplace_back(buf.data(), static_cast<std::size_t>(n));
            }
            for (const auto& a : answers_) {
                ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
    }
    // Filled before the thread starts and only read afterwards, so it needs no lock.
    std::vector<std::string> answers_;
    int fd_ = -1;
    bool ok_ = false;
    // Written by the destroying thread and read by the loop without the mutex, hence atomic.
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::string> searches_;
    std::thread th_;
};

// Builds a complete answer whose USN follows from the search target: for st "a" it is uuid:t::a.
std::string answer(const std::string& st, const std::string& location) {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: " + location +
           "\r\nSERVER: Test/1.0 UPnP/1.0\r\nST: " + st + "\r\nUSN: uuid:t::" + st + "\r\n\r\n";
}

TEST(SsdpInner, SearchCollectsAnswersInOrder) {
    if (!inner_run()) {
        GTEST_SKIP() << "runs only inside its own network namespace";
    }
    // In a new namespace the loopback is down. It has to be up and able to multicast before the
    // route can be added and the responder can join.
    ASSERT_EQ(run_argv({"ip", "link", "set", "lo", "up", "multicast", "on"}), 0);
    ASSERT_EQ(run_argv({"ip", "route", "replace", "239.0.0.0/8", "dev", "lo"}), 0);
    // Five datagrams answer one search. The oversized one and the binary one must be passed over
    // without ending the search or hiding the good ones after them.
    Responder responder({
        answer("urn:schemas-upnp-org:service:AVTransport:1", "http://127.0.0.1:1/a.xml"),
        std::string(9000, 'J'),  // oversized: skipped
        std::string("binary\x01\x02junk"),
        "HTTP/1.1 200 OK\r\nst: upnp:rootdevice\r\nlocation: http://127.0.0.1:1/b\r\n\r\n",
        answer("urn:schemas-upnp-org:service:AVTransport:2", "http://127.0.0.1:1/c.xml"),
    });
    ASSERT_TRUE(responder.ok());
    auto r = ssdp_search("ssdp:all", 1, 700ms);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // Three of the five remain, in the order sent. The size is asserted first because the checks
    // below index into the result.
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].st, "urn:schemas-upnp-org:service:AVTransport:1");
    EXPECT_EQ((*r)[0].location, "http://127.0.0.1:1/a.xml");
    EXPECT_EQ((*r)[0].usn, "uuid:t::urn:schemas-upnp-org:service:AVTransport:1");
    EXPECT_EQ((*r)[0].server, "Test/1.0 UPnP/1.0");
    EXPECT_EQ((*r)[1].st, "upnp:rootdevice");
    EXPECT_EQ((*r)[1].location, "http://127.0.0.1:1/b");
    EXPECT_EQ((*r)[2].st, "urn:schemas-upnp-org:service:AVTransport:2");
    const auto searches = responder.searches();
    // The search goes out once, and its second argument appears as the MX value.
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(searches[0],
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
              "MX: 1\r\nST: ssdp:all\r\n\r\n");
}

// Runs no ip commands, so the search must fail with its own message rather than return an empty
// list.
TEST(SsdpInner, NoMulticastInterface) {
    if (!inner_run()) {
        GTEST_SKIP() << "runs only inside its own network namespace";
    }
    // A fresh namespace: the loopback is down and cannot multicast.
    auto r = ssdp_search("ssdp:all", 1, 200ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "no usable multicast interface");
}

TEST(Ssdp, SearchInNamespace) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: network namespaces";
    }
    // The text must match the suite and test name exactly. After a rename the filter would match
    // nothing and run_inner would return false.
    EXPECT_TRUE(run_inner("SsdpInner.SearchCollectsAnswersInOrder"));
}

TEST(Ssdp, SearchWithoutInterfaceInNamespace) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: network namespaces";
    }
    // Each call gets a new namespace, so the loopback raised for the other inner test has no
    // effect on this one.
    EXPECT_TRUE(run_inner("SsdpInner.NoMulticastInterface"));
}

}  // namespace
}  // namespace velza
