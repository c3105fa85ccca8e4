/*
 * Builds error values as immutable nodes linked by cause, and walks those links to print or search
 * a chain. Wrapping copies the cause, but the copy shares its node, so identity still matches.
 * Pointers from cause() live only as long as the node that holds them.
 */
#include "base/error.h"

namespace velza {

Error::Error(std::string message)
    : node_(std::make_shared<Node>(Node{std::move(message), nullptr})) {}

Error::Error(std::string text, std::shared_ptr<const Error> cause)
    : node_(std::make_shared<Node>(Node{std::move(text), std::move(cause)})) {}

std::string Error::message() const {
    std::string out = node_->text;
    for (const Error* c = cause(); c != nullptr; c = c->cause()) {
        out += ": ";
        out += c->node_->text;
    }
    return out;
}

const std::string& Error::text() const {
    return node_->text;
}

const Error* Error::cause() const {
    return node_->cause.get();
}

Error wrap(std::string prefix, const Error& cause) {
    return Error(std::move(prefix), std::make_shared<const Error>(cause));
}

bool is(const Error& err, const Error& target) {
    for (const Error* e = &err; e != nullptr; e = e->cause()) {
        if (e->same(target)) {
            return true;
        }
    }
    return false;
}

}  // namespace velza
