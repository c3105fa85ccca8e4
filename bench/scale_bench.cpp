// Scale benchmark: the media server against nginx (worker_processes auto and 1) in the same run,
// rounds alternating between the three, servers and load generator pinned to disjoint cores.
// As root the servers live in one network namespace and wrk in another, joined by a veth pair;
// otherwise everything runs on loopback. Loads: 1 connection reading the whole file, 16
// connections reading random 1 MiB ranges, 256 and 1024 connections reading random 64 KiB
// ranges. Per load it prints the throughput ratios, CPU seconds per GiB of each server, p99
// latency, socket errors, peak resident size, threads (processes for nginx) and context switches
// per request. Then the lock-out case: 1,000 and 2,000 idle connections held from many
// addresses while 16 clients read ranges (the media server with its usual limits), `velza -l`
// against a plain M-SEARCH of the same window (root only: a gmediarender in the server
// namespace), and the goals with their figures.
//
//   velza_scale_bench [--quick] [--size-mib N] [--seconds S] [--rounds R] [--velza PATH]
//   velza_scale_bench serve FILE HOST PORT PER_ADDRESS CLIENT   (internal) the media server alone

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/ssdp.h"
#include "base/sync.h"
#include "httphandlers/media_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

int serve(const std::string& file, const std::string& host, const std::string& port,
          unsigned per_address, const std::string& client) {
    auto record = velza::soapcalls::make_cast_record();
    record->media_url = "http://" + host + ":" + port + "/media.bin";
    record->subtitles_url = "http://" + host + ":" + port + "/subs.srt";
    record->callback_url = "http://" + host + ":" + port + "/callback";
    record->media_type = "video/mp4";
    record->seekable = true;
    // The load generator stands in for the renderer: the routes answer it.
    auto srv = velza::httphandlers::make_media_server(host + ":" + port, {client, host});
    if (per_address != 32) {
        srv->set_limits(per_address);
    }
    // A thread per core, as nginx's "worker_processes auto" has a worker per core: the figures
    // per core stay comparable.
    srv->set_event_threads(0);
    velza::StartSignal started;
    velza::Status result;
    std::thread t([&] { result = srv->serve(started, file, "", record, nullptr); });
    if (auto st = started.wait(); !st) {
        std::fprintf(stderr, "serve: %s\n", st.error().message().c_str());
        t.join();
        return 1;
    }
    t.join();  // until killed
    return 0;
}

// ---- the lab ----

struct Lab {
    // While this is false, in() adds no namespace prefix, enter() does nothing and drop_lab()
    // deletes nothing, so the same calling code works on loopback.
    bool netns = false;
    std::string server_ns, client_ns;
    std::string server_ip = "127.0.0.1", client_ip = "127.0.0.1";
    // Core lists in the form taskset reads. They must not overlap, and compare() counts on them
    // ending at 7 when it places the bench's own threads from core 8 upwards.
    std::string server_cores = "0-3", client_cores = "4-7";
    // Source addresses for the idle holders: a block the client side treats as its own.
    std::string holder_prefix = "127.0.";

    // The argument list that runs `args` in the namespace, pinned to the cores.
    [[nodiscard]] std::vector<std::string> in(const std::string& ns, const std::string& cores,
                                              std::vector<std::string> args) const {
        // Builds, for example, "ip netns exec vzc123 taskset -c 4-7 wrk ...", or the part from
        // taskset onwards without namespaces. Both tools exec the next command in place, so the
        // pid of the spawned process ends up as the pid of the program itself. The /proc gauges
        // and the signals to nginx depend on that.
        std::vector<std::string> out;
        if (netns) {
            out = {"ip", "netns", "exec", ns};
        }
        out.insert(out.end(), {"taskset", "-c", cores});
        out.insert(out.end(), args.begin(), args.end());
        return out;
    }
};

// Runs a command to its end and returns what wait() gives. A program that cannot be found or
// spawned gives 127, the shell's code for a missing command, so callers need only compare with 0.
// argv must not be empty.
int run(const std::vector<std::string>& argv) {
    auto path = velza::find_executable(argv[0]);
    if (!path) {
        return 127;
    }
    auto child = velza::ChildProcess::spawn(*path, argv, std::nullopt, std::nullopt, true);
    return child ? (*child)->wait() : 127;
}

// Spawns a command without waiting for it and hands the process to the caller, who must wait for
// it. Failure is reported on stderr and returned as a null pointer. `out`, when given, is a
// descriptor the caller still has to close on its side.
std::unique_ptr<velza::ChildProcess> start(const std::vector<std::string>& argv,
                                           std::optional<int> out = std::nullopt) {
    auto path = velza::find_executable(argv[0]);
    if (!path) {
        std::fprintf(stderr, "%s: %s\n", argv[0].c_str(), path.error().message().c_str());
        return nullptr;
    }
    auto child = velza::ChildProcess::spawn(*path, argv, std::nullopt, out, true);
    if (!child) {
        std::fprintf(stderr, "%s: %s\n", argv[0].c_str(), child.error().message().c_str());
        return nullptr;
    }
    return std::move(*child);
}

