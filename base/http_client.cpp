// The HTTP client on libcurl's multi interface, driven by the calling thread. One engine serves
// both the whole-body exchange and the streamed body: the transfer is pumped only while a caller
// waits, so a streamed body that nobody reads pauses the transfer and memory stays bounded.
// Redirects are followed here rather than by curl, so that the hook sees every target, custom
// methods turn into GET on 301/302/303 as browsers and common clients do, and the error texts
// name the redirect that was refused.

#include "base/http_client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/quote.h"
#include "base/text.h"
#include "base/url.h"

namespace velza {

namespace {

using Clock = std::chrono::steady_clock;

// OpenSSL (under libcurl) frees its process-wide locks in an exit handler, while a detached
// thread that made a request may still be ending and take one of them in its thread-exit
// cleanup. Nothing is gained by tearing the library down as the process ends, so it is told
// not to, before anything else starts it.
void global_init() {
    // Each Exchange comes through here before it makes a curl handle. Threads that arrive together
    // wait until the first has finished both calls, so none of them uses a half-started library.
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

// The URL as error texts show it: in its canonical form, and a password is never repeated.
std::string url_for_error(const std::string& raw) {
    auto u = parse_url(raw);
    if (!u) {
        return raw;
    }
    if (!u->user || !u->user->has_password) {
        return u->str();
    }
    u->user->password = "***";
    std::string s = u->str();
    // The escaper would turn "***" into "%2A%2A%2A"; show the plain mask.
    const auto pos = s.find("%2A%2A%2A@");
    if (pos != std::string::npos) {
        s.replace(pos, 9, "***");
    }
    return s;
}

// Other 3xx codes, such as 304, name no new place to ask and are handed to the caller as final
// answers.
bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The bound on unread bytes in streamed mode. on_body refuses a block once this many are waiting,
// and read resumes the transfer when fewer than half remain. The check comes before the append, so
// the last block accepted may go over the bound.
constexpr std::size_t kStreamBuffer = 64 * 1024;

// One request together with the redirects it leads to. Each hop gets a fresh easy handle on the
// shared multi handle; pump drives it, and the callbacks record what arrived in head_, body_ and
// the flags. open runs first and must succeed before finish (whole body) or read (streamed) is
// used. Apart from wake, the methods must not run at the same time.
class Exchange {
  public:
    Exchange(const HttpRequest& req, const HttpOptions& opts, bool streaming)
        : cur_(req), opts_(opts), streaming_(streaming), op_(http_op_name(req.method)) {
        global_init();
        if (auto u = parse_url(req.url)) {
            // Kept from the caller's own URL, so that a chain of redirects is measured against the
            // first host and not the previous hop. A URL that does not parse leaves it empty, and
            // start_hop reports the error.
            first_host_ = u->hostname();
        }
        multi_ = curl_multi_init();
        // Set once for the whole exchange: redirects and the reading of the body share this one
        // time limit instead of each getting their own.
        if (opts_.timeout) {
            deadline_ = Clock::now() + *opts_.timeout;
        }
    }
    ~Exchange() {
        // The easy handle must leave the multi handle before the multi handle is cleaned up.
        end_hop();
        if (multi_ != nullptr) {
            curl_multi_cleanup(multi_);
        }
    }
    // curl holds the address of this object for its callbacks and that of errbuf_, so the object
    // must stay where it was made.
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Sends the request and follows redirects until the final answer's headers are in.
    Status open(const std::atomic<bool>* closed = nullptr) {
        if (auto st = start_hop(); !st) {
            return st;
        }
        for (;;) {
            // A hop can end without headers_done_: headers_ended aborts it for a refused redirect
            // (error_ set) and for one to follow (redirecting_ set), and a broken connection ends
            // it with neither. The checks below tell these apart.
            while (!headers_done_ && !hop_done_) {
                if (closed != nullptr && closed->load()) {
                    return fail(op_error("use of closed network connection"));
                }
                if (auto st = pump(); !st) {
                    return st;
                }
            }
            if (headers_done_) {
                return {};
            }
            // Looked at before the transport result: an aborting callback makes curl report a
            // plain write error, which would hide the reason stored here.
            if (error_) {
                return fail(*error_);
            }
            if (!redirecting_) {
                return fail(transport_error());
            }
            // Follow: 301/302/303 turn the request into a plain GET without a body.
            if (head_.status == 301 || head_.status == 302 || head_.status == 303) {
                // HEAD stays HEAD. A POST answered with 302 is repeated as a GET without a body;
                // answered with 307 it goes out again as a POST with the same body.
                if (cur_.method != "GET" && cur_.method != "HEAD") {
                    cur_.method = "GET";
                }
                // start_hop decides from cur_.body whether to send one, and the two headers
                // removed next describe the body that is gone.
                cur_.body.clear();
                std::erase_if(cur_.headers, [](const auto& h) {
                    return iequals(h.first, "content-type") || iequals(h.first, "content-length");
                });
            }
            // Already resolved against the previous URL in headers_ended, so a relative Location
            // is complete by now.
            cur_.url = redirect_target_;
            ++redirects_;
            if (auto st = start_hop(); !st) {
                return st;
            }
        }
    }

    // Reads the rest of the body into body_ (whole-body mode).
    Status finish() {
        // A short answer may have ended during open; then nothing is pumped here and only the
        // result is judged.
        while (!hop_done_) {
            if (auto st = pump(); !st) {
                return st;
            }
        }
        // on_body ends the transfer by itself once max_body is full, and curl reports that as a
        // write error. The shortened body then counts as a success; a write error without
        // limit_hit_ does not.
        if (result_ == CURLE_OK || (limit_hit_ && result_ == CURLE_WRITE_ERROR)) {
            return {};
        }
        return fail(transport_error());
    }

    // Streamed mode: copies buffered bytes out, pumping the transfer while none are buffered.
    Result<std::size_t> read(char* buf, std::size_t len, const std::atomic<bool>& closed) {
        for (;;) {
            if (closed.load()) {
                return std::size_t{0};
            }
            // Buffered bytes go out before the end of the hop is looked at, so a reader gets what
            // arrived before a failure and sees the error on a later call.
            if (off_ < body_.size()) {
                const std::size_t n = std::min(len, body_.size() - off_);
                std::memcpy(buf, body_.data() + off_, n);
                off_ += n;
                if (off_ == body_.size()) {
                    body_.clear();
                    off_ = 0;
                } else if (off_ >= kStreamBuffer) {
                    // Data can arrive while some is still unread; drop what was read so the
                    // buffer never grows with the length of the stream.
                    body_.erase(0, off_);
                    off_ = 0;
                }
                // Waiting for the half mark avoids stopping and starting for each small read. With
                // 65536 bytes unread and reads of 8192, the fourth leaves 32768, which is not yet
                // below half; the fifth leaves 24576 and resumes.
                if (paused_ && body_.size() - off_ < kStreamBuffer / 2) {
                    // Cleared before the call, because curl may deliver the held block to on_body
                    // from inside curl_easy_pause, and on_body may set it again.
                    paused_ = false;
                    // The idle limit is not checked while paused. Without a new start here, the
                    // time the reader took would count as silence from the server.
                    last_activity_ = Clock::now();
                    curl_easy_pause(easy_, CURLPAUSE_CONT);
                }
                return n;
            }
            if (hop_done_) {
                if (result_ == CURLE_OK) {
                    return std::size_t{0};
                }
                return fail(transport_error());
            }
            if (auto st = pump(); !st) {
                return fail(st.error());
            }
        }
    }

    // curl_multi_wakeup may be called from another thread while one waits in curl_multi_poll. If
    // none is waiting, the next poll returns early, so a wake-up sent just before the wait is not
    // lost.
    void wake() {
        if (multi_ != nullptr) {
            curl_multi_wakeup(multi_);
        }
    }

    // Moves the headers and body out, so it comes last. final_url is the URL of the last hop, or
    // the caller's own when no redirect was followed.
    HttpResponse take_response() {
        HttpResponse r;
        r.status = head_.status;
        r.status_text = head_.status_text;
        r.headers = std::move(head_.headers);
        r.body = std::move(body_);
        r.final_url = cur_.url;
        return r;
    }

    int status() const { return head_.status; }
    const std::string& status_text() const { return head_.status_text; }
    const HeaderList& headers() const { return head_.headers; }
    const std::string& url() const { return cur_.url; }

  private:
    // Host names compare without regard to case; an IPv6 zone is part of the host.
    bool same_host(const Url& target) const {
        // Port and scheme do not count, so a host may redirect from http to https or to another
        // port of its own.
        return first_host_ && iequals(target.hostname(), *first_host_);
    }

    Error op_error(const std::string& reason) const {
        return Error(op_ + " " + quote(url_for_error(cur_.url)) + ": " + reason);
    }

    // Clears what belongs to one hop; redirects_, deadline_ and first_host_ belong to the whole
    // exchange and stay. When it fails half-way, the handle and header list made so far are left
    // to the next end_hop or the destructor.
    Status start_hop() {
        end_hop();
        head_ = AnswerHead{};
        body_.clear();
        off_ = 0;
        headers_done_ = hop_done_ = redirecting_ = limit_hit_ = paused_ = false;
        result_ = CURLE_OK;
        // transport_error prefers this text when it is not empty, so one left from an earlier hop
        // would be shown for the wrong failure.
        errbuf_[0] = 0;

        auto u = parse_url(cur_.url);
        if (!u) {
            return fail(u.error());
        }
        // Redirect targets pass through here as well, so a Location with another scheme ends in
        // this error.
        if (u->scheme != "http" && u->scheme != "https") {
            return fail(op_error("unsupported protocol scheme " + quote(u->scheme)));
        }
        if (u->host.empty()) {
            return fail(op_error("http: no Host in request URL"));
        }
        easy_ = curl_easy_init();
        if (easy_ == nullptr || multi_ == nullptr) {
            return fail(op_error("cannot start a transfer"));
        }
        const std::string target = u->str();
        // curl copies this string, so the local target may go away when this method returns.
        curl_easy_setopt(easy_, CURLOPT_URL, target.c_str());
        // Keeps curl from using signals for its time-outs, which would be unsafe in a process with
        // several threads.
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
        // Renderers sit on the local network: a proxy named in the environment must not catch
        // their requests.
        curl_easy_setopt(easy_, CURLOPT_PROXY, "");
        curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
        curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);

        const bool has_body = !cur_.body.empty() || cur_.method == "POST";
        if (cur_.method == "GET") {
            curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
        } else if (cur_.method == "HEAD") {
            // Tells curl not to wait for a body, although the answer's Content-Length may announce
            // one.
            curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
        } else {
            // CURLOPT_POST makes curl send a body, and the custom request then replaces just the
            // method word: a PUT with a body is sent as a POST named PUT. A method without a body
            // needs only the word.
            if (has_body) {
                curl_easy_setopt(easy_, CURLOPT_POST, 1L);
            }
            if (cur_.method != "POST") {
                curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, cur_.method.c_str());
            }
        }
        if (has_body) {
            // The length is given because the body may contain zero bytes, where curl would
            // otherwise stop counting. An empty POST announces a length of 0.
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(cur_.body.size()));
            // curl keeps this pointer and does not copy the data, so cur_.body must not change
            // until the transfer is over.
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, cur_.body.data());
        }

