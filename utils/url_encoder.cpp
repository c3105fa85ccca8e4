#include "utils/url_encoder.h"

#include "base/url.h"

namespace velza::utils {

namespace {

std::string last_element(std::string name) {
    if (name.empty()) {
        return ".";
    }
    while (!name.empty() && name.back() == '/') {
        name.pop_back();
    }
    if (name.empty()) {
        return "/";
    }
    if (const auto slash = name.rfind('/'); slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    return name;
}

}  // namespace

std::string url_path_escape(const std::string& name) {
    // Query escaping turns a blank into "+" and a "+" of the name into "%2B", so every "+" left
    // afterwards stands for a blank; renderers read a path, where "+" is no blank.
    const std::string escaped = query_escape(last_element(name));
    std::string out;
    out.reserve(escaped.size());
    for (char c : escaped) {
        if (c == '+') {
            out += "%20";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace velza::utils