// Builds the two namespaces and the veth pair between them, stopping at the first step that fails.
// The namespace names carry the pid, so two benches running at once do not collide on them; the
// interface names can stay fixed because each exists only inside its own namespace.
bool make_lab(Lab& lab) {
    const std::string tag = std::to_string(::getpid());
    // Set before any step runs, so that drop_lab() also clears up a lab that was only half built.
    lab.netns = true;
    lab.server_ns = "vzs" + tag;
    lab.client_ns = "vzc" + tag;
    lab.server_ip = "10.99.0.1";
    lab.client_ip = "10.99.0.2";
    lab.holder_prefix = "10.99.";
    const std::string s = lab.server_ns, c = lab.client_ns;
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", s},
        {"ip", "netns", "add", c},
        {"ip", "link", "add", "sv0", "netns", s, "type", "veth", "peer", "name", "cl0", "netns", c},
        {"ip", "-n", s, "addr", "add", "10.99.0.1/24", "dev", "sv0"},
        {"ip", "-n", c, "addr", "add", "10.99.0.2/24", "dev", "cl0"},
        {"ip", "-n", s, "link", "set", "lo", "up"},
        {"ip", "-n", c, "link", "set", "lo", "up"},
        {"ip", "-n", s, "link", "set", "sv0", "up"},
        {"ip", "-n", c, "link", "set", "cl0", "up"},
        {"ip", "-n", s, "route", "add", "239.0.0.0/8", "dev", "sv0"},
        {"ip", "-n", c, "route", "add", "239.0.0.0/8", "dev", "cl0"},
        // The holders' many source addresses: local on the client side, routed back to it.
        {"ip", "-n", c, "route", "add", "local", "10.99.128.0/17", "dev", "lo"},
        {"ip", "-n", s, "route", "add", "10.99.128.0/17", "via", "10.99.0.2"},
    };
    for (const auto& step : steps) {
        if (run(step) != 0) {
            std::string text;
            for (const auto& a : step) {
                text += a + " ";
            }
            std::fprintf(stderr, "lab step failed: %s\n", text.c_str());
            return false;
        }
    }
    return true;
}

// Deleting a namespace takes its end of the veth pair with it, and the other end goes too, so the
// link needs no step of its own. Results are ignored because after a failed make_lab() one or both
// namespaces may not exist.
void drop_lab(const Lab& lab) {
    if (lab.netns) {
        (void)run({"ip", "netns", "del", lab.server_ns});
        (void)run({"ip", "netns", "del", lab.client_ns});
    }
}

// Moves the calling thread into the client namespace (its sockets are made there).
bool enter(const Lab& lab) {
    if (!lab.netns) {
        return true;
    }
    const int fd = ::open(("/var/run/netns/" + lab.client_ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // setns() changes the namespace of the calling thread only. Callers therefore use a thread
    // they can throw away; the main thread has to stay where it is, as it goes on to start
    // commands that name their namespace themselves.
    const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
}

// ---- gauges ----

struct ProcStat {
    double cpu = 0;  // seconds, user + system
    long rss_kib = 0;
    long threads = 0;
};

// The text of a /proc file; "" when the process is gone. Not an ifstream: a read that fails
// because the process exited under it throws from inside libstdc++.
std::string read_proc(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::string all;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // End of file and a read error both end the loop, and what was read up to then is
        // returned.
        if (n <= 0) {
            break;
        }
        all.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return all;
}

// Reads one process's CPU time, thread count and resident size from /proc/PID/stat. A process that
// is gone gives zeros, which add nothing to the sums in tree_stat().
ProcStat proc_stat(pid_t pid) {
    ProcStat st;
    const std::string all = read_proc("/proc/" + std::to_string(pid) + "/stat");
    // The second field is the command name in parentheses, and it may itself hold blanks or
    // brackets, as in "12 (a b) S 1 ...". Splitting from the start would shift the fields, so
    // parsing begins after the last ')', and close + 2 skips the bracket and the blank behind it.
    const auto close = all.rfind(')');
    if (close == std::string::npos) {
        return st;
    }
    std::istringstream rest(all.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; rest >> x;) {
        f.push_back(x);
    }
    if (f.size() > 20) {
        // With the pid and the name cut off, field N of the proc(5) numbering sits at f[N - 3]:
        // user and system time (14 and 15) at f[11] and f[12], the thread count (20) at f[17].
        // Times are in clock ticks: at 100 ticks per second, 250 + 50 ticks make 3.0 s.
        const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
        st.cpu = (std::stod(f[11]) + std::stod(f[12])) / tick;
        st.threads = std::stol(f[17]);
        st.rss_kib = std::stol(f[21]) * (::sysconf(_SC_PAGESIZE) / 1024);
    }
    return st;
}

// The anonymous part of a process's resident size (RssAnon), in KiB.
long anon_kib(pid_t pid) {
    const std::string all = read_proc("/proc/" + std::to_string(pid) + "/status");
    const auto at = all.find("RssAnon:");
    // 8 is the length of "RssAnon:". strtol skips the blanks that follow and stops at the unit. A
    // missing line or a process that is gone gives 0.
    return at == std::string::npos ? 0 : std::strtol(all.c_str() + at + 8, nullptr, 10);
}

// The process and its children (nginx's workers); threads counts processes' threads.
// Context switches (voluntary and not) of every thread of the process and of its children, as
// far as they live: a thread that ended takes its count with it.
long switches_of(pid_t pid) {
    long sum = 0;
    std::error_code ec;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (auto it = fs::directory_iterator(tasks, ec); !ec && it != fs::directory_iterator(); ++it) {
        const std::string all = read_proc(it->path() / "status");
        for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
            // "voluntary_ctxt_switches:" is also the tail of the nonvoluntary key. The first match
            // is still the right one, because the kernel writes the voluntary line first.
            const auto at = all.find(key);
            if (at != std::string::npos) {
                sum += std::strtol(all.c_str() + at + std::strlen(key), nullptr, 10);
            }
        }
    }
    return sum;
}

// The direct children of root (nginx's workers under its master), read from /proc.
std::vector<pid_t> children_of(pid_t root) {
    std::vector<pid_t> kids;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
         ++it) {
        const std::string name = it->path().filename();
        // Only entries whose names begin with a digit are processes; the rest of /proc is skipped.
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) {
            continue;
        }
        const std::string all = read_proc(it->path() / "stat");
        // As in proc_stat(), fields are read from behind the last ')'. The first two there are the
        // state letter and the parent's pid.
        const auto close = all.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(all.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == root) {
            kids.push_back(static_cast<pid_t>(std::stoi(name)));
        }
    }
    return kids;
}

