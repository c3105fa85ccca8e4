// Serving benchmark: the media server against nginx on the same file, on loopback, in the same
// run, loaded with wrk. (a) one connection reading the whole file again and again; (b) 16
// connections asking for random 1 MiB ranges. Prints the throughput ratios velza/nginx, the
// media server's resident memory during (b) and its open descriptors before and after.
//
//   velza_serving_bench [--size-mib N] [--seconds S] [--rounds R]   run the comparison
//   velza_serving_bench serve FILE PORT                 (internal) the media server alone

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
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
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/sync.h"
#include "httphandlers/media_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The body of the child process that compare() starts. The server's serve() call holds its thread
// until the server ends, so it gets a thread of its own while this one waits on `started` to learn
// whether the start worked. A failed start returns 1.
int serve(const std::string& file, const std::string& port) {
    auto record = velza::soapcalls::make_cast_record();
    // The path is the one wrk asks for in run_wrk(), and also the file's name under nginx's root,
    // so both servers answer the same request target.
    record->media_url = "http://127.0.0.1:" + port + "/media.bin";
    record->subtitles_url = "http://127.0.0.1:" + port + "/subs.srt";
    record->callback_url = "http://127.0.0.1:" + port + "/callback";
    record->media_type = "video/mp4";
    record->seekable = true;
    auto srv = velza::httphandlers::make_media_server("127.0.0.1:" + port);
    // A thread per core, as the nginx it is compared with has a worker per core.
    srv->set_event_threads(0);
    // Both are captured by reference and must outlive the thread; the join on either way out sees
    // to that, and destroying a thread that is still joinable would end the process.
    velza::StartSignal started;
    velza::Status result;
    std::thread t([&] { result = srv->serve(started, file, "", record, nullptr); });
    if (auto st = started.wait(); !st) {
        std::fprintf(stderr, "serve: %s\n", st.error().message().c_str());
        t.join();
        return 1;
    }
    std::printf("ready\n");
    // The process runs until it is killed, which flushes nothing, and a stdout that is no terminal
    // is buffered in blocks: without this the line could be lost.
    std::fflush(stdout);
    t.join();  // until killed
    return 0;
}

// Binding to port 0 (the address is zeroed) makes the kernel choose an unused port, which
// getsockname() reads back. The socket is closed before the return so that the server started next
// can bind that number itself.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t sl = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// Tries a real connection every 50 ms until one is accepted or the limit has passed, and sends
// nothing over it. Each try takes a new socket, as the state of a socket after a failed connect is
// unspecified.
bool wait_port(int port, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        if (ok) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Finds the resident set size in the process's status file, in KiB. Returns -1 if the file can't
// be opened, for instance because the process is gone, or has no such line.
long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmRSS:")) {
            // Skips the six characters of "VmRSS:"; strtol then passes over the blanks and stops
            // at the unit, so "VmRSS:    20480 kB" gives 20480, which is 20 MiB.
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// Counts the entries of the process's fd folder, one for each open descriptor. If the folder can't
// be opened the iterator starts at its end and the count is 0.
long open_fds(pid_t pid) {
    long n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); ++it) {
        ++n;
    }
    return n;
}

// What one wrk run reported. It stays all zero when wrk could not be started or printed no
// summary, and mib_per_s() then gives 0 instead of dividing by zero. 1073741824 bytes in 2 seconds
// are 512 MiB/s.
struct WrkResult {
    double bytes = 0;
    double seconds = 0;
    long requests = 0;
    long bad_status = 0;
    long errors = 0;
    [[nodiscard]] double mib_per_s() const { return seconds > 0 ? bytes / seconds / 1048576 : 0; }
};

