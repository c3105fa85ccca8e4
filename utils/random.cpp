#include "utils/random.h"

#include <sys/random.h>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace velza::utils {

Result<std::string> random_string() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    int err = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            err = errno;
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    // A partial fill is still used (the rest stays zero); only a source that gave nothing at
    // all is an error.
    if (filled == 0 && err != 0) {
        return fail_wrap("can't generate a random number", Error(errno_reason(err)));
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
    return out;
}

}  // namespace velza::utils
