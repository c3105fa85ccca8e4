// The request reader on its own: what it makes of bytes that come in pieces, where the wire test
// cannot choose the cuts.

#include "httphandlers/request_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velza::httphandlers {
namespace {

// Feeds `bytes` in pieces of `piece` bytes and writes down what came of them: each request as
// "METHOD path body", a refusal as its status, and what was left unread.
std::vector<std::string> read_in_pieces(const std::string& bytes, std::size_t piece,
                                        std::size_t body_limit = 16) {
    RequestReader reader(body_limit);
    std::vector<std::string> seen;
    std::string in;
    // substr clamps at the end, so the last piece may be shorter. `piece` must not be 0 for
    // non-empty bytes, or `at` would never advance.
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        in += bytes.substr(at, piece);
        // One piece can finish several requests, so take runs until it asks for more. It removes
        // what it has used from the front of `in`; bytes it cannot use yet stay there and the next
        // piece is appended behind them.
        for (;;) {
            const auto step = reader.take(in);
            if (step == RequestReader::Step::more) {
                break;
            }
            // The head is complete but the request is not, so take is called again on the same
            // `in` before more bytes are fed: the body may already be there.
            if (step == RequestReader::Step::head) {
                continue;
            }
            // A refusal ends the run at once, with no "left" entry. That keeps the expected list
            // the same for all cuts, although the number of bytes fed by then differs.
            if (step == RequestReader::Step::refused) {
                seen.push_back(std::to_string(reader.refusal()));
                return seen;
            }
            // The reference points into the reader, so the text is built from it before the next
            // take starts on another request.
            const Request& r = reader.request();
            // The space before the body is written even when the body is empty, hence expected
            // values such as "GET /a " with a trailing blank, and two blanks in "POST /cb  (too
            // large)".
            seen.push_back(r.method + " " + r.path + " " + r.body +
                           (r.body_too_large ? " (too large)" : ""));
        }
    }
    // Bytes of an unfinished request are still in `in` here: after "hello" the six bytes of "GET
    // /n" give "left 6". An empty `in` adds no entry, so a case without "left" also proves that
    // everything was consumed.
    if (!in.empty()) {
        seen.push_back("left " + std::to_string(in.size()));
    }
    return seen;
}

TEST(RequestReader, RequestsWhateverTheCuts) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> seen;
    };
    // 40 bytes against the default limit of 16, and 40 is 28 in the hexadecimal of a chunk size
    // line. Sent as a chunk, the first 16 bytes are kept and the rest dropped; announced by
    // Content-Length, the excess is known beforehand and the body stays empty.
    const std::string big_body(40, 'x');
    const Case cases[] = {
        {"two pipelined, a stray line end between them",
         "GET /a HTTP/1.1\r\nHost: x\r\n\r\n\r\nHEAD /b HTTP/1.1\r\nHost: x\r\n\r\n",
         {"GET /a ", "HEAD /b "}},
        {"a body by its length, then the next request's first bytes",
         "POST /cb HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /n",
         {"POST /cb hello", "left 6"}},
        {"chunks with an extension and a trailer",
         "POST /cb HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n"
         "0\r\nX-T: 1\r\n\r\n",
         {"POST /cb abcde"}},
        {"chunks past the limit are read and dropped",
         "POST /cb HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n28\r\n" + big_body +
             "\r\n0\r\n\r\nGET /after HTTP/1.1\r\n\r\n",
         {"POST /cb xxxxxxxxxxxxxxxx (too large)", "GET /after "}},
        {"a length past the limit keeps nothing",
         "POST /cb HTTP/1.1\r\nContent-Length: 40\r\n\r\n" + big_body,
         {"POST /cb  (too large)"}},
        {"a chunk line that never ends",
         "POST /cb HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(5000, '1'),
         {"400"}},
        {"a query without a path", "GET ?x=1 HTTP/1.1\r\n\r\n", {"400"}},
        {"a header that never ends", "GET /x HTTP/1.1\r\nX-A: " + std::string(17000, 'a'), {"431"}},
        // Framing that another reader of the same bytes could take differently is refused, so
        // that what follows cannot pass for a request of its own.
        {"an unknown transfer coding",
         "POST /cb HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
         {"400"}},
        {"chunked, then another coding",
         "POST /cb HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
         {"400"}},
        {"another coding, then chunked",
         "POST /cb HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
         "0\r\n\r\n",
         {"400"}},
        {"a length beside chunks",
         "POST /cb HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
         "0\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
         {"400"}},
        {"two lengths that differ",
         "POST /cb HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 3\r\n\r\nhello",
         {"400"}},
        {"two lengths in one header that differ",
         "POST /cb HTTP/1.1\r\nContent-Length: 3, 5\r\n\r\nhello",
         {"400"}},
        {"the same length twice is one length",
         "POST /cb HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
         {"POST /cb hello"}},
        {"a CR inside a header value", "GET /x HTTP/1.1\r\nX-A: a\rb\r\n\r\n", {"400"}},
        {"a NUL inside a header value",
         std::string("GET /x HTTP/1.1\r\nX-A: a") + '\0' + "b\r\n\r\n",
         {"400"}},
        {"a NUL inside a continued value",
         std::string("GET /x HTTP/1.1\r\nX-A: a\r\n ") + '\0' + "b\r\n\r\n",
         {"400"}},
        {"two Host headers", "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {"400"}},
    };
    for (const auto& c : cases) {
        // Single bytes put a cut at every position, including between CR and LF; threes shift the
        // cuts across tokens; the full size delivers everything in one call. All three must give
        // the same list.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, c.bytes.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(read_in_pieces(c.bytes, piece), c.seen);
        }
    }
}

TEST(RequestReader, ContinueIsOwedOnceForAnAnnouncedBodyOfHttp11) {
    struct Case {
        const char* name;
        std::string head;
        bool owed;
    };
    const Case cases[] = {
        {"HTTP/1.1 with a body",
         "PUT /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", true},
        {"HTTP/1.0", "PUT /x HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", false},
        {"no body", "GET /x HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestReader reader(16);
        // take consumes from the string it is given, so it needs a copy that can be changed, not
        // the const case.
        std::string in = c.head;
        (void)reader.take(in);
        // Only the head has been fed and none of the 3 announced body bytes, so the answer must be
        // ready before the body arrives. Asking also clears it, which is why the second call
        // expects false for every case.
        EXPECT_EQ(reader.take_continue(), c.owed);
        EXPECT_FALSE(reader.take_continue());
    }
}

}  // namespace
}  // namespace velza::httphandlers
