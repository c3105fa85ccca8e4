// Private working folders.

#include "utils/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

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

}  // namespace velza::utils