// Sums over the process and its direct children, so nginx's workers count along with their master.
// run_wrk() uses the difference of two such sums.
long tree_switches(pid_t root) {
    long sum = switches_of(root);
    for (const pid_t kid : children_of(root)) {
        sum += switches_of(kid);
    }
    return sum;
}

// Adds the children's figures to the root's, so that one pid stands for a whole server. The media
// server runs its work in threads of one process, nginx in worker processes; for nginx the thread
// sum therefore comes out as its number of processes.
ProcStat tree_stat(pid_t root) {
    ProcStat sum = proc_stat(root);
    for (const pid_t kid : children_of(root)) {
        const ProcStat c = proc_stat(kid);
        sum.cpu += c.cpu;
        sum.rss_kib += c.rss_kib;
        sum.threads += c.threads;
    }
    return sum;
}

// ---- wrk ----

struct WrkResult {
    // Zeros stand when wrk could not be started or wrote no BENCH line. The two rates below check
    // their divisors, so such a run gives 0 rather than a division by zero.
    double bytes = 0, seconds = 0, p99_ms = 0;
    long requests = 0, non2xx = 0, errors = 0;
    double cpu = 0;     // server CPU seconds during the run
    long switches = 0;  // the server's context switches during the run
    long peak_rss_kib = 0, peak_threads = 0;
    [[nodiscard]] double mib_s() const { return seconds > 0 ? bytes / seconds / 1048576 : 0; }
    // Server CPU seconds for each GiB that wrk received: 2 s of CPU over 4 GiB give 0.5.
    [[nodiscard]] double cpu_per_gib() const {
        return bytes > 0 ? cpu / (bytes / (1024.0 * 1024 * 1024)) : 0;
    }
};

// One measured run: takes the server's counters, starts wrk with its output going to out_file
// while a thread samples the server's peaks, waits for wrk, takes the counters again and parses
// the line that the Lua done function wrote. `server` must be the pid of the server behind `url`,
// or the CPU and memory figures belong to another process.
WrkResult run_wrk(const Lab& lab, const std::string& script, const std::string& url, int conns,
                  int threads, int seconds, const std::string& out_file, pid_t server) {
    // O_TRUNC empties the file that all runs share. Without it a wrk that fails to start would
    // leave the previous run's BENCH line to be read as this one's.
    const int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    WrkResult r;
    const ProcStat before = tree_stat(server);
    const long switches_before = tree_switches(server);
    std::atomic<bool> done{false};
    // Peaks are the highest of samples taken about every 100 ms, so a shorter spike can be missed.
    // While this thread lives it alone writes to r; the main thread fills in its own fields only
    // after the join.
    std::thread sampler([&] {
        while (!done) {
            const ProcStat s = tree_stat(server);
            r.peak_rss_kib = std::max(r.peak_rss_kib, s.rss_kib);
            r.peak_threads = std::max(r.peak_threads, s.threads);
            std::this_thread::sleep_for(100ms);
        }
    });
    auto child =
        start(lab.in(lab.client_ns, lab.client_cores,
                     {"wrk", "-t" + std::to_string(threads), "-c" + std::to_string(conns),
                      "-d" + std::to_string(seconds) + "s", "--timeout", "10s", "-s", script, url}),
              fd);
    ::close(fd);
    if (child) {
        child->wait();
    }
    done = true;
    sampler.join();
    // CPU time in /proc counts from the start of the process, so the run's share is the difference
    // between the readings before and after it.
    r.cpu = tree_stat(server).cpu - before.cpu;
    r.switches = tree_switches(server) - switches_before;
    std::ifstream in(out_file);
    for (std::string line; std::getline(in, line);) {
        // wrk writes its own report to the same file; only the line from the done function is
        // parsed. The format must stay in step with done_fn in compare(). Both times arrive in
        // microseconds: 5000000 becomes 5 s, a p99 of 2500 becomes 2.5 ms.
        if (line.starts_with("BENCH ")) {
            long long bytes = 0, us = 0;
            double p99 = 0;
            std::sscanf(line.c_str(),
                        "BENCH bytes=%lld duration_us=%lld requests=%ld non2xx=%ld errors=%ld "
                        "p99_us=%lf",
                        &bytes, &us, &r.requests, &r.non2xx, &r.errors, &p99);
            r.bytes = static_cast<double>(bytes);
            r.seconds = static_cast<double>(us) / 1e6;
            r.p99_ms = p99 / 1000;
        }
    }
    return r;
}

// ---- idle holders ----