// Runs wrk with our script and reads the summary line that the script's done() prints.
WrkResult run_wrk(const std::string& wrk, const std::string& script, int port, int conns,
                  int threads, int seconds, const std::string& out_file) {
    // wrk writes to a file, so it can't block on a full pipe while we wait for it to end. O_TRUNC
    // drops the line of the run before, so that a run which prints nothing can't pass off old
    // figures as its own.
    auto fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto child = velza::ChildProcess::spawn(
        wrk,
        {"wrk", "-t" + std::to_string(threads), "-c" + std::to_string(conns),
         "-d" + std::to_string(seconds) + "s", "--timeout", "60s", "-s", script,
         "http://127.0.0.1:" + std::to_string(port) + "/media.bin"},
        std::nullopt, fd);
    ::close(fd);
    WrkResult r;
    if (!child) {
        std::fprintf(stderr, "wrk: %s\n", child.error().message().c_str());
        return r;
    }
    (*child)->wait();
    std::ifstream in(out_file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("BENCH ")) {
            long long bytes = 0, us = 0;
            // The format must match the string that done_fn in compare() prints, field for field.
            // The duration comes in microseconds: 10000000 becomes 10 seconds.
            std::sscanf(line.c_str(),
                        "BENCH bytes=%lld duration_us=%lld requests=%ld non2xx=%ld errors=%ld",
                        &bytes, &us, &r.requests, &r.bad_status, &r.errors);
            r.bytes = static_cast<double>(bytes);
            r.seconds = static_cast<double>(us) / 1e6;
        }
    }
    return r;
}

