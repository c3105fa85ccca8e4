// Linked into the test executables of the folders whose tests cast on loopback (velza_test_folder
// OWN_NETWORK): before main, the process moves into a network namespace of its own with only its
// loopback, up. ctest runs every test as a process of its own, so the media servers of tests that
// run side by side never meet: each finds port 3500 free, a stopped server's port stays closed,
// and no cast's traffic reaches another test's renderer. As root a plain network namespace; else
// one inside a user namespace in which the user keeps its own ids (tests that need root still
// skip). Where neither can be made (user namespaces turned off) the tests run on the machine's
// loopback as before, and say so once. A process started by such a test (the program under test,
// the test itself again inside a lab's namespace) stays in the network it is started in: the
// test chose it.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool write_file(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

bool loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    return ok;
}

bool own_network() {
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNET) != 0) {
            return false;
        }
    } else {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        // Runs before main: one thread, as a new user namespace wants.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            return false;
        }
        const std::string u = std::to_string(uid), g = std::to_string(gid);
        if (!write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/uid_map", u + " " + u + " 1") ||
            !write_file("/proc/self/gid_map", g + " " + g + " 1")) {
            return false;
        }
    }
    return loopback_up();
}

constexpr const char* kMarker = "VELZA_TEST_OWN_NETWORK";

const bool kOwnNetwork = [] {
    if (std::getenv(kMarker) != nullptr) {
        return true;
    }
    const bool own = own_network();
    ::setenv(kMarker, own ? "1" : "0", 1);
    if (!own) {
        std::fprintf(stderr,
                     "note: no network namespace of its own for this test process (%s); it casts "
                     "on the machine's loopback\n",
                     std::strerror(errno));
    }
    return own;
}();

}  // namespace
