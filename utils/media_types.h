#pragma once
// What the tree knows about media types, in one place: the file-type sniffer that names content
// for renderers (sniff_file_type), the table of types by file name extension, and the WHATWG
// content sniffing for a Content-Type when the extension gives none.
//
// The file-type sniffer names the kind of content of a byte buffer from its leading bytes, by
// the magic numbers that each format publishes. The media names are the ones renderers see in
// protocolInfo and Content-Type, so they are part of the wire format. Archives, documents, fonts
// and executables are recognised too, so that they are never taken for media. Plain text and
// anything else without a signature is not recognised: empty type and subtype.

#include <string>
#include <string_view>

#include "base/error.h"

namespace velza::utils {

struct FileType {
    std::string type;     // "video", "audio", "image", "application", "font"; "" when unknown
    std::string subtype;  // "mp4", "x-matroska", ...; "" when unknown
};

// The first kind of content recognised in buf, the most specific signature winning. An empty
// buffer is an error ("empty buffer").
[[nodiscard]] Result<FileType> sniff_file_type(std::string_view buf);

// The type registered for an extension such as ".srt" (built-in types, then the system's
// mime.types); "" when none. Text types carry "; charset=utf-8".
[[nodiscard]] std::string type_by_extension(std::string_view ext);
// The type of content from at most its first 512 bytes, by the WHATWG sniffing rules;
// "application/octet-stream" when nothing fits.
[[nodiscard]] std::string detect_content_type(std::string_view data);

}  // namespace velza::utils