        // Names in exactly the given case, ordered by name; curl's own Accept and Expect lines
        // and its form content type never go out.
        // A line break in a name or value would let a caller's text forge further headers.
        for (const auto& [name, value] : cur_.headers) {
            if (name.empty() || name.find_first_of(" \t\r\n:") != std::string::npos) {
                return fail(op_error("net/http: invalid header field name " + quote(name)));
            }
            // A zero byte is refused too, since the line is handed to curl as a C string and would
            // be cut there.
            if (value.find_first_of("\r\n") != std::string::npos ||
                value.find('\0') != std::string::npos) {
                return fail(op_error("net/http: invalid header field value for " + quote(name)));
            }
        }
        // A sorted copy, so that cur_.headers keeps the caller's order. The stable sort leaves
        // repeated headers of one name in the order they were given.
        HeaderList sorted = cur_.headers;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        bool has_content_type = false;
        for (const auto& [name, value] : sorted) {
            has_content_type = has_content_type || iequals(name, "content-type");
            // curl takes "Name:" with nothing after it as an order to leave that header out;
            // "Name;" is its way to send one with an empty value.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            slist_ = curl_slist_append(slist_, line.c_str());
        }
        slist_ = curl_slist_append(slist_, "Accept:");
        slist_ = curl_slist_append(slist_, "Expect:");
        // Without this, curl would label a body as form data that the caller never called so.
        if (has_body && !has_content_type) {
            slist_ = curl_slist_append(slist_, "Content-Type:");
        }
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, slist_);

        if (opts_.connect_timeout) {
            // At least 1 ms, since curl reads 0 as its own default limit and not as no time at
            // all.
            curl_easy_setopt(
                easy_, CURLOPT_CONNECTTIMEOUT_MS,
                static_cast<long>(std::max<long long>(1, opts_.connect_timeout->count())));
        }
        // The idle limit of this hop starts here, so it also covers connecting and waiting for the
        // first header line.
        last_activity_ = Clock::now();
        if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
            return fail(op_error("cannot start a transfer"));
        }
        return {};
    }

    // The order matters: the handle leaves the multi handle, then is freed, and only then the
    // header list, which curl uses without copying. Cleared pointers make a second call harmless.
    void end_hop() {
        if (easy_ != nullptr) {
            curl_multi_remove_handle(multi_, easy_);
            curl_easy_cleanup(easy_);
            easy_ = nullptr;
        }
        if (slist_ != nullptr) {
            curl_slist_free_all(slist_);
            slist_ = nullptr;
        }
    }

    // One step of the transfer: checks the time limits, waits for network activity or a wake-up,
    // lets curl work and notes whether the hop ended. It returns after about a second even when
    // nothing happened, so callers loop and look at their own conditions, such as closed, between
    // steps.
    Status pump() {
        const auto now = Clock::now();
        long long wait_ms = 1000;
        if (deadline_) {
            if (now >= *deadline_) {
                // Marks the hop as ended, so a later read reports a time-out instead of pumping
                // the transfer again.
                hop_done_ = true;
                result_ = CURLE_OPERATION_TIMEDOUT;
                return fail(op_error(
                    headers_done_
                        ? "context deadline exceeded (Client.Timeout or context cancellation "
                          "while reading body)"
                        : "context deadline exceeded (Client.Timeout exceeded while awaiting "
                          "headers)"));
            }
            // The cast rounds down, so the extra 1 makes up for it: with 0.4 ms left the wait
            // would be 0 and the loop would spin until the deadline.
            wait_ms = std::min<long long>(
                wait_ms,
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - now).count() +
                    1);
        }
        // While paused, silence is the reader's doing and not the server's, so only the overall
        // deadline applies.
        if (opts_.idle_timeout && !paused_) {
            const auto idle_end = last_activity_ + *opts_.idle_timeout;
            if (now >= idle_end) {
                hop_done_ = true;
                result_ = CURLE_OPERATION_TIMEDOUT;
                return fail(op_error(headers_done_
                                         ? "read: i/o timeout"
                                         : "net/http: timeout awaiting response headers"));
            }
            wait_ms = std::min<long long>(
                wait_ms,
                std::chrono::duration_cast<std::chrono::milliseconds>(idle_end - now).count() + 1);
        }
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait_ms), nullptr);
        int running = 0;
        // on_header and on_body run inside this call, on the calling thread, so the flags they set
        // can be read without a lock once it returns.
        curl_multi_perform(multi_, &running);
        int queued = 0;
        while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
            if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
                hop_done_ = true;
                result_ = m->data.result;
            }
        }
        return {};
    }

    // Gives "remote", or "local->remote" when with_local is set, each as address and port. An IPv6
    // address goes in brackets, which keeps its colons apart from the one before the port.
    std::string peer(bool with_local) const {
        char* ip = nullptr;
        long port = 0;
        curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &ip);
        curl_easy_getinfo(easy_, CURLINFO_PRIMARY_PORT, &port);
        auto fmt = [](const char* addr, long p) {
            std::string a = addr != nullptr ? addr : "";
            if (a.find(':') != std::string::npos) {
                a = "[" + a + "]";
            }
            return a + ":" + std::to_string(p);
        };
        std::string remote = fmt(ip, port);
        if (ip == nullptr || *ip == 0) {
            // No address was reached: name the one the URL asked for.
            auto u = parse_url(cur_.url);
            if (u) {
                std::string p = u->port();
                // A URL without a port means the default of its scheme, so the message still names
                // a full address.
                if (p.empty()) {
                    p = u->scheme == "https" ? "443" : "80";
                }
                std::string h = u->hostname();
                remote = (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + p;
            }
        }
        if (!with_local) {
            return remote;
        }
        char* lip = nullptr;
        long lport = 0;
        curl_easy_getinfo(easy_, CURLINFO_LOCAL_IP, &lip);
        curl_easy_getinfo(easy_, CURLINFO_LOCAL_PORT, &lport);
        return fmt(lip, lport) + "->" + remote;
    }

    // Turns curl's result into the error text for users. It asks easy_ for details, so it must run
    // before end_hop frees the handle.
    Error transport_error() const {
        long os_errno = 0;
        curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
        switch (result_) {
            case CURLE_COULDNT_CONNECT:
                return op_error(
                    "dial tcp " + peer(false) + ": connect: " +
                    errno_reason(os_errno != 0 ? static_cast<int>(os_errno) : ECONNREFUSED));
            case CURLE_COULDNT_RESOLVE_HOST: {
                auto u = parse_url(cur_.url);
                return op_error("dial tcp: lookup " + (u ? u->hostname() : cur_.url) +
                                ": no such host");
            }
            case CURLE_OPERATION_TIMEDOUT:
                if (!headers_done_ && head_.status == 0) {
                    long connected = 0;
                    curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connected);
                    if (connected == 0) {
                        return op_error("dial tcp " + peer(false) + ": i/o timeout");
                    }
                }
                return op_error("i/o timeout");
            case CURLE_GOT_NOTHING:
                return op_error("EOF");
            case CURLE_PARTIAL_FILE:
                return op_error("unexpected EOF");
            case CURLE_RECV_ERROR:
            case CURLE_SEND_ERROR:
                // Without a system error there is no reason to name, and curl's own text at the
                // end is used.
                if (os_errno != 0) {
                    return op_error(
                        std::string(result_ == CURLE_RECV_ERROR ? "read tcp " : "write tcp ") +
                        peer(true) + ": " + (result_ == CURLE_RECV_ERROR ? "read: " : "write: ") +
                        errno_reason(static_cast<int>(os_errno)));
                }
                break;
            default:
                break;
        }
        // errbuf_ describes this particular failure; the fixed text for the result code is used
        // when curl left it empty.
        return op_error(errbuf_[0] != 0 ? std::string(errbuf_) : curl_easy_strerror(result_));
    }

    // Returns false to abort the transfer.
    bool headers_ended() {
        // A redirect without a Location, or with one that cannot be resolved, falls through and is
        // handed to the caller as the final answer.
        if (is_redirect(head_.status)) {
            const auto loc = header_value(head_.headers, "Location");
            auto base = parse_url(cur_.url);
            auto target = loc && base ? resolve(*base, *loc) : Result<Url>(fail(""));
            if (target) {
                const std::string t = target->str();
                // Comes before the hook, so the hook is not asked about a target that is refused
                // anyway.
                if (opts_.same_host_only && !same_host(*target)) {
                    error_ = op_error("redirect to another host refused: " + quote(t));
                    return false;
                }
                // When the hook says stop, the redirect answer itself becomes the final one, with
                // its status, headers and body. This is asked before the count, so it also works
                // when no redirects are left.
                if (opts_.stop_at_redirect && opts_.stop_at_redirect(t)) {
                    headers_done_ = true;
                    return true;
                }
                // redirects_ counts those already followed. With max_redirects 1, the first is
                // followed (0 is below 1) and the second refused; with 0 the first is refused.
                if (redirects_ >= opts_.max_redirects) {
                    error_ = Error(op_ + " " + quote(*loc) + ": stopped after " +
                                   std::to_string(opts_.max_redirects) + " redirects");
                    return false;
                }
                redirect_target_ = t;
                // Returning false here is no failure: it ends this hop without receiving the
                // redirect's body, and open starts the next one.
                redirecting_ = true;
                return false;
            }
        }
        headers_done_ = true;
        return true;
    }

    // curl calls this with one complete header line at a time. Any return value other than len
    // makes it abort the transfer.
    static size_t on_header(char* data, size_t size, size_t n, void* ud) {
        auto* self = static_cast<Exchange*>(ud);
        const size_t len = size * n;
        self->last_activity_ = Clock::now();
        if (read_head_line(self->head_, std::string_view(data, len)) == HeadLine::End &&
            (self->head_.status >= 200 || self->head_.status < 100)) {
            // (After an interim 1xx answer the real one follows.)
            return self->headers_ended() ? len : 0;
        }
        return len;
    }

    static size_t on_body(char* data, size_t size, size_t n, void* ud) {
        auto* self = static_cast<Exchange*>(ud);
        const size_t len = size * n;
        self->last_activity_ = Clock::now();
        if (self->streaming_) {
            // The block is refused as a whole: curl keeps it and delivers it again after the
            // pause, so appending part of it here would repeat those bytes.
            if (self->body_.size() - self->off_ >= kStreamBuffer) {
                self->paused_ = true;
                return CURL_WRITEFUNC_PAUSE;
            }
            self->body_.append(data, len);
            return len;
        }
        // The inner min keeps the subtraction from wrapping below zero. With max_body 10 and 8
        // bytes held, room is 2; a block of 5 adds 2 bytes and ends the transfer, while a block of
        // 2 fits exactly and does not.
        const std::size_t room =
            self->opts_.max_body - std::min(self->opts_.max_body, self->body_.size());
        if (len > room) {
            // What a caller will read is bounded; the rest is not even received.
            self->body_.append(data, room);
            self->limit_hit_ = true;
            return 0;
        }
        self->body_.append(data, len);
        return len;
    }

    // The exchange's own copy, whose URL, method, body and headers change as redirects are
    // followed.
    HttpRequest cur_;
    HttpOptions opts_;
    bool streaming_;
    std::string op_;
    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    curl_slist* slist_ = nullptr;
    char errbuf_[CURL_ERROR_SIZE] = {};
    std::optional<Clock::time_point> deadline_;
    Clock::time_point last_activity_ = Clock::now();
    int redirects_ = 0;

    AnswerHead head_;
    std::string body_;
    // Start of the unread part of body_: bytes before it were handed out by read. It never exceeds
    // body_.size().
    std::size_t off_ = 0;
    bool headers_done_ = false;
    bool hop_done_ = false;
    bool redirecting_ = false;
    bool limit_hit_ = false;
    bool paused_ = false;
    // Has a meaning only once hop_done_ is set.
    CURLcode result_ = CURLE_OK;
    std::optional<Error> error_;
    std::string redirect_target_;
    std::optional<std::string> first_host_;  // the host of the request as the caller made it
};

