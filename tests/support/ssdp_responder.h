#pragma once
// A scripted SSDP responder for discovery tests, and the plumbing to run a test body inside a
// private network namespace. SSDP must never reach the machine's own interfaces, so the responder
// refuses to start in the initial network namespace; tests re-execute their own binary under
// `unshare -n` and do their multicast work there, on a loopback that has multicast switched on.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velza::testing {

struct SsdpScriptedAnswer {
    std::string st;
    std::string location;
    std::string raw;  // when set, sent as it is instead of an answer built from st and location
    // The address the answer is sent from (another host of the namespace); "" for the
    // responder's own socket.
    std::string from{};
    // Waited before this answer is sent (an answer that comes after a flood, say).
    std::chrono::milliseconds delay{};
};

class SsdpResponder {
  public:
    // Answers each M-SEARCH with every scripted answer, in order, as unicast datagrams to the
    // searcher. Only the first `answer_searches` searches are answered (all when negative).
    // The group is joined on the interface of `join_on` (loopback by default).
    // Throws std::runtime_error outside a private network namespace or when it cannot listen.
    explicit SsdpResponder(std::vector<SsdpScriptedAnswer> answers, int answer_searches = -1,
                           const std::string& join_on = "127.0.0.1");
    ~SsdpResponder();
    SsdpResponder(const SsdpResponder&) = delete;
    SsdpResponder& operator=(const SsdpResponder&) = delete;

    // The M-SEARCH datagrams received so far, as raw text.
    [[nodiscard]] std::vector<std::string> searches() const;

  private:
    void loop();

    // A socket bound to `from`, made on first use and kept (loop thread only).
    int sender_for(const std::string& from);

    std::vector<SsdpScriptedAnswer> answers_;
    int answer_searches_;
    int fd_ = -1;
    std::map<std::string, int> senders_;
    int wake_[2] = {-1, -1};
    mutable std::mutex mu_;
    std::vector<std::string> searches_;
    std::thread thread_;
};

// True when this process's network namespace differs from the machine's own (that of pid 1, or
// when that is hidden, the one the outer run named).
bool in_private_netns();

// Name of the variable that marks a re-executed inner run.
inline constexpr const char* kNetnsInnerEnv = "VELZA_TEST_NETNS_INNER";

// Name of the variable that carries the outer run's namespace (its inode number).
inline constexpr const char* kNetnsHostEnv = "VELZA_TEST_NETNS_HOST";

// True in the inner run: the variable is set and the namespace is private.
bool inside_test_netns();

// Re-runs this test binary under `unshare -n` with --gtest_filter=filter and the inner marker
// set; the inner output goes to this process's output. Gives the exit status (0 = passed).
int run_self_in_netns(const std::string& filter);

// For the inner run: lo up with multicast on and the SSDP group routed through it. Refuses (false)
// in the machine's own network namespace.
bool enable_loopback_multicast();

}  // namespace velza::testing
