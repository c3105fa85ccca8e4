#pragma once
// A pull-based byte source that can be closed: the body of an HTTP answer, an open file, a
// transcoder's output. read blocks until at least one byte is there; 0 means the end.

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"

namespace velza {

class ByteStream {
  public:
    virtual ~ByteStream() = default;
    [[nodiscard]] virtual Result<std::size_t> read(char* buf, std::size_t len) = 0;
    // Ends the source; later reads give 0. Safe to call more than once and from another thread.
    virtual void close() = 0;
};

// Reads the whole rest of a stream.
[[nodiscard]] Result<std::string> read_all(ByteStream& s);

// A stream over an open file descriptor, owned (closed) by the stream.
[[nodiscard]] std::unique_ptr<ByteStream> fd_stream(int fd);

// A stream over bytes in memory.
[[nodiscard]] std::unique_ptr<ByteStream> memory_stream(std::string bytes);

}  // namespace velza
