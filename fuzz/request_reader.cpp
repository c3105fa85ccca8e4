// Fuzz target: the bytes of a connection read as HTTP requests, once whole and once in pieces of
// 1 to 16 bytes (the first input byte picks the cuts). Beyond "no crash": both readings see the
// same requests and the same refusal, no kept body goes past its limit, and a complete request
// has a method, a version and a path.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/require.h"
#include "httphandlers/request_reader.h"

using velza::fuzz::require;
using velza::httphandlers::RequestReader;

namespace {

constexpr std::size_t kBodyLimit = 64;

// What a reader made of the bytes: one line per request, and how it ended.
std::vector<std::string> read_all(std::string_view bytes, std::uint8_t seed) {
    RequestReader reader(kBodyLimit);
    std::vector<std::string> seen;
    std::string in;
    std::uint32_t x = seed | 1u;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t n = bytes.size() - at;
        if (seed != 0) {
            x = x * 1103515245u + 12345u;
            n = std::min<std::size_t>(n, 1 + (x >> 16) % 16);
        }
        in.append(bytes.substr(at, n));
        at += n;
        for (;;) {
            const auto step = reader.take(in);
            if (step == RequestReader::Step::more) {
                break;
            }
            if (step == RequestReader::Step::head) {
                const auto& h = reader.request();
                require(!h.method.empty() && h.body.empty());
                continue;
            }
            if (step == RequestReader::Step::refused) {
                const int s = reader.refusal();
                require(s == 400 || s == 414 || s == 431 || s == 501 || s == 505);
                seen.push_back("refused " + std::to_string(s));
                return seen;
            }
            const auto& r = reader.request();
            require(!r.method.empty() && r.version.starts_with("HTTP/1.") && !r.path.empty());
            require(r.body.size() <= kBodyLimit);
            std::string line = r.method + " " + r.path + " " + r.version + " " +
                               std::to_string(r.headers.size()) + " " +
                               std::to_string(r.args.size()) + " " + r.body + " " +
                               (r.body_too_large ? "large" : "");
            seen.push_back(std::move(line));
        }
    }
    seen.push_back("more " + std::to_string(in.size() > RequestReader::kHeaderLimit));
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 64 * 1024) {
        return 0;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto whole = read_all(bytes, 0);
    const auto pieces = read_all(bytes, data[0] == 0 ? 1 : data[0]);
    require(whole == pieces);
    return 0;
}