// Lets one thread close the stream while another is blocked in read. mu_ is held for a whole read,
// so close cannot take it until the reader leaves; wake_mu_ is held briefly and keeps x_ from
// being destroyed while close wakes it.
class CurlBodyStream final : public HttpBodyStream {
  public:
    explicit CurlBodyStream(std::unique_ptr<Exchange> x) : x_(std::move(x)) {}
    ~CurlBodyStream() override { close(); }

    Result<std::size_t> read(char* buf, std::size_t len) override {
        std::lock_guard lock(mu_);
        if (closed_.load() || !x_) {
            return std::size_t{0};
        }
        return x_->read(buf, len, closed_);
    }

    // Wakes a reader blocked in the transfer, then ends the transfer under the reader's lock,
    // which the woken reader gives up at once.
    void close() override {
        // Only the first call does the work. The destructor closes too, so an explicit close
        // before it is fine.
        if (closed_.exchange(true)) {
            return;
        }
        {
            // Taking mu_ here instead would wait for the very reader that is to be woken. closed_
            // is already set, so the woken reader finds it and returns 0. This lock is released
            // before mu_ is taken, so the two are not taken in opposite orders.
            std::lock_guard wl(wake_mu_);
            if (x_) {
                x_->wake();
            }
        }
        std::lock_guard lock(mu_);
        std::lock_guard wl(wake_mu_);
        x_.reset();
    }

