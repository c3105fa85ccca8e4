// File-system helpers. Error texts read "<op> <path>: <reason>" with the reason in lower case,
// the form users know from the common tools.

#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/text.h"

namespace velza {

namespace {

// Lexical clean-up: duplicate slashes folded, "." dropped, ".." removed with the element before
// it (a rooted path cannot go above "/"), empty result ".".
std::string clean(std::string_view p) {
    if (p.empty()) {
        // An empty path and one whose elements cancel out both read as the current folder; "a/.."
        // ends with nothing in out and is turned into "." at the end.
        return ".";
    }
    const bool rooted = p[0] == '/';
    std::vector<std::string_view> parts;
    std::size_t dotdots = 0;  // leading ".." kept in a relative path
    std::size_t i = 0;
    while (i < p.size()) {
        while (i < p.size() && p[i] == '/') {
            ++i;
        }
        const std::size_t start = i;
        while (i < p.size() && p[i] != '/') {
            ++i;
        }
        const std::string_view e = p.substr(start, i - start);
        if (e.empty() || e == ".") {
            continue;
        }
        if (e == "..") {
            // Elements past the kept leading ".." are real names, so the last can be dropped. For
            // "a/../../b" the first ".." removes "a", the second finds nothing to remove and is
            // kept, and the result is "../b". The rooted "/../b" drops its ".." and gives "/b".
            if (parts.size() > dotdots) {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(e);
                ++dotdots;
            }
            continue;
        }
        parts.push_back(e);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) {
            out += '/';
        }
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

}  // namespace

Status stat_path(const std::string& path, StatFault* fault) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (fault != nullptr) {
            *fault = StatFault::None;
        }
        return {};
    }
    // Taken at once, since building the error text below may itself change errno.
    const int err = errno;
    if (fault != nullptr) {
        *fault = err == ENOENT ? StatFault::NotExist : StatFault::Other;
    }
    return fail("stat " + path + ": " + errno_reason(err));
}

Status check_regular_file(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a regular file passes and a link to a folder is refused.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return fail("not a regular file: " + path);
    }
    return {};
}

std::string working_dir() {
    std::string buf(4096, '\0');
    for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr) {
            // getcwd ends the path with a zero byte inside the larger buffer; the padding after it
            // must go, or it would become part of every path built from this one.
            buf.resize(std::strlen(buf.c_str()));
            return buf;
        }
        // ERANGE means that the buffer was too short, so the call is repeated with twice the room;
        // any other failure ends the loop with ".".
        if (errno != ERANGE) {
            return ".";
        }
        buf.resize(buf.size() * 2);
    }
}

std::string absolute_path(const std::string& path) {
    if (!path.empty() && path[0] == '/') {
        return clean(path);
    }
    // An empty path gives the working folder itself, as clean drops the slash added here.
    return clean(working_dir() + "/" + path);
}

Result<std::vector<std::string>> list_dir(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return fail("open " + dir + ": " + errno_reason(errno));
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") {
            continue;
        }
        // n points into the entry that readdir handed out, which the next call may overwrite, so
        // the name is copied.
        names.emplace_back(n);
    }
    ::closedir(d);
    // readdir gives entries in no defined order; sorting makes the result repeatable. The
    // comparison is by bytes, so "B" comes before "a".
    std::sort(names.begin(), names.end());
    return names;
}

std::string resolve_existing(const std::string& path) {
    // Without this, absolute_path would turn an empty path into the working folder, and a caller
    // could no longer tell that no path was given.
    if (path.empty()) {
        return path;
    }
    const std::string abs = absolute_path(path);
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(abs, ec);
    // When the file system cannot be asked, for example because links form a loop, the lexically
    // cleaned path stands in.
    if (ec) {
        return abs;
    }
    return clean(resolved.string());
}

std::string resolve_folder(const std::string& path) {
    if (path.empty()) {
        return path;
    }
    const std::string abs = absolute_path(path);
    const std::size_t slash = abs.rfind('/');
    // Directly below the root there is no folder part to resolve.
    if (slash == 0 || slash == std::string::npos) {
        return abs;
    }
    const std::string folder = resolve_existing(abs.substr(0, slash));
    // The root already is the slash that the rest starts with. If "/link" points to "/", then
    // "/link/x" gives the folder "/" and must become "/x", not "//x".
    return (folder == "/" ? std::string() : folder) + abs.substr(slash);
}

