// Fuzz target: one SSDP answer datagram as any host on the network may send it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/ssdp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view datagram(reinterpret_cast<const char*>(data), size);
    velza::SsdpAnswer answer;
    if (velza::parse_ssdp_answer(datagram, answer)) {
        // What was read comes out of the datagram: no field can be longer than the input.
        if (answer.st.size() > size || answer.location.size() > size || answer.usn.size() > size ||
            answer.server.size() > size) {
            __builtin_trap();
        }
    }
    return 0;
}