// Makes the test file and the wrk scripts, starts both servers once and keeps them up for all
// rounds, then prints the results, stops the servers and deletes the folder. Both tools are looked
// up before the folder is made, so a missing one leaves nothing in /tmp.
int compare(std::uint64_t size_mib, int seconds, int rounds) {
    auto wrk = velza::find_executable("wrk");
    if (!wrk) {
        std::fprintf(stderr, "%s\n", wrk.error().message().c_str());
        return 1;
    }
    // Tried before the PATH search because /usr/sbin is often not in an ordinary user's PATH.
    std::string nginx = "/usr/sbin/nginx";
    if (!fs::exists(nginx)) {
        auto n = velza::find_executable("nginx");
        if (!n) {
            std::fprintf(stderr, "%s\n", n.error().message().c_str());
            return 1;
        }
        nginx = *n;
    }
    // mkdtemp() writes the final name over the X's, so this has to be a writable array. It creates
    // the folder with mode 0700, which the chmod below widens.
    char tmpl[] = "/tmp/velza-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    // nginx workers may run as another user: they must reach the file.
    ::chmod(dir.c_str(), 0755);
    // MiB to bytes: 1024 << 20 is 1073741824.
    const std::uint64_t size = size_mib << 20;
    const std::string file = dir + "/media.bin";
    {
        // The stream lives in a block of its own, so that it is flushed and closed before a server
        // opens the file.
        std::ofstream out(file, std::ios::binary);
        std::vector<char> block(1 << 20);
        // The state of a xorshift generator. It must not start at zero, since shifting and xoring
        // zero gives zero again and the file would hold nothing else. A fixed start gives the same
        // bytes in every run.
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

    const std::string whole_lua = dir + "/whole.lua";
    const std::string ranges_lua = dir + "/ranges.lua";
    // Both scripts end with this function. Bad statuses are reported apart from the socket errors,
    // which are summed. The field names and their order are what run_wrk() scans for.
    const std::string done_fn =
        "done = function(summary, latency, requests)\n"
        "  local e = summary.errors\n"
        "  io.write(string.format(\"BENCH bytes=%d duration_us=%d requests=%d non2xx=%d "
        "errors=%d\\n\", summary.bytes, summary.duration, summary.requests, e.status, "
        "e.connect + e.read + e.write + e.timeout))\n"
        "end\n";
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before wrk reads it. The same goes for the two files written below.
    std::ofstream(whole_lua) << done_fn;
    // Each wrk thread runs its own Lua state, so setup() hands each a different number for its
    // seed; seeded by the time alone they would ask for the same ranges. Range ends are inclusive,
    // hence the -1: a start of 0 asks for bytes 0-1048575, exactly 1 MiB. The file must hold at
    // least one chunk, or random() gets a negative upper bound.
    std::ofstream(ranges_lua)
        << "local size = " << size << "\n"
        << "local chunk = 1048576\n"
        << "local counter = 0\n"
        << "setup = function(thread) counter = counter + 1; thread:set(\"seed\", counter) end\n"
        << "init = function(args) math.randomseed(os.time() * 1000 + seed) end\n"
        << "request = function()\n"
        << "  local start = math.random(0, size - chunk)\n"
        << "  return wrk.format(\"GET\", nil, {[\"Range\"] = \"bytes=\" .. start .. \"-\" .. "
           "(start + chunk - 1)})\n"
        << "end\n"
        << done_fn;

    // nginx as a non-daemon child with everything under our folder.
    const int nginx_port = free_port();
    const std::string conf = dir + "/nginx.conf";
    // "daemon off" keeps the spawned process the nginx master, the one that is signalled at the
    // end. The temp paths replace the built-in ones, which an ordinary user may not be able to
    // write. The high keepalive_requests keeps nginx from closing connections in the middle of a
    // run.
    std::ofstream(conf) << "worker_processes auto;\n"
                        << "daemon off;\n"
                        << "pid " << dir << "/nginx.pid;\n"
                        << "error_log " << dir << "/nginx-error.log;\n"
                        << "events { worker_connections 1024; }\n"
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
                        << "    listen 127.0.0.1:" << nginx_port << ";\n"
                        << "    root " << dir << ";\n"
                        << "    location / { }\n"
                        << "  }\n"
                        << "}\n";
    // -e names the error log that nginx uses before it has read the configuration; without it that
    // would be the built-in path.
    auto ngx = velza::ChildProcess::spawn(
        nginx, {"nginx", "-p", dir, "-c", conf, "-e", dir + "/nginx-error.log"}, std::nullopt,
        std::nullopt, true);
    if (!ngx) {
        std::fprintf(stderr, "nginx: %s\n", ngx.error().message().c_str());
        return 1;
    }
    const int velza_port = free_port();
    // The running binary itself, whatever argv[0] or the working folder say; "serve" as first
    // argument sends main() to serve().
    auto self = fs::read_symlink("/proc/self/exe").string();
    auto srv = velza::ChildProcess::spawn(
        self, {"velza_serving_bench", "serve", file, std::to_string(velza_port)}, std::nullopt,
        std::nullopt, true);
    if (!srv) {
        std::fprintf(stderr, "server: %s\n", srv.error().message().c_str());
        return 1;
    }
    if (!wait_port(nginx_port, 10s) || !wait_port(velza_port, 10s)) {
        std::fprintf(stderr, "a server did not come up\n");
        return 1;
    }
    const pid_t spid = (*srv)->pid();
    // Warm the page cache so that both read from memory.
    {
        std::ifstream in(file, std::ios::binary);
        std::vector<char> buf(1 << 20);
        while (in.read(buf.data(), static_cast<std::streamsize>(buf.size()))) {
        }
    }
    // A wait_port() connection that the server has not yet closed would count among the
    // descriptors taken next.
    std::this_thread::sleep_for(300ms);
    const long fds_before = open_fds(spid);

    // Rounds alternate between the two servers, so that a machine busy with other work slows
    // both alike; the median round of each is reported.
    const std::string out = dir + "/wrk.out";
    // v and n stand for the two servers, a and b for the two loads.
    std::vector<WrkResult> va, na, vb, nb;
    std::atomic<bool> sampling{false};
    std::atomic<bool> done{false};
    std::atomic<long> rss_max{0};
    const long rss_idle = rss_kib(spid);
    std::thread sampler([&] {
        while (!done) {
            if (sampling) {
                // Only this thread writes rss_max, so a plain load, compare and store loses no
                // update. A failed reading of -1 never replaces the maximum.
                rss_max = std::max(rss_max.load(), rss_kib(spid));
            }
            std::this_thread::sleep_for(50ms);
        }
    });
    for (int r = 0; r < rounds; ++r) {
        va.push_back(run_wrk(*wrk, whole_lua, velza_port, 1, 1, seconds, out));
        na.push_back(run_wrk(*wrk, whole_lua, nginx_port, 1, 1, seconds, out));
        // Set only around the media server's own (b) run, so memory used under the other loads
        // stays out of the maximum, save for a sample already under way. Peaks shorter than the 50
        // ms between samples can be missed.
        sampling = true;
        vb.push_back(run_wrk(*wrk, ranges_lua, velza_port, 16, 4, seconds, out));
        sampling = false;
        nb.push_back(run_wrk(*wrk, ranges_lua, nginx_port, 16, 4, seconds, out));
    }
    // Must come before the join, which would otherwise wait for ever.
    done = true;
    sampler.join();
    // Sorts a copy, so rounds_of() can still print the rounds in the order they ran. It picks a
    // whole result, so the requests and errors shown belong to the same round as the throughput.
    // Of 3 rounds it takes index 1, of 4 index 2, the upper of the middle two. The list must not
    // be empty.
    auto median = [](std::vector<WrkResult> v) {
        std::sort(v.begin(), v.end(), [](const WrkResult& x, const WrkResult& y) {
            return x.mib_per_s() < y.mib_per_s();
        });
        return v[v.size() / 2];
    };

    // Time for the server to close the connections of the last load before its descriptors are
    // counted again.
    std::this_thread::sleep_for(1s);
    const long fds_after = open_fds(spid);

    auto line = [](const char* what, const WrkResult& v, const WrkResult& n) {
        std::printf("%s\n", what);
        std::printf("  velza: %9.1f MiB/s  %7ld requests  non-2xx %ld  errors %ld\n", v.mib_per_s(),
                    v.requests, v.bad_status, v.errors);
        std::printf("  nginx: %9.1f MiB/s  %7ld requests  non-2xx %ld  errors %ld\n", n.mib_per_s(),
                    n.requests, n.bad_status, n.errors);
        // 950 against 1000 MiB/s prints 0.95; if nginx moved nothing the ratio is printed as 0.
        std::printf("  ratio velza/nginx: %.2f\n",
                    n.mib_per_s() > 0 ? v.mib_per_s() / n.mib_per_s() : 0.0);
    };
    std::printf("file: %llu MiB, %d s per run, %d rounds, loopback\n",
                static_cast<unsigned long long>(size_mib), seconds, rounds);
    auto rounds_of = [](const char* who, const std::vector<WrkResult>& v) {
        std::printf("    %s rounds:", who);
        for (const auto& x : v) {
            std::printf(" %.1f", x.mib_per_s());
        }
        std::printf(" MiB/s\n");
    };
    line("(a) 1 connection, whole file (median round)", median(va), median(na));
    rounds_of("velza", va);
    rounds_of("nginx", na);
    line("(b) 16 connections, random 1 MiB ranges (median round)", median(vb), median(nb));
    rounds_of("velza", vb);
    rounds_of("nginx", nb);
    std::printf("velza server RSS: idle %.1f MiB, max during (b) %.1f MiB (goal < 32 MiB)\n",
                static_cast<double>(rss_idle) / 1024, static_cast<double>(rss_max) / 1024);
    std::printf("velza server open fds: before load %ld, after load %ld\n", fds_before, fds_after);

    (void)(*srv)->kill();
    (*srv)->wait();
    // A killed master would leave its workers behind; asked to stop, it takes them along.
    ::kill((*ngx)->pid(), SIGTERM);
    (*ngx)->wait();
    // Only once both servers have been waited for, as they work on files in this folder.
    fs::remove_all(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Looked at before the options, since this mode takes its values by position.
    if (argc >= 4 && std::string(argv[1]) == "serve") {
        return serve(argv[2], argv[3]);
    }
    std::uint64_t size_mib = 1024;
    int seconds = 10;
    int rounds = 3;
    // Options come as name and value, so the loop goes in steps of two. An unknown name is passed
    // over with its value, and a last name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        if (k == "--size-mib") {
            size_mib = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (k == "--seconds") {
            seconds = std::atoi(argv[i + 1]);
        } else if (k == "--rounds") {
            // At least one round, because the median in compare() indexes into the results.
            rounds = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    return compare(size_mib, seconds, rounds);
}
