// The ffmpeg transcoder: one process per transcoded request, its output read from a pipe as it
// is written, a stream input fed to its standard input by a thread of its own.

#include "utils/transcoding.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "base/signals.h"
#include "base/text.h"

namespace velza::utils {

class TranscoderProcess {
  public:
    explicit TranscoderProcess(std::unique_ptr<ChildProcess> child) : child_(std::move(child)) {}

    void kill() { (void)child_->kill(); }

    // Waits for the end and gives the outcome in the usual words.
    Status wait() {
        siginfo_t info{};
        int rc;
        do {
            rc = ::waitid(P_PID, static_cast<id_t>(child_->pid()), &info, WEXITED | WNOWAIT);
        } while (rc != 0 && errno == EINTR);
        const int status = child_->wait();
        if (rc == 0 && (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)) {
            std::string name = ::strsignal(info.si_status);
            if (!name.empty()) {
                name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
            }
            return fail("signal: " + name);
        }
        if (status != 0) {
            return fail("exit status " + std::to_string(status));
        }
        return {};
    }

    [[nodiscard]] pid_t pid() const { return child_->pid(); }

  private:
    std::unique_ptr<ChildProcess> child_;
};

bool is_mpeg_ts_type(std::string_view media_type) {
    for (std::string_view ts : {"video/mpeg", "video/vnd.dlna.mpeg-tts", "video/mp2t"}) {
        if (iequals(media_type, ts)) {
            return true;
        }
    }
    return false;
}

TranscodeFormat transcode_format_of(std::string_view media_type) {
    return is_mpeg_ts_type(media_type) ? TranscodeFormat::MpegTs : TranscodeFormat::Flv;
}

std::vector<std::string> transcode_args(const std::string& input, std::chrono::seconds start,
                                        TranscodeFormat format) {
    std::vector<std::string> args;
    if (format == TranscodeFormat::MpegTs) {
        args = {"-re", "-i", input, "-vcodec",        "h264", "-acodec", "aac",
                "-ac", "2",  "-vf", "format=yuv420p", "-f",   "mpegts",  "pipe:1"};
    } else {
        args = {"-re",        "-i",  input, "-vcodec", "h264",           "-acodec",
                "aac",        "-ac", "2",   "-vf",     "format=yuv420p", "-movflags",
                "+faststart", "-f",  "flv", "pipe:1"};
    }
    if (start > std::chrono::seconds::zero()) {
        args.insert(args.begin() + 1, {"-ss", std::to_string(start.count())});
    }
    return args;
}

void Transcoder::kill() {
    std::lock_guard lk(mu_);
    if (proc_) {
        proc_->kill();
    }
}

void Transcoder::shutdown() {
    std::lock_guard lk(mu_);
    shut_ = true;
    if (proc_) {
        proc_->kill();
    }
}

std::vector<std::string> Transcoder::last_args() const {
    std::lock_guard lk(mu_);
    return args_;
}

void Transcoder::set_burn_in(BurnIn burn) {
    std::lock_guard lk(mu_);
    burn_in_ = std::move(burn);
}

pid_t Transcoder::last_pid() const {
    std::lock_guard lk(mu_);
    return proc_ ? proc_->pid() : 0;
}

namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = -1;
    }
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

// Copies the stream into ffmpeg's standard input until the stream ends or ffmpeg stops reading.
void feed(std::shared_ptr<ByteStream> src, int fd) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
        auto n = src->read(buf.data(), buf.size());
        if (!n || *n == 0) {
            break;
        }
        std::size_t off = 0;
        while (off < *n) {
            const ssize_t w = ::write(fd, buf.data() + off, *n - off);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                ::close(fd);
                return;
            }
            off += static_cast<std::size_t>(w);
        }
    }
    ::close(fd);
}

}  // namespace

Result<std::unique_ptr<TranscodeRun>> start_transcode(const TranscodeInput& input,
                                                      Transcoder& transcoder) {
    std::string input_arg;
    std::shared_ptr<ByteStream> stream;
    if (auto* path = std::get_if<std::string>(&input.value)) {
        input_arg = *path;
    } else if (auto* s = std::get_if<std::shared_ptr<ByteStream>>(&input.value); s && *s) {
        input_arg = "pipe:0";
        stream = *s;
    } else {
        return fail("invalid ffmpeg input");
    }
    // Our end of the pipes must not break the process when ffmpeg goes away first.
    ignore_sigpipe();

    std::lock_guard lk(transcoder.mu_);
    if (transcoder.shut_) {
        return fail("transcoder stopped");
    }
    if (transcoder.proc_) {
        // No wait for it: its own request reaps it.
        transcoder.proc_->kill();
    }
    auto args = transcode_args(input_arg, input.start, input.format);
    if (transcoder.burn_in_) {
        add_burn_in(args, *transcoder.burn_in_, input.start);
    }
    transcoder.args_ = args;
    transcoder.proc_.reset();
    auto program = find_executable("ffmpeg");
    if (!program) {
        return fail(program.error());
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return fail("pipe: " + errno_reason(errno));
    }
    Fd out_r(out[0]);
    Fd out_w(out[1]);
    Fd in_r;
    Fd in_w;
    if (stream) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) {
            return fail("pipe: " + errno_reason(errno));
        }
        in_r.fd = in[0];
        in_w.fd = in[1];
    } else {
        // A path input reads nothing from us: never the terminal's keys.
        in_r.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back("ffmpeg");
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = ChildProcess::spawn(
        *program, argv, in_r.fd >= 0 ? std::optional<int>(in_r.fd) : std::nullopt, out_w.fd);
    if (!child) {
        return fail(child.error());
    }
    out_w.reset();
    in_r.reset();
    auto proc = std::make_shared<TranscoderProcess>(std::move(*child));
    transcoder.proc_ = proc;
    if (stream) {
        std::thread(feed, std::move(stream), in_w.release()).detach();
    }
    return std::unique_ptr<TranscodeRun>(new TranscodeRun(proc, fd_stream(out_r.release())));
}

TranscodeRun::~TranscodeRun() {
    (void)finish();
}

Result<std::size_t> TranscodeRun::read(char* buf, std::size_t len) {
    auto n = out_->read(buf, len);
    if (n && *n == 0 && len > 0) {
        eof_ = true;
    }
    return n;
}

void TranscodeRun::close() {
    out_->close();
}

Status TranscodeRun::finish() {
    if (finished_) {
        return outcome_;
    }
    finished_ = true;
    if (!eof_) {
        // Nobody reads the rest: the process has nothing more to do.
        proc_->kill();
    }
    outcome_ = proc_->wait();
    return outcome_;
}

Status serve_transcoded_stream(const TranscodeWriter& out, const TranscodeInput& input,
                               Transcoder& transcoder) {
    auto run = start_transcode(input, transcoder);
    if (!run) {
        return fail(run.error());
    }
    std::vector<char> buf(64 * 1024);
    for (;;) {
        auto n = (*run)->read(buf.data(), buf.size());
        if (!n || *n == 0) {
            break;
        }
        if (!out(buf.data(), *n)) {
            break;
        }
    }
    return (*run)->finish();
}

}  // namespace velza::utils
