/*
 * Splits and joins path strings and picks the following media file in a folder listing, working on
 * text alone without touching the disk. The extension search underlies both the subtitle name and
 * the media test, so a change to it shifts both.
 */
#include "internal/gui/media_names.h"

#include <algorithm>

namespace velza::gui {

std::string file_extension(std::string_view path) {
    for (std::size_t i = path.size(); i > 0; --i) {
        const char c = path[i - 1];
        // Stopping at a separator keeps a dot in a folder name out of the result: "/a.b/film"
        // gives an empty string.
        if (c == '/' || c == '\\') {
            break;
        }
        if (c == '.') {
            return std::string(path.substr(i - 1));
        }
    }
    return {};
}

std::string subs_candidate(std::string_view path) {
    const std::string ext = file_extension(path);
    // "/m/film.mkv" loses 4 characters and becomes "/m/film.srt"; without an extension nothing is
    // cut.
    return std::string(path.substr(0, path.size() - ext.size())) + ".srt";
}

std::string base_name(std::string_view path) {
    if (path.empty()) {
        return ".";
    }
    // The size check keeps a lone "/" intact, while "/a/b//" shrinks to "/a/b" and yields "b".
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos || path.size() == 1) {
        return std::string(path);
    }
    return std::string(path.substr(slash + 1));
}

std::string dir_name(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return std::string(path.substr(0, slash));
}

std::string join_path(std::string_view dir, std::string_view name) {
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

std::optional<std::string> next_media_name(const std::vector<std::string>& entries,
                                           std::string_view folder, std::string_view current,
                                           const std::vector<std::string>& formats) {
    auto is_media = [&](const std::string& name) {
        const std::string ext = file_extension(join_path(folder, name));
        return std::find(formats.begin(), formats.end(), ext) != formats.end();
    };
    // The first pass counts media entries, so the second can tell when the current one is last.
    std::size_t total = 0;
    std::optional<std::string> first;
    for (const auto& e : entries) {
        if (is_media(e)) {
            if (!first) {
                first = e;
            }
            ++total;
        }
    }
    std::size_t seen = 0;
    bool take_next = false;
    std::optional<std::string> chosen;
    for (const auto& e : entries) {
        if (!is_media(e)) {
            continue;
        }
        ++seen;
        if (e == current) {
            // With a.mp4, b.txt, c.mp4 and current c.mp4, seen and total are both 2, so a.mp4 is
            // chosen; a sole media entry yields itself.
            if (seen == total) {
                chosen = first;  // the last one wraps round to the first
            }
            take_next = true;
            continue;
        }
        if (take_next) {
            return e;
        }
    }
    return chosen;
}

}  // namespace velza::gui
