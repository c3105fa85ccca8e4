// Media preparation: a local file, a URL stream or bytes in memory become the server's value.

#include "cast/media.h"

#include <memory>
#include <utility>

#include "base/fs.h"
#include "base/stream.h"
#include "utils/dlna.h"
#include "utils/url_streamer.h"

namespace velza::cast {
namespace {

// "open <path>: no such file or directory", the common form of the message. The path is looked
// at before it is opened: opening a FIFO for reading waits for a writer, and a folder or a
// device is no media.
Result<std::unique_ptr<ByteStream>> open_regular_file(const std::string& path) {
    if (auto st = check_regular_file(path); !st) {
        return std::unexpected(st.error());
    }
    return open_for_reading(path);
}

Result<PreparedMedia> from_file(const LocalFile& file, bool transcode) {
    const std::string& path = file.path;
    auto opened = open_regular_file(path);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    auto type = utils::mime_type_of_file(**opened);
    if (!type) {
        return std::unexpected(type.error());
    }
    return PreparedMedia{.value = path, .name = path, .type = *type, .seekable = !transcode};
}

Result<PreparedMedia> from_url(const RemoteUrl& remote, bool transcode) {
    auto probe = utils::probe_url_stream(remote.url);
    if (!probe) {
        return std::unexpected(probe.error());
    }
    const bool ranges = probe->ranges;
    std::string source = probe->final_url.empty() ? remote.url : probe->final_url;
    auto type = utils::mime_type_of_stream(*probe->body);
    if (!type) {
        return std::unexpected(type.error());
    }
    if (type->find("image") != std::string::npos) {
        auto stream = utils::open_url_stream(remote.url);
        if (!stream) {
            return std::unexpected(stream.error());
        }
        auto bytes = read_all(**stream);
        (*stream)->close();
        if (!bytes) {
            return std::unexpected(bytes.error());
        }
        return PreparedMedia{.value = httphandlers::MediaBytes(bytes->begin(), bytes->end()),
                             .name = remote.url,
                             .type = *type,
                             .seekable = false};
    }
    // Seekable as a file is: the renderer's byte ranges reach the source. A transcoded stream has
    // no bytes to seek in.
    return PreparedMedia{
        .value = httphandlers::RemoteMedia{.url = std::move(source), .ranges = ranges},
        .name = remote.url,
        .type = *type,
        .seekable = ranges && !transcode};
}

Result<PreparedMedia> from_bytes(InMemoryMedia bytes) {
    std::string type = bytes.type;
    if (type.empty()) {
        auto probe = memory_stream(std::string(bytes.bytes.begin(), bytes.bytes.end()));
        auto found = utils::mime_type_of_stream(*probe);
        if (!found) {
            return std::unexpected(found.error());
        }
        type = *found;
    }
    return PreparedMedia{.value = httphandlers::MediaBytes(std::move(bytes.bytes)),
                         .name = bytes.name,
                         .type = type,
                         .seekable = false};
}

}  // namespace

Result<PreparedMedia> prepare_media(MediaSource source, bool transcode) {
    if (auto* f = std::get_if<LocalFile>(&source)) {
        return from_file(*f, transcode);
    }
    if (auto* u = std::get_if<RemoteUrl>(&source)) {
        return from_url(*u, transcode);
    }
    return from_bytes(std::move(std::get<InMemoryMedia>(source)));
}

}  // namespace velza::cast