    int status() const override { return status_; }
    const std::string& status_text() const override { return status_text_; }
    const HeaderList& headers() const override { return headers_; }
    const std::string& final_url() const override { return final_url_; }

    // Copies the head of the answer, so the accessors need no lock and still work after close has
    // dropped x_. Must run before the stream is handed out.
    void snapshot() {
        status_ = x_->status();
        status_text_ = x_->status_text();
        headers_ = x_->headers();
        final_url_ = x_->url();
    }

  private:
    std::mutex mu_;
    std::mutex wake_mu_;
    std::atomic<bool> closed_{false};
    std::unique_ptr<Exchange> x_;
    int status_ = 0;
    std::string status_text_;
    HeaderList headers_;
    std::string final_url_;
};

}  // namespace

// Adds one line to head and tells what kind it was. A status line starts head afresh, so the
// headers of an interim answer do not mix with those of the real one.
HeadLine read_head_line(AnswerHead& head, std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {
        head = AnswerHead{};
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            head.status_text = std::string(trim_header_text(line.substr(sp + 1)));
            // For "HTTP/1.1 404 Not Found" status_text is "404 Not Found", code included, and atoi
            // stops at the space and gives 404.
            head.status = std::atoi(head.status_text.c_str());
        }
        return HeadLine::Status;
    }
    if (line.empty()) {
        return HeadLine::End;
    }
    // A line that starts with a blank continues the header before it: "X-A: one" followed by "
    // two" gives the value "one two".
    if ((line[0] == ' ' || line[0] == '\t') && !head.headers.empty()) {
        head.headers.back().second += " ";
        head.headers.back().second += trim_header_text(line);
        return HeadLine::Header;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return HeadLine::Other;
    }
    head.headers.emplace_back(std::string(line.substr(0, colon)),
                              std::string(trim_header_text(line.substr(colon + 1))));
    return HeadLine::Header;
}

