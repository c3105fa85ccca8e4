// Private working folders and bounded runs of helper programs (ffmpeg, ffprobe).

#include "utils/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "base/process.h"
#include "base/text.h"

namespace velza::utils {

namespace {

// The folders made and not yet removed, so that a process that ends without its destructors
// (the terminal ends with _Exit while threads still run) leaves none behind.
std::mutex& dirs_mu() {
    static std::mutex mu;
    return mu;
}
std::set<std::string>& live_dirs() {  // guarded by dirs_mu()
    static auto* dirs = new std::set<std::string>;
    return *dirs;
}

void remove_dir(const std::string& path) {
    // Only plain files are ever made inside; anything else is left for the user to see.
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") {
                (void)::unlink((path + "/" + name).c_str());
            }
        }
        ::closedir(d);
    }
    (void)::rmdir(path.c_str());
}

}  // namespace

void remove_private_dirs() {
    std::set<std::string> dirs;
    {
        std::lock_guard lk(dirs_mu());
        dirs.swap(live_dirs());
    }
    for (const auto& d : dirs) {
        remove_dir(d);
    }
}

Result<std::unique_ptr<PrivateDir>> PrivateDir::make(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/tmp";
    std::string tmpl = base + "/velza-" + prefix + "-XXXXXX";
    // mkdtemp makes the folder 0700: nobody else can read what a cast keeps there, nor plant a
    // link in place of a file we are about to write.
    if (::mkdtemp(tmpl.data()) == nullptr) {
        return std::unexpected(Error("private folder: " + errno_reason(errno)));
    }
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit(remove_private_dirs); });
    {
        std::lock_guard lk(dirs_mu());
        live_dirs().insert(tmpl);
    }
    return std::unique_ptr<PrivateDir>(new PrivateDir(std::move(tmpl)));
}

PrivateDir::~PrivateDir() {
    {
        std::lock_guard lk(dirs_mu());
        live_dirs().erase(path_);
    }
    remove_dir(path_);
}

Result<std::string> PrivateDir::write(const std::string& name, std::string_view bytes) const {
    const std::string p = file(name);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return std::unexpected(Error("write " + p + ": " + errno_reason(errno)));
    }
    std::size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return std::unexpected(Error("write " + p + ": " + errno_reason(err)));
        }
        off += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return p;
}

Result<std::string> run_for_output(const std::vector<std::string>& args,
                                   std::chrono::milliseconds bound, std::size_t limit,
                                   const std::atomic<bool>* cancelled) {
    if (args.empty()) {
        return std::unexpected(Error("no program"));
    }
    auto program = find_executable(args.front());
    if (!program) {
        return std::unexpected(program.error());
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return std::unexpected(Error("pipe: " + errno_reason(errno)));
    }
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto child = ChildProcess::spawn(
        *program, args, null_in >= 0 ? std::optional<int>(null_in) : std::nullopt, out[1]);
    ::close(out[1]);
    if (null_in >= 0) {
        ::close(null_in);
    }
    if (!child) {
        ::close(out[0]);
        return std::unexpected(child.error());
    }
    std::string text;
    std::optional<Error> fault;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::vector<char> buf(64 * 1024);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            fault = Error("timed out after " +
                          std::to_string(std::chrono::ceil<std::chrono::seconds>(bound).count()) +
                          " s");
            break;
        }
        if (cancelled && cancelled->load()) {
            fault = Error("cancelled");
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r == 0) {
            continue;  // the deadline and the cancel are looked at above
        }
        const ssize_t n = ::read(out[0], buf.data(), buf.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fault = Error("read: " + errno_reason(errno));
            break;
        }
        if (n == 0) {
            break;
        }
        if (text.size() + static_cast<std::size_t>(n) > limit) {
            fault = Error("more than " + std::to_string(limit) + " bytes of output");
            break;
        }
        text.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (fault) {
        (void)(*child)->kill();
        (void)(*child)->wait();
        return std::unexpected(*fault);
    }
    if (const int status = (*child)->wait(); status != 0) {
        return std::unexpected(Error("exit status " + std::to_string(status)));
    }
    return text;
}

}  // namespace velza::utils