// Holds `count` connections from `addresses` source addresses, opening a new one whenever the
// server closes one, as a client bent on locking others out would.
class Holder {
  public:
    Holder(const Lab& lab, sockaddr_in to, int count, int addresses) {
        // `to` and the counts are copied into the lambda, so the caller may change its address for
        // the next server. lab is held by reference and must outlive the Holder. The loop has a
        // thread of its own because enter() changes the namespace of the thread that calls it.
        thread_ = std::thread([=, this, &lab] {
            if (!enter(lab)) {
                std::fprintf(stderr, "holder: cannot enter the client namespace\n");
                return;
            }
            loop(lab, to, count, addresses);
        });
    }
    ~Holder() {
        // The loop looks at stop_ once per pass, and epoll_wait returns after 50 ms at the latest,
        // so the join is short. The thread uses this object's members and must have ended before
        // they go.
        stop_ = true;
        thread_.join();
    }
    [[nodiscard]] int open() const { return open_; }
    [[nodiscard]] long reopened() const { return reopened_; }

  private:
    void loop(const Lab& lab, sockaddr_in to, int count, int addresses) {
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        // Slot i keeps its place for the whole run, and -1 marks a slot without a socket. As the
        // source address follows from i, a reopened connection comes from the same address as the
        // one it replaces.
        std::vector<int> fds(static_cast<std::size_t>(count), -1);
        auto source = [&](int i) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            const int n = i % addresses;
            const std::string ip = lab.holder_prefix + std::to_string(128 + n / 250) + "." +
                                   std::to_string(1 + n % 250);
            ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
            return a;
        };
        auto open_one = [&](int i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            const sockaddr_in src = source(i);
            // The port in src is 0, so the kernel picks one at bind. The socket does not block, so
            // a connect under way reports EINPROGRESS, which counts as success here; its outcome
            // shows later as an epoll event.
            if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0 ||
                (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
                 errno != EINPROGRESS)) {
                if (fd >= 0) {
                    ::close(fd);
                }
                fds[static_cast<std::size_t>(i)] = -1;
                return;
            }
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            // The event carries the slot number, not the descriptor, so the loop can find both the
            // socket and the source address to use again.
            ev.data.u32 = static_cast<std::uint32_t>(i);
            ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
            fds[static_cast<std::size_t>(i)] = fd;
        };
        for (int i = 0; i < count; ++i) {
            open_one(i);
        }
        std::vector<epoll_event> evs(512);
        while (!stop_) {
            const int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 50);
            for (int k = 0; k < n; ++k) {
                const int i = static_cast<int>(evs[static_cast<std::size_t>(k)].data.u32);
                char buf[256];
                const ssize_t got =
                    ::recv(fds[static_cast<std::size_t>(i)], buf, sizeof buf, MSG_DONTWAIT);
                // Bytes from the server are read and dropped, and EAGAIN means there was nothing
                // to read; the connection stays in both cases. A result of 0 (closed by the
                // server) or another error, such as a refused connect, falls through to be closed
                // and replaced. Closing the descriptor also takes it out of the epoll set.
                if (got > 0 || (got < 0 && errno == EAGAIN)) {
                    continue;
                }
                ::close(fds[static_cast<std::size_t>(i)]);
                ++reopened_;
                open_one(i);
            }
            int live = 0;
            // Each pass also retries the slots whose last attempt failed, then publishes the
            // number of sockets in hand. Connects still under way are part of that number.
            for (int i = 0; i < count; ++i) {
                if (fds[static_cast<std::size_t>(i)] < 0) {
                    open_one(i);
                }
                live += fds[static_cast<std::size_t>(i)] >= 0 ? 1 : 0;
            }
            open_ = live;
        }
        for (int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        ::close(ep);
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> open_{0};
    std::atomic<long> reopened_{0};
    std::thread thread_;
};

// ---- the comparison ----

struct Server {
    std::string name;
    std::unique_ptr<velza::ChildProcess> proc;
    int port = 0;
};

