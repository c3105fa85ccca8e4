#include "internal/gui/media_names.h"

#include <algorithm>

namespace velza::gui {

std::string fileExtension(std::string_view path) {
    for (std::size_t i = path.size(); i > 0; --i) {
        const char c = path[i - 1];
        if (c == '/' || c == '\\') {
            break;
        }
        if (c == '.') {
            return std::string(path.substr(i - 1));
        }
    }
    return {};
}

std::string subsCandidate(std::string_view path) {
    const std::string ext = fileExtension(path);
    return std::string(path.substr(0, path.size() - ext.size())) + ".srt";
}

std::string baseName(std::string_view path) {
    if (path.empty()) {
        return ".";
    }
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos || path.size() == 1) {
        return std::string(path);
    }
    return std::string(path.substr(slash + 1));
}

std::string dirName(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return std::string(path.substr(0, slash));
}

std::string joinPath(std::string_view dir, std::string_view name) {
    if (dir.empty()) {
        return std::string(name);
    }
    std::string out(dir);
    if (out.back() != '/') {
        out += '/';
    }
    out += name;
    return out;
}

std::optional<std::string> nextMediaName(const std::vector<std::string>& entries,
                                         std::string_view folder, std::string_view current,
                                         const std::vector<std::string>& formats) {
    auto isMedia = [&](const std::string& name) {
        const std::string ext = fileExtension(joinPath(folder, name));
        return std::find(formats.begin(), formats.end(), ext) != formats.end();
    };
    std::size_t total = 0;
    std::optional<std::string> first;
    for (const auto& e : entries) {
        if (isMedia(e)) {
            if (!first) {
                first = e;
            }
            ++total;
        }
    }
    std::size_t seen = 0;
    bool takeNext = false;
    std::optional<std::string> chosen;
    for (const auto& e : entries) {
        if (!isMedia(e)) {
            continue;
        }
        ++seen;
        if (e == current) {
            if (seen == total) {
                chosen = first;  // the last one wraps round to the first
            }
            takeNext = true;
            continue;
        }
        if (takeNext) {
            return e;
        }
    }
    return chosen;
}

}  // namespace velza::gui
