// The types registered for file name extensions: a small built-in table of the types browsers
// and renderers rely on, then the system's mime.types for everything else.

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "utils/media_types.h"

namespace velza::utils {

namespace {

// Built by the lambda on the first call and constant afterwards. C++ initialises a local static
// once even with concurrent callers, so lookups need no lock, and a later edit to the system files
// is not seen until the process restarts. Keys carry the leading dot and are lower case.
const std::map<std::string, std::string>& extension_types() {
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> t = {
            {".avif", "image/avif"},
            {".css", "text/css; charset=utf-8"},
            {".gif", "image/gif"},
            {".htm", "text/html; charset=utf-8"},
            {".html", "text/html; charset=utf-8"},
            {".jpeg", "image/jpeg"},
            {".jpg", "image/jpeg"},
            {".js", "text/javascript; charset=utf-8"},
            {".json", "application/json"},
            {".mjs", "text/javascript; charset=utf-8"},
            {".pdf", "application/pdf"},
            {".png", "image/png"},
            {".svg", "image/svg+xml"},
            {".wasm", "application/wasm"},
            {".webp", "image/webp"},
            {".xml", "text/xml; charset=utf-8"},
        };
        // The system's registry extends and overrides the built-in rows.
        for (const char* file : {"/etc/mime.types", "/etc/apache2/mime.types",
                                 "/etc/apache/mime.types", "/etc/httpd/conf/mime.types"}) {
            std::ifstream in(file);
            // A file that does not open is passed over. The first one that opens is read to its
            // end and then ends the search, so the order of the paths is their priority.
            if (!in) {
                continue;
            }
            std::string line;
            while (std::getline(in, line)) {
                std::istringstream ls(line);
                std::string type;
                // A blank line fails the extraction, which is tested before type[0] is looked at.
                if (!(ls >> type) || type[0] == '#') {
                    continue;
                }
                std::string ext;
                while (ls >> ext) {
                    if (ext[0] == '#') {
                        break;
                    }
                    std::string v = type;
                    // A row "text/plain TXT log" gives ".txt" and ".log", both as "text/plain;
                    // charset=utf-8".
                    if (v.starts_with("text/") && v.find("charset") == std::string::npos) {
                        v += "; charset=utf-8";
                    }
                    std::string key = "." + ext;
                    std::transform(key.begin(), key.end(), key.begin(),
                                   [](unsigned char c) { return std::tolower(c); });
                    // Assignment replaces a built-in row, where insert would keep it; among
                    // repeated extensions the later line wins.
                    t[key] = v;
                }
            }
            break;
        }
        return t;
    }();
    return table;
}

}  // namespace

// Expects the dot: "jpg" finds nothing. An unknown or empty extension gives "".
std::string type_by_extension(std::string_view ext) {
    const auto& t = extension_types();
    std::string key(ext);
    if (auto it = t.find(key); it != t.end()) {
        return it->second;
    }
    // ".JPG" misses the exact lookup and is found here as ".jpg".
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (auto it = t.find(key); it != t.end()) {
        return it->second;
    }
    return "";
}

}  // namespace velza::utils
