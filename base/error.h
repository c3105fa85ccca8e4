#pragma once
// Error values with cause chains. Every fallible operation returns Result<T>; nothing throws
// across a module boundary. A wrapped error reads "<prefix>: <cause message>", so messages form
// the chains that users see ("DMRextractor GET error: Get \"...\": ..."). Shared values such as
// kErrNoRenderers keep one identity, so callers can recognise them anywhere in a chain.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace velza {

class Error {
  public:
    // A plain error value whose message is the text alone.
    explicit Error(std::string message);

    // The full message: this error's text, then ": " and the cause's full message, if any.
    [[nodiscard]] std::string message() const;
    // This error's own text (the prefix), without the cause.
    [[nodiscard]] const std::string& text() const;
    [[nodiscard]] const Error* cause() const;

    // Same identity: the very same value (copies of one Error share it).
    [[nodiscard]] bool same(const Error& other) const { return node_ == other.node_; }

  private:
    struct Node {
        std::string text;
        std::shared_ptr<const Error> cause;
    };
    Error(std::string text, std::shared_ptr<const Error> cause);
    std::shared_ptr<const Node> node_;
    friend Error wrap(std::string prefix, const Error& cause);
};

// "<prefix>: <cause>", keeping the cause (and its identity) in the chain.
[[nodiscard]] Error wrap(std::string prefix, const Error& cause);

// True when err or any error in its cause chain is target (by identity).
[[nodiscard]] bool is(const Error& err, const Error& target);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error err) {
    return std::unexpected<Error>(std::move(err));
}
[[nodiscard]] inline std::unexpected<Error> fail_wrap(std::string prefix, const Error& cause) {
    return std::unexpected<Error>(wrap(std::move(prefix), cause));
}

}  // namespace velza