std::optional<std::string> header_value(const HeaderList& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        // The first match wins when a header is repeated. A header that is present but empty gives
        // "", which differs from no value at all.
        if (iequals(k, name)) {
            return v;
        }
    }
    return std::nullopt;
}

std::string http_op_name(std::string_view method) {
    if (method.empty()) {
        return "Get";
    }
    std::string op(method);
    for (std::size_t i = 1; i < op.size(); ++i) {
        // The cast matters because tolower is undefined for negative values, which a plain char
        // may hold. "SUBSCRIBE" becomes "Subscribe".
        op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
    }
    return op;
}

// Any final status, 404 included, is a successful result here; errors are for requests that got no
// complete answer. A body cut at max_body also counts as success.
Result<HttpResponse> http_do(const HttpRequest& req, const HttpOptions& opts) {
    Exchange x(req, opts, false);
    if (auto st = x.open(); !st) {
        return fail(st.error());
    }
    if (auto st = x.finish(); !st) {
        return fail(st.error());
    }
    return x.take_response();
}

// Returns as soon as the final headers are in. The body is then fetched by the caller's reads, so
// the overall time limit keeps running between them.
Result<std::unique_ptr<HttpBodyStream>> http_open(const HttpRequest& req, const HttpOptions& opts) {
    auto x = std::make_unique<Exchange>(req, opts, true);
    if (auto st = x->open(); !st) {
        return fail(st.error());
    }
    auto s = std::make_unique<CurlBodyStream>(std::move(x));
    s->snapshot();
    return std::unique_ptr<HttpBodyStream>(std::move(s));
}

}  // namespace velza
