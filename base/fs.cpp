// File-system helpers. Error texts read "<op> <path>: <reason>" with the reason in lower case,
// the form users know from the common tools.

#include "base/fs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace velza {

namespace {

// Lexical clean-up: duplicate slashes folded, "." dropped, ".." removed with the element before
// it (a rooted path cannot go above "/"), empty result ".".
std::string clean(std::string_view p) {
    if (p.empty()) {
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
    const int err = errno;
    if (fault != nullptr) {
        *fault = err == ENOENT ? StatFault::NotExist : StatFault::Other;
    }
    return fail("stat " + path + ": " + errno_reason(err));
}

std::string working_dir() {
    std::string buf(4096, '\0');
    for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr) {
            buf.resize(std::strlen(buf.c_str()));
            return buf;
        }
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
        names.emplace_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace velza