// Asks for a single byte of the URL from the client side until curl succeeds, up to 100 times. A
// refused connection fails at once, which makes about 10 s in all; a server that accepts but does
// not answer costs up to 1 s more per try.
bool wait_http(const Lab& lab, const std::string& url) {
    for (int i = 0; i < 100; ++i) {
        if (run(lab.in(lab.client_ns, lab.client_cores,
                       {"curl", "-s", "-o", "/dev/null", "-r", "0-0", "--max-time", "1", url})) ==
            0) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::string nginx_conf(const std::string& dir, const std::string& ip, int port,
                       const std::string& workers) {
    std::ostringstream c;
    // "daemon off" keeps the master as the process that start() returned, so its pid serves for
    // the gauges and for SIGTERM. The pid file carries the port because both nginx instances share
    // the directory, and the temp paths keep nginx out of its installed directories. The high
    // keepalive_requests stops nginx from closing connections in the middle of a run. The root is
    // the bench directory, so /media.bin is the same file the media server sends.
    c << "worker_processes " << workers << ";\n"
      << "worker_rlimit_nofile 40000;\n"
      << "daemon off;\n"
      << "user root;\n"
      << "pid " << dir << "/nginx-" << port << ".pid;\n"
      << "error_log " << dir << "/nginx-error.log;\n"
      << "events { worker_connections 16384; }\n"
      << "http {\n"
      << "  access_log off;\n"
      << "  sendfile on;\n"
      << "  tcp_nopush on;\n"
      << "  keepalive_requests 1000000;\n"
      << "  client_body_temp_path " << dir << "/cb;\n"
      << "  proxy_temp_path " << dir << "/px;\n"
      << "  fastcgi_temp_path " << dir << "/fc;\n"
      << "  uwsgi_temp_path " << dir << "/uw;\n"
      << "  scgi_temp_path " << dir << "/sc;\n"
      << "  default_type video/mp4;\n"
      << "  server {\n"
      << "    listen " << ip << ":" << port << ";\n"
      << "    root " << dir << ";\n"
      << "    location / { }\n"
      << "  }\n"
      << "}\n";
    return c.str();
}

std::string ranges_lua(std::uint64_t size, std::uint64_t chunk, const std::string& done_fn) {
    std::ostringstream s;
    // wrk calls setup once per thread in its main state, where counter gives each thread a
    // different seed; init then runs inside the thread, so threads started in the same second draw
    // different offsets. Both ends of an HTTP range count: a start of 1000 with a 65536 byte chunk
    // asks for bytes=1000-66535. size must be at least chunk, or math.random gets an empty
    // interval.
    s << "local size = " << size << "\n"
      << "local chunk = " << chunk << "\n"
      << "local counter = 0\n"
      << "setup = function(thread) counter = counter + 1; thread:set(\"seed\", counter) end\n"
      << "init = function(args) math.randomseed(os.time() * 1000 + seed) end\n"
      << "request = function()\n"
      << "  local start = math.random(0, size - chunk)\n"
      << "  return wrk.format(\"GET\", nil, {[\"Range\"] = \"bytes=\" .. start .. \"-\" .. "
         "(start + chunk - 1)})\n"
      << "end\n"
      << done_fn;
    return s.str();
}

// Sorts by throughput and returns the whole middle run, so its CPU, latency and error figures
// belong together and are not medians of their own. An even count takes the faster of the two
// middle runs: of 4, index 2. v must not be empty.
WrkResult median(std::vector<WrkResult> v) {
    std::sort(v.begin(), v.end(),
              [](const WrkResult& a, const WrkResult& b) { return a.mib_s() < b.mib_s(); });
    return v[v.size() / 2];
}

// The goals of the media server against nginx, each with the figure measured above and whether
// it is met: throughput at least nginx auto's and CPU per GiB no higher at 256 and 1024
// connections, no socket errors there, the resident size at most 32 MiB at 1024 connections and
// back within 2 MiB of its rest after the loads, the lock-out case served, and `velza -l` about
// as long as one plain search.
void print_goals(const std::vector<std::vector<WrkResult>>& medians, const ProcStat& rest,
                 const ProcStat& after, const std::map<int, std::pair<long, long>>& served,
                 double list_ratio) {
    auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
    // A divisor of 0 gives 0 instead of infinity.
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("\ngoals\n");
    const char* names[] = {"1 connection", "16 connections", "256 connections", "1024 connections"};
    // The first index is the load and the second the server, in the order compare() set up: 0 is
    // the media server, 1 is nginx with automatic workers. The names must follow the order of the
    // loads there.
    for (std::size_t i = 0; i < medians.size() && i < 4; ++i) {
        const auto& m = medians[i];
        const double speed = ratio(m[0].mib_s(), m[1].mib_s());
        const double cpu = ratio(m[0].cpu_per_gib(), m[1].cpu_per_gib());
        std::printf(
            "  %-17s throughput %.2f (>= 1.00: %s), CPU per GiB %.2f (<= 1.00: %s), "
            "socket errors %ld (0: %s)\n",
            names[i], speed, verdict(speed >= 1.0), cpu, verdict(cpu <= 1.0), m[0].errors,
            verdict(m[0].errors == 0));
    }
    if (medians.size() >= 4) {
        const double peak = static_cast<double>(medians[3][0].peak_rss_kib) / 1024;
        std::printf("  %-17s peak RSS at 1024 connections %.1f MiB (<= 32: %s)\n", "memory", peak,
                    verdict(peak <= 32));
    }
    // The difference is signed: a process that has shrunk since its rest gives a negative figure,
    // which also meets the goal.
    const double grew = static_cast<double>(after.rss_kib - rest.rss_kib) / 1024;
    std::printf("  %-17s RSS after the loads %+.1f MiB against rest (within 2: %s)\n", "memory",
                grew, verdict(grew <= 2));
    for (const auto& [idle, counts] : served) {
        std::printf("  %-17s %d idle: velza served %ld requests, nginx auto %ld (served: %s)\n",
                    "lock-out", idle, counts.first, counts.second, verdict(counts.first > 0));
    }
    // 0 means that discovery was not measured, and the line is left out.
    if (list_ratio > 0) {
        std::printf("  %-17s velza -l / plain M-SEARCH %.2f (one search, <= 1.20: %s)\n",
                    "discovery", list_ratio, verdict(list_ratio <= 1.2));
    }
    std::fflush(stdout);
}

// Runs the whole bench: builds the lab, writes the media file and the scripts, starts the four
// servers, measures the loads, then the lock-out case and discovery, prints the goals and takes
// everything down again. The rest figures must be read before the loads and the later ones after
// them, since print_goals() compares the two.
int compare(std::uint64_t size_mib, int seconds, int rounds, const std::string& velza_bin) {
    Lab lab;
    if (::geteuid() == 0) {
        if (!make_lab(lab)) {
            // The lab may be half built at this point, and drop_lab() copes with that.
            drop_lab(lab);
            return 1;
        }
    }
    // The bench's own threads (the idle holders) stay off the servers' and wrk's cores.
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
        // With 12 cores this sets 8 to 11. With 8 or fewer the loop still runs once and sets core
        // 0 (8 % 8), because the kernel refuses an empty mask. Threads and processes started later
        // inherit the mask; those started through lab.in() get their own cores from taskset.
        for (long i = 8; i < std::max(cores, 9L); ++i) {
            CPU_SET(static_cast<int>(i % cores), &set);
        }
        ::sched_setaffinity(0, sizeof set, &set);
    }
    char tmpl[] = "/tmp/velza-scale-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        drop_lab(lab);
        return 1;
    }
    const std::string dir = tmpl;
    ::chmod(dir.c_str(), 0755);
    const std::uint64_t size = size_mib << 20;
    const std::string file = dir + "/media.bin";
    {
        std::ofstream out(file, std::ios::binary);
        std::vector<char> block(1 << 20);
        // An xorshift generator fills the file, so its content does not compress and is the same
        // in every run. The state must not start at 0, from which xorshift never leaves.
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        for (std::uint64_t i = 0; i < size_mib; ++i) {
            for (std::size_t j = 0; j + 8 <= block.size(); j += 8) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                std::memcpy(block.data() + j, &x, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    ::chmod(file.c_str(), 0644);
    // Runs once when wrk has finished and writes the line that run_wrk() parses, so the two
    // formats must change together. HTTP error statuses are reported as non2xx, apart from the
    // errors sum of failed connects, reads, writes and timeouts.
    const std::string done_fn =
        "done = function(summary, latency, requests)\n"
        "  local e = summary.errors\n"
        "  io.write(string.format(\"BENCH bytes=%d duration_us=%d requests=%d non2xx=%d "
        "errors=%d p99_us=%f\\n\", summary.bytes, summary.duration, summary.requests, e.status, "
        "e.connect + e.read + e.write + e.timeout, latency:percentile(99)))\n"
        "end\n";
    const std::string whole_lua = dir + "/whole.lua";
    // With no request function in the script, wrk sends its default GET for the URL, which reads
    // the whole file.
    std::ofstream(whole_lua) << done_fn;
    const std::string mib_lua = dir + "/mib.lua";
    std::ofstream(mib_lua) << ranges_lua(size, 1 << 20, done_fn);
    const std::string k64_lua = dir + "/k64.lua";
    std::ofstream(k64_lua) << ranges_lua(size, 64 << 10, done_fn);

    // The link is resolved here because the path is run through ip and taskset, and in those
    // processes /proc/self/exe would name a different program.
    auto self = fs::read_symlink("/proc/self/exe").string();
    std::vector<Server> servers;
    // The positions are relied on further down: 0 is the media server, 1 nginx with automatic
    // workers, 2 nginx with one. The ratios, the lock-out case and print_goals() index by them.
    servers.push_back({"velza", nullptr, 18001});
    servers.push_back({"nginx auto", nullptr, 18002});
    servers.push_back({"nginx 1", nullptr, 18003});
    // The media server with its usual limits, for the lock-out case (wrk's many connections
    // come from one address, which the usual per-address bound would refuse in the loads).
    Server guarded{"velza (usual limits)", nullptr, 18004};
    servers[0].proc = start(lab.in(
        lab.server_ns, lab.server_cores,
        {self, "serve", file, lab.server_ip, std::to_string(servers[0].port), "0", lab.client_ip}));
    guarded.proc = start(lab.in(
        lab.server_ns, lab.server_cores,
        {self, "serve", file, lab.server_ip, std::to_string(guarded.port), "32", lab.client_ip}));
    for (int i = 1; i <= 2; ++i) {
        const std::string conf = dir + "/nginx-" + std::to_string(servers[i].port) + ".conf";
        std::ofstream(conf) << nginx_conf(dir, lab.server_ip, servers[i].port,
                                          i == 1 ? "auto" : "1");
        servers[i].proc =
            start(lab.in(lab.server_ns, lab.server_cores,
                         {"nginx", "-p", dir, "-c", conf, "-e", dir + "/nginx-error.log"}));
    }
    auto url = [&](int port) {
        return "http://" + lab.server_ip + ":" + std::to_string(port) + "/media.bin";
    };
    bool up = guarded.proc != nullptr;
    for (auto& s : servers) {
        // After the first failure the && skips the remaining waits, so one dead server does not
        // cost a full timeout for each of the others.
        up = up && s.proc && wait_http(lab, url(s.port));
    }
    up = up && wait_http(lab, url(guarded.port));
    if (!up) {
        std::fprintf(stderr, "a server did not come up\n");
    }
    {
        std::ifstream in(file, std::ios::binary);
        std::vector<char> buf(1 << 20);
        // Reading the file once brings it into the page cache, so the first server measured does
        // not pay for disk reads that the later ones are spared. The file is a whole number of
        // MiB, so no short block is left at the end.
        while (in.read(buf.data(), static_cast<std::streamsize>(buf.size()))) {
        }
    }
    std::this_thread::sleep_for(500ms);
    const pid_t vpid = servers[0].proc ? servers[0].proc->pid() : 0;
    // Taken after the start-up requests and the pause but before any load; this is the rest that
    // the later figures are compared with.
    const ProcStat velza_idle = proc_stat(vpid);
    const long velza_idle_anon = anon_kib(vpid);

    struct Load {
        std::string name;
        std::string script;
        int conns, threads;
    };
    // print_goals() names the loads by position and takes the peak resident size from the fourth,
    // so a change of order or number has to be made there as well.
    const std::vector<Load> loads = {
        {"1 connection, whole file", whole_lua, 1, 1},
        {"16 connections, random 1 MiB ranges", mib_lua, 16, 4},
        {"256 connections, random 64 KiB ranges", k64_lua, 256, 4},
        {"1024 connections, random 64 KiB ranges", k64_lua, 1024, 4},
    };
    const std::string out = dir + "/wrk.out";
    std::printf("file %llu MiB, %d s per run, %d rounds, %s; servers on cores %s, wrk on %s\n",
                static_cast<unsigned long long>(size_mib), seconds, rounds,
                lab.netns ? "veth between two namespaces" : "loopback", lab.server_cores.c_str(),
                lab.client_cores.c_str());
    std::printf("velza server at rest: RSS %.1f MiB, %ld threads\n",
                static_cast<double>(velza_idle.rss_kib) / 1024, velza_idle.threads);
    std::fflush(stdout);
    // The medians of each load (velza, nginx auto, nginx 1), for the goals at the end.
    std::vector<std::vector<WrkResult>> medians;
    for (const auto& load : loads) {
        std::vector<std::vector<WrkResult>> res(servers.size());
        for (int r = 0; r < rounds; ++r) {
            for (std::size_t s = 0; s < servers.size(); ++s) {
                // Each round starts with a different server, so none always runs first.
                const std::size_t k = (s + static_cast<std::size_t>(r)) % servers.size();
                // Results are filed under k, the server's own index, not under the turn it had.
                // With three servers, round 1 runs nginx auto, nginx 1 and then velza.
                res[k].push_back(run_wrk(lab, load.script, url(servers[k].port), load.conns,
                                         load.threads, seconds, out, servers[k].proc->pid()));
                std::this_thread::sleep_for(300ms);
            }
        }
        std::printf("\n%s (median of %d rounds)\n", load.name.c_str(), rounds);
        std::printf("  %-11s %9s %10s %9s %8s %7s %9s %8s %8s\n", "", "MiB/s", "CPU s/GiB",
                    "p99 ms", "sockerr", "non2xx", "peak RSS", "threads", "cs/req");
        std::vector<WrkResult> m;
        for (std::size_t s = 0; s < servers.size(); ++s) {
            m.push_back(median(res[s]));
            std::printf(
                "  %-11s %9.1f %10.3f %9.2f %8ld %7ld %7.1fMi %8ld %8.3f\n",
                servers[s].name.c_str(), m[s].mib_s(), m[s].cpu_per_gib(), m[s].p99_ms, m[s].errors,
                m[s].non2xx, static_cast<double>(m[s].peak_rss_kib) / 1024, m[s].peak_threads,
                m[s].requests > 0
                    ? static_cast<double>(m[s].switches) / static_cast<double>(m[s].requests)
                    : 0.0);
        }
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        std::printf(
            "  velza/nginx auto: throughput %.2f, CPU per GiB %.2f; velza/nginx 1: "
            "throughput %.2f, CPU per GiB %.2f\n",
            ratio(m[0].mib_s(), m[1].mib_s()), ratio(m[0].cpu_per_gib(), m[1].cpu_per_gib()),
            ratio(m[0].mib_s(), m[2].mib_s()), ratio(m[0].cpu_per_gib(), m[2].cpu_per_gib()));
        std::fflush(stdout);
        medians.push_back(std::move(m));
    }
    // Gives the connections of the last load time to end, so the reading shows what the process
    // keeps and not what it is still using.
    std::this_thread::sleep_for(2s);
    const ProcStat velza_after = proc_stat(vpid);
    // The anonymous part is the heap and the stacks; the rest is code and data of the program
    // and its libraries, paged in as the loads first ran through them.
    std::printf(
        "\nvelza server after the loads: RSS %.1f MiB (%+.1f MiB against rest; anonymous %+.1f "
        "MiB), %ld threads\n",
        static_cast<double>(velza_after.rss_kib) / 1024,
        static_cast<double>(velza_after.rss_kib - velza_idle.rss_kib) / 1024,
        static_cast<double>(anon_kib(vpid) - velza_idle_anon) / 1024, velza_after.threads);

    // Lock-out: idle connections from many addresses while 16 clients read ranges.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    ::inet_pton(AF_INET, lab.server_ip.c_str(), &to.sin_addr);
    std::printf(
        "\nidle connections held (reopened when closed) while 16 clients read 1 MiB "
        "ranges, %d s\n",
        seconds);
    // These pointers reach into the servers vector, which must not grow from here on.
    std::vector<Server*> lockout = {&guarded, &servers[1]};
    std::map<int, std::pair<long, long>> served;  // idle count: requests of velza, of nginx auto
    for (const int idle : {1000, 2000}) {
        for (Server* s : lockout) {
            to.sin_port = htons(static_cast<uint16_t>(s->port));
            // In the lab 1000 idle connections come from 50 addresses and 2000 from 100, so 20
            // from each, below the 32 per address that the guarded server was started with. The 16
            // clients of wrk stay below it too. The Holder ends with each pass, so the next server
            // starts without the old connections.
            Holder holder(lab, to, idle, lab.netns ? idle / 20 : 1);
            // Waits up to 10 s for the full number and then measures with whatever is held. A
            // server that keeps closing connections may never reach the count, which is why the
            // number held is printed.
            const auto until = Clock::now() + 10s;
            while (holder.open() < idle && Clock::now() < until) {
                std::this_thread::sleep_for(50ms);
            }
            const int held = holder.open();
            const WrkResult r =
                run_wrk(lab, mib_lua, url(s->port), 16, 4, seconds, out, s->proc->pid());
            std::printf(
                "  %5d idle, %-21s held %5d: %7ld requests served, p99 %8.2f ms, "
                "socket errors %ld, idle reopened %ld\n",
                idle, s->name.c_str(), held, r.requests, r.p99_ms, r.errors, holder.reopened());
            std::fflush(stdout);
            (s == &guarded ? served[idle].first : served[idle].second) = r.requests;
        }
    }

    // velza -l against a plain M-SEARCH of the same 1 s window.
    double list_ratio = 0;
    // gmediarender is started in the server namespace and the searches in the client one, so this
    // part needs the lab as well as a velza binary to run.
    if (lab.netns && !velza_bin.empty()) {
        // Not started through lab.in(), so the renderer and `velza -l` below run on the bench's
        // own cores and not on those of the servers or wrk.
        auto record =
            start({"ip", "netns", "exec", lab.server_ns, "gmediarender", "-I", "sv0", "-p", "49494",
                   "-f", "Bench TV", "-o", "gst", "--gstout-videosink=fakevideosink",
                   "--gstout-audiosink=fakeaudiosink", "--logfile", dir + "/gmr.log"});
        const bool tv_up = record && wait_http(lab, "http://10.99.0.1:49494/description.xml");
        if (tv_up) {
            std::vector<double> list_s, search_s;
            for (int i = 0; i < 3; ++i) {
                const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
                const auto t0 = Clock::now();
                auto l = start({"ip", "netns", "exec", lab.client_ns, velza_bin, "-l"}, devnull);
                ::close(devnull);
                if (l) {
                    l->wait();
                }
                list_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
                double searched = 0;
                // A thread of its own, because enter() would otherwise move the main thread into
                // the client namespace for good. If entering fails, searched stays 0, and the
                // ratio below is guarded against that.
                std::thread t([&] {
                    if (!enter(lab)) {
                        return;
                    }
                    const auto s0 = Clock::now();
                    (void)velza::ssdp_search("ssdp:all", 1, 1s);
                    searched = std::chrono::duration<double>(Clock::now() - s0).count();
                });
                t.join();
                search_s.push_back(searched);
            }
            // Three samples each, so index 1 is the median after sorting. The two lists are sorted
            // separately, so the ratio may pair figures from different passes.
            std::sort(list_s.begin(), list_s.end());
            std::sort(search_s.begin(), search_s.end());
            std::printf(
                "\nvelza -l: %.2f s; plain M-SEARCH, same 1 s window: %.2f s; ratio %.2f "
                "(median of 3)\n",
                list_s[1], search_s[1], search_s[1] > 0 ? list_s[1] / search_s[1] : 0);
            list_ratio = search_s[1] > 0 ? list_s[1] / search_s[1] : 0;
        } else {
            std::printf("\nvelza -l: gmediarender did not come up, not measured\n");
        }
        if (record) {
            (void)record->kill();
            record->wait();
        }
    } else {
        std::printf(
            "\nvelza -l: needs root (a renderer in a namespace) and --velza, not measured\n");
    }

    // The verdicts are only printed and do not change the exit status.
    print_goals(medians, velza_idle, velza_after, served, list_ratio);

    // Servers are stopped and waited for before the directory and the lab go: a process still
    // inside a namespace would keep it alive after its name is deleted.
    for (auto* s : {&servers[0], &guarded}) {
        if (s->proc) {
            (void)s->proc->kill();
            s->proc->wait();
        }
    }
    for (int i = 1; i <= 2; ++i) {
        if (servers[i].proc) {
            // A killed master would leave its workers behind; asked to stop, it takes them.
            ::kill(servers[i].proc->pid(), SIGTERM);
            servers[i].proc->wait();
        }
    }
    fs::remove_all(dir);
    drop_lab(lab);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The internal mode takes five arguments after "serve", which with the program name makes
    // seven. It is tested first so that they are not read as options.
    if (argc >= 7 && std::string(argv[1]) == "serve") {
        return serve(argv[2], argv[3], argv[4],
                     static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10)), argv[6]);
    }
    // The file size in MiB, so 1 GiB unless --size-mib says otherwise. The 1 MiB range script
    // needs at least 1.
    std::uint64_t size_mib = 1024;
    int seconds = 5;
    int rounds = 3;
    std::string velza_bin;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        if (k == "--quick") {
            // One round of 3 s per load: the whole table in about two minutes, rougher figures.
            seconds = 3;
            // Options apply in the order given: "--quick --seconds 10" makes one round of 10 s,
            // "--seconds 10 --quick" one of 3 s.
            rounds = 1;
            continue;
        }
        // The options from here on take a value, so a last argument with nothing after it ends the
        // parsing and the settings stay as they are.
        if (i + 1 >= argc) {
            break;
        }
        ++i;
        if (k == "--size-mib") {
            size_mib = std::strtoull(argv[i], nullptr, 10);
        } else if (k == "--seconds") {
            seconds = std::atoi(argv[i]);
        } else if (k == "--rounds") {
            // At least one round, since median() takes an element of the list and needs it not to
            // be empty. Text that is not a number gives 0 from atoi and so becomes 1.
            rounds = std::max(1, std::atoi(argv[i]));
        } else if (k == "--velza") {
            velza_bin = argv[i];
        }
    }
    return compare(size_mib, seconds, rounds, velza_bin);
}
