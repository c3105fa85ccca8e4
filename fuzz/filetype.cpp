// Fuzz target: the MIME sniffers, which read the first bytes of any file or stream a user casts.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "httphandlers/serve_content.h"
#include "utils/media_types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view buf(reinterpret_cast<const char*>(data), size);
    auto kind = velza::utils::sniff_file_type(buf);
    if (size == 0 && kind) {
        __builtin_trap();  // an empty buffer is an error
    }
    if (kind && kind->type.empty() != kind->subtype.empty()) {
        __builtin_trap();  // a type comes with its subtype, or neither is known
    }
    if (velza::utils::detect_content_type(buf).empty()) {
        __builtin_trap();  // there is always an answer, octet-stream at worst
    }
    return 0;
}