bool is_plain_file(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<int> open_no_symlinks(const std::string& path, int flags) {
    auto failed = [&](int err) { return fail("open " + path + ": " + errno_reason(err)); };
    // The walk below starts at the root, so a relative path has no meaning here and is refused as
    // not existing.
    if (path.empty() || path[0] != '/') {
        return failed(ENOENT);
    }
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < path.size();) {
        const std::size_t end = std::min(path.find('/', i), path.size());
        // "/a//b/./c" gives a, b and c. A ".." is kept and opened like a folder, so the kernel
        // resolves it against the folder really reached.
        if (end > i && path.compare(i, end - i, ".") != 0) {
            parts.emplace_back(path, i, end - i);
        }
        i = end + 1;
    }
    // O_PATH gives a handle that serves only as a starting point for openat, so a folder that may
    // be passed through but not listed still works.
    int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return failed(errno);
    }
    // Only slashes and dots were given, which names the root folder and no file; parts.back()
    // below needs at least one element.
    if (parts.empty()) {
        ::close(dir);
        return failed(EISDIR);
    }
    // One folder descriptor is held at a time: the next is opened relative to it, then it is
    // closed. Since each step starts from an open descriptor, renaming a folder already passed
    // cannot redirect the walk.
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
        const int next =
            ::openat(dir, parts[k].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved before fstatat and close, either of which may change errno.
        int err = errno;
        if (next < 0) {
            // O_DIRECTORY on a link reports "not a directory"; name the link for what it is.
            struct stat st {};
            if (err == ENOTDIR && ::fstatat(dir, parts[k].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode)) {
                err = ELOOP;
            }
            ::close(dir);
            return failed(err);
        }
        ::close(dir);
        dir = next;
    }
    // No mode is passed, so flags must not contain O_CREAT or O_TMPFILE, which need one.
    const int fd = ::openat(dir, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(dir);
    if (fd < 0) {
        return failed(err);
    }
    return fd;
}

Result<std::unique_ptr<ByteStream>> open_for_reading(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail("open " + path + ": " + errno_reason(errno));
    }
    return fd_stream(fd);
}

Result<std::string> read_small_file(const std::string& path, std::size_t max, StatFault* fault) {
    // Only a failed open changes this again: a read error or a file over the bound returns an
    // error with None here, so None alone does not mean success.
    if (fault) {
        *fault = StatFault::None;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (fault) {
            *fault = err == ENOENT ? StatFault::NotExist : StatFault::Other;
        }
        return fail("open " + path + ": " + errno_reason(err));
    }
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal arrived before any data was read; nothing is lost by asking again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return fail("read " + path + ": " + errno_reason(err));
        }
        if (n == 0) {
            break;
        }
        // Read no further than one byte past the bound: a huge file (or /dev/zero) is refused
        // without being held.
        if (text.size() + static_cast<std::size_t>(n) > max) {
            ::close(fd);
            return fail(path + ": larger than " + std::to_string(max) + " bytes");
        }
        // text holds at most max bytes. With max 10000, a first block of 8192 bytes leaves room
        // for 1808 more; a block of 1809 is refused above, while a file of exactly 10000 bytes
        // passes.
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

namespace {

std::string xdg_dir(const char* variable, const char* fallback_below_home) {
    // A relative value is to be ignored, as the XDG rules say: it would name a folder that moves
    // with the working folder.
    if (const char* v = std::getenv(variable); v && v[0] == '/') {
        return std::string(v) + "/velza";
    }
    // Reached when the variable is unset, empty or relative. HOME has to be absolute for the same
    // reason.
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        return std::string(home) + "/" + fallback_below_home + "/velza";
    }
    return {};
}

}  // namespace

std::string user_config_dir() {
    return xdg_dir("XDG_CONFIG_HOME", ".config");
}

std::string user_state_dir() {
    return xdg_dir("XDG_STATE_HOME", ".local/state");
}

}  // namespace velza
