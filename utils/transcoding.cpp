// The ffmpeg transcoder: one process per transcoded request, its output read from a pipe as it
// is written and paced by the media clock of its container, a stream input fed to its standard
// input by a thread of its own, its complaints kept from its standard error.

#include "utils/transcoding.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/signals.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "utils/media_probe.h"
#include "utils/program_run.h"

namespace velza::utils {

namespace {

// The end of what ffmpeg said on standard error, read by a thread of its own so that a chatty
// ffmpeg never blocks on a full pipe.
class ErrorTail {
  public:
    void add(const char* p, std::size_t n) {
        std::lock_guard lk(mu_);
        text_.append(p, n);
        if (text_.size() > 4096) {
            text_.erase(0, text_.size() - 4096);
        }
    }
    // What it said, once its standard error is closed (it has ended), or after a moment.
    std::string text() const {
        std::unique_lock lk(mu_);
        done_cv_.wait_for(lk, std::chrono::seconds(1), [&] { return done_; });
        return text_;
    }
    void close() {
        std::lock_guard lk(mu_);
        done_ = true;
        done_cv_.notify_all();
    }

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable done_cv_;
    std::string text_;   // guarded by mu_
    bool done_ = false;  // guarded by mu_: the pipe reached its end
};

void drain(std::shared_ptr<ErrorTail> tail, int fd) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        tail->add(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    tail->close();
}

}  // namespace

class TranscoderProcess {
  public:
    TranscoderProcess(std::unique_ptr<ChildProcess> child, std::shared_ptr<ErrorTail> tail)
        : child_(std::move(child)), tail_(std::move(tail)) {}

    // `on_purpose`: we end it (a newer request, the stop, a receiver gone), which is no failure.
    void kill(bool on_purpose = true) {
        if (on_purpose) {
            ended_on_purpose_ = true;
        }
        (void)child_->kill();
    }
    [[nodiscard]] bool ended_on_purpose() const { return ended_on_purpose_; }
    [[nodiscard]] std::string complaint() const { return last_line(tail_->text()); }

    // Waits for the end and gives the outcome in the usual words.
    Status wait() {
        siginfo_t info{};
        int rc;
        do {
            // WNOWAIT looks at how the child ended but leaves it unreaped, so child_->wait() below
            // can still collect it. The look comes first because siginfo tells a death by signal
            // from an ordinary exit.
            rc = ::waitid(P_PID, static_cast<id_t>(child_->pid()), &info, WEXITED | WNOWAIT);
        } while (rc != 0 && errno == EINTR);
        const int status = child_->wait();
        if (rc == 0 && (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)) {
            // For these two codes si_status holds the signal number: SIGKILL reads "Killed" and
            // becomes "signal: killed".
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
    std::shared_ptr<ErrorTail> tail_;
    std::atomic<bool> ended_on_purpose_{false};
};

// The record's state, shared with the runs it started so that a run may outlive the record.
class TranscoderCore {
  public:
    mutable std::mutex mu;
    std::vector<std::string> args;                  // guarded by mu
    std::shared_ptr<TranscoderProcess> proc;        // guarded by mu
    bool shut = false;                              // guarded by mu
    std::optional<TranscodeSettings> settings;      // guarded by mu
    std::string media_name;                         // guarded by mu
    TranscodeReports reports;                       // guarded by mu
    std::chrono::seconds start{0};                  // guarded by mu
    double media_start = 0;                         // guarded by mu
    std::chrono::microseconds first_bytes{0};       // guarded by mu
    bool hardware_failed = false;                   // guarded by mu: software from now on
    std::optional<BurnIn> burn_in;                  // guarded by mu
    std::chrono::steady_clock::time_point started;  // guarded by mu

    void report(bool failure, const std::string& text) {
        std::function<void(const std::string&)> to;
        {
            std::lock_guard lk(mu);
            to = failure ? reports.failed : reports.note;
        }
        if (to) {
            to(text);
        }
    }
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

TranscodeSettings default_settings(TranscodeFormat format) {
    TranscodeSettings s;
    s.format = format;
    switch (format) {
        case TranscodeFormat::Flv:
        case TranscodeFormat::MpegTs:
            break;
        case TranscodeFormat::Mp3:
            s.video = VideoWay::Drop;
            s.audio = AudioWay::Mp3;
            break;
        case TranscodeFormat::Adts:
            s.video = VideoWay::Drop;
            s.audio = AudioWay::Aac;
            break;
        case TranscodeFormat::L16:
            s.video = VideoWay::Drop;
            s.audio = AudioWay::L16;
            break;
    }
    return s;
}

namespace {

// "65" for whole seconds, "28.960" otherwise.
std::string seconds_text(double t) {
    if (t == std::floor(t)) {
        return std::to_string(static_cast<long long>(t));
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", t);
    return buf;
}

}  // namespace

std::vector<std::string> transcode_args(const std::string& input, double start,
                                        const TranscodeSettings& settings) {
    const bool hardware = settings.video == VideoWay::Encode && !settings.hardware_device.empty();
    std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "error"};
    if (hardware) {
        args.insert(args.end(), {"-vaapi_device", settings.hardware_device});
    }
    if (start > 0) {
        args.insert(args.end(), {"-ss", seconds_text(start)});
    }
    args.insert(args.end(), {"-i", input});
    // The first video and audio stream, where there is one: subtitles and data streams are not
    // what a renderer plays from this stream.
    if (settings.video != VideoWay::Drop) {
        args.insert(args.end(), {"-map", "0:v:0?"});
    }
    if (settings.audio != AudioWay::Drop) {
        args.insert(args.end(), {"-map", "0:a:0?"});
    }
    args.insert(args.end(), {"-sn", "-dn"});
    switch (settings.video) {
        case VideoWay::Copy:
            args.insert(args.end(), {"-c:v", "copy"});
            break;
        case VideoWay::Encode:
            if (hardware) {
                const long gop = std::max(
                    1L, std::lround(2 * (settings.frame_rate > 0 ? settings.frame_rate : 25.0)));
                args.insert(args.end(), {"-vf", "format=nv12,hwupload", "-c:v", "h264_vaapi", "-g",
                                         std::to_string(gop)});
            } else {
                // Real time first: the fastest presets that still compress well, no frames held
                // back for B-frames or look-ahead (which delay the first picture), and a key
                // frame every 2 seconds, where a renderer can start and a seek can land.
                args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-tune",
                                         "zerolatency", "-vf", "format=yuv420p",
                                         "-force_key_frames", "expr:gte(t,n_forced*2)"});
            }
            break;
        case VideoWay::Drop:
            args.push_back("-vn");
            break;
    }
    const std::string channels =
        std::to_string(settings.audio_channels > 0 ? settings.audio_channels : 2);
    switch (settings.audio) {
        case AudioWay::Copy:
            args.insert(args.end(), {"-c:a", "copy"});
            break;
        case AudioWay::Aac:
            args.insert(args.end(), {"-c:a", "aac", "-ac", channels, "-b:a", "192k"});
            break;
        case AudioWay::Ac3:
            args.insert(args.end(), {"-c:a", "ac3", "-ac", channels, "-b:a",
                                     settings.audio_channels > 2 ? "448k" : "192k"});
            break;
        case AudioWay::Mp3:
            args.insert(args.end(), {"-c:a", "libmp3lame", "-ac", "2", "-b:a", "320k"});
            break;
        case AudioWay::L16:
            args.insert(args.end(), {"-c:a", "pcm_s16be", "-ar",
                                     std::to_string(settings.sample_rate), "-ac", "2"});
            break;
        case AudioWay::Drop:
            args.push_back("-an");
            break;
    }
    // Each packet leaves as soon as it is muxed, not once ffmpeg's 32 KiB output buffer is full:
    // the renderer gets its first bytes with the first frame.
    args.insert(args.end(), {"-flush_packets", "1"});
    switch (settings.format) {
        case TranscodeFormat::Flv:
            args.insert(args.end(), {"-f", "flv"});
            break;
        case TranscodeFormat::MpegTs:
            // ffmpeg's muxer starts the clock at 1.4 s by default, which renderers count in the
            // position they report: 0.2 s leaves a decoder its margin and the position right.
            args.insert(args.end(), {"-muxdelay", "0.2", "-muxpreload", "0", "-f", "mpegts"});
            break;
        case TranscodeFormat::Mp3:
            args.insert(args.end(), {"-f", "mp3"});
            break;
        case TranscodeFormat::Adts:
            args.insert(args.end(), {"-f", "adts"});
            break;
        case TranscodeFormat::L16:
            args.insert(args.end(), {"-f", "s16be"});
            break;
    }
    args.push_back("pipe:1");
    return args;
}

std::vector<std::string> transcode_args(const std::string& input, std::chrono::seconds start,
                                        TranscodeFormat format) {
    return transcode_args(input, static_cast<double>(std::max<long long>(0, start.count())),
                          default_settings(format));
}

// ---- the media clock and the pace ----

std::optional<double> MediaClock::feed(const char* data, std::size_t len) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    if (format_ == TranscodeFormat::MpegTs) {
        feed_ts(p, len);
    } else if (format_ == TranscodeFormat::Flv) {
        feed_flv(p, len);
    }
    return latest_;
}

void MediaClock::feed_ts(const unsigned char* p, std::size_t n) {
    constexpr std::size_t kPacket = 188;
    auto packet = [&](const unsigned char* q) {
        // An adaptation field with the PCR flag: its 33-bit base counts 90 kHz ticks.
        const int control = (q[3] >> 4) & 0x3;
        if ((control & 0x2) == 0 || q[4] < 7 || (q[5] & 0x10) == 0) {
            return;
        }
        const std::uint64_t base = (std::uint64_t{q[6]} << 25) | (std::uint64_t{q[7]} << 17) |
                                   (std::uint64_t{q[8]} << 9) | (std::uint64_t{q[9]} << 1) |
                                   (std::uint64_t{q[10]} >> 7);
        latest_ = static_cast<double>(base) / 90000.0;
    };
    std::size_t i = 0;
    if (!carry_.empty()) {
        const std::size_t take = std::min(n, kPacket - carry_.size());
        carry_.append(reinterpret_cast<const char*>(p), take);
        i = take;
        if (carry_.size() < kPacket) {
            return;
        }
        if (static_cast<unsigned char>(carry_[0]) == 0x47) {
            packet(reinterpret_cast<const unsigned char*>(carry_.data()));
        }
        carry_.clear();
    }
    while (i < n) {
        if (p[i] != 0x47) {
            ++i;  // out of step: find the next sync byte
            continue;
        }
        if (n - i < kPacket) {
            carry_.assign(reinterpret_cast<const char*>(p + i), n - i);
            return;
        }
        packet(p + i);
        i += kPacket;
    }
}

void MediaClock::feed_flv(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        if (skip_ > 0) {
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(skip_, n - i));
            skip_ -= take;
            i += take;
            continue;
        }
        // The file header with the first back-pointer, then the 11 bytes before each tag.
        const std::size_t need = header_done_ ? 11 : 13;
        const std::size_t take = std::min(n - i, need - carry_.size());
        carry_.append(reinterpret_cast<const char*>(p + i), take);
        i += take;
        if (carry_.size() < need) {
            return;
        }
        const auto* h = reinterpret_cast<const unsigned char*>(carry_.data());
        if (!header_done_) {
            header_done_ = true;
            const std::uint32_t offset = (std::uint32_t{h[5]} << 24) | (std::uint32_t{h[6]} << 16) |
                                         (std::uint32_t{h[7]} << 8) | h[8];
            skip_ = offset > 9 ? offset - 9 : 0;
        } else {
            const std::uint32_t size =
                (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
            const std::uint32_t ms = (std::uint32_t{h[7]} << 24) | (std::uint32_t{h[4]} << 16) |
                                     (std::uint32_t{h[5]} << 8) | h[6];
            latest_ = ms / 1000.0;
            skip_ = std::uint64_t{size} + 4;
        }
        carry_.clear();
    }
}

OutputPace::Clock::duration OutputPace::wait_for(double media, Clock::time_point now) {
    if (!first_media_) {
        first_media_ = media;
        first_at_ = now;
        return Clock::duration::zero();
    }
    const double ahead = (media - *first_media_) - kPaceLead -
                         std::chrono::duration<double>(now - first_at_).count();
    if (ahead <= 0) {
        return Clock::duration::zero();
    }
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ahead));
}

// ---- the record ----

Transcoder::Transcoder() : core_(std::make_shared<TranscoderCore>()) {}

Transcoder::~Transcoder() = default;

void Transcoder::configure(const TranscodeSettings& settings, std::string media_name,
                           TranscodeReports reports) {
    std::lock_guard lk(core_->mu);
    core_->settings = settings;
    core_->media_name = std::move(media_name);
    core_->reports = std::move(reports);
}

void Transcoder::set_burn_in(BurnIn burn) {
    std::lock_guard lk(core_->mu);
    core_->burn_in = std::move(burn);
}

bool Transcoder::configured() const {
    std::lock_guard lk(core_->mu);
    return core_->settings.has_value();
}

void Transcoder::kill() {
    std::lock_guard lk(core_->mu);
    if (core_->proc) {
        core_->proc->kill();
    }
}

void Transcoder::shutdown() {
    std::lock_guard lk(core_->mu);
    core_->shut = true;
    if (core_->proc) {
        core_->proc->kill();
    }
}

std::vector<std::string> Transcoder::last_args() const {
    std::lock_guard lk(core_->mu);
    return core_->args;
}

pid_t Transcoder::last_pid() const {
    std::lock_guard lk(core_->mu);
    return core_->proc ? core_->proc->pid() : 0;
}

std::chrono::seconds Transcoder::last_start() const {
    std::lock_guard lk(core_->mu);
    return core_->start;
}

double Transcoder::last_media_start() const {
    std::lock_guard lk(core_->mu);
    return core_->media_start;
}

std::chrono::microseconds Transcoder::last_first_bytes() const {
    std::lock_guard lk(core_->mu);
    return core_->first_bytes;
}

// ---- a run ----

namespace {

// Copies the stream into ffmpeg's standard input until the stream ends or ffmpeg stops reading.
void feed(std::shared_ptr<ByteStream> src, int fd) {
    // Owns fd and closes it on both ways out; that close is how ffmpeg learns that its input has
    // ended.
    std::vector<char> buf(64 * 1024);
    for (;;) {
        auto n = src->read(buf.data(), buf.size());
        // A read error ends the input just as the end of the stream does.
        if (!n || *n == 0) {
            break;
        }
        // A pipe may take only part of a block: if 4096 of 65536 bytes go in, the next write
        // starts at offset 4096.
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

struct TranscodeRun::Started {
    std::shared_ptr<TranscoderCore> core;
    std::shared_ptr<TranscoderProcess> proc;
    std::unique_ptr<ByteStream> out;
    TranscodeSettings settings;
    std::string input_arg;  // a path or URL may be started again; "pipe:0" may not
    double media_start = 0;
    std::chrono::steady_clock::time_point started;
    MediaClock clock{TranscodeFormat::Mp3};
    OutputPace pace;
};

namespace {

// Starts one process under the record's lock (held by the caller).
Result<std::unique_ptr<TranscodeRun::Started>> launch_locked(
    const std::shared_ptr<TranscoderCore>& core, const std::string& input_arg,
    std::shared_ptr<ByteStream> stream, const TranscodeSettings& settings, double media_start) {
    if (core->proc) {
        // No wait for it: its own request reaps it.
        core->proc->kill();
    }
    auto args = transcode_args(input_arg, media_start, settings);
    if (const auto& burn = core->burn_in; burn && settings.video == VideoWay::Encode) {
        if (burn->picture_stream >= 0) {
            // The overlay's graph names the streams it takes and gives: no maps of ours.
            for (auto it = args.begin(); it != args.end();) {
                if (*it == "-map" && it + 1 != args.end()) {
                    it = args.erase(it, it + 2);
                } else {
                    ++it;
                }
            }
        }
        add_burn_in(args, *burn,
                    std::chrono::seconds(static_cast<long long>(std::floor(media_start))));
    }
    core->args = args;
    core->proc.reset();
    core->first_bytes = std::chrono::microseconds::zero();
    core->media_start = media_start;
    auto program = find_executable("ffmpeg");
    if (!program) {
        return fail(program.error());
    }
    auto pipes = open_output_pipes();
    if (!pipes) {
        return fail(pipes.error());
    }
    UniqueFd out_r = std::move(pipes->out.read);
    UniqueFd out_w = std::move(pipes->out.write);
    UniqueFd err_r = std::move(pipes->err.read);
    UniqueFd err_w = std::move(pipes->err.write);
    UniqueFd in_r;
    UniqueFd in_w;
    if (stream) {
        auto in = open_pipe();
        if (!in) {
            return fail(in.error());
        }
        in_r = std::move(in->read);
        in_w = std::move(in->write);
    } else {
        // A path input reads nothing from us: never the terminal's keys.
        in_r.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back("ffmpeg");
    argv.insert(argv.end(), args.begin(), args.end());
    auto child =
        ChildProcess::spawn(*program, argv, in_r ? std::optional<int>(in_r.get()) : std::nullopt,
                            out_w.get(), false, err_w.get());
    if (!child) {
        return fail(child.error());
    }
    out_w.reset();
    in_r.reset();
    err_w.reset();
    auto tail = std::make_shared<ErrorTail>();
    auto proc = std::make_shared<TranscoderProcess>(std::move(*child), tail);
    core->proc = proc;
    core->started = std::chrono::steady_clock::now();
    std::thread(drain, tail, err_r.release()).detach();
    if (stream) {
        std::thread(feed, std::move(stream), in_w.release()).detach();
    }
    auto started = std::make_unique<TranscodeRun::Started>();
    started->core = core;
    started->proc = std::move(proc);
    started->out = fd_stream(out_r.release());
    started->settings = settings;
    started->input_arg = input_arg;
    started->media_start = media_start;
    started->started = core->started;
    started->clock = MediaClock(settings.format);
    return started;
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
    const auto& core = transcoder.core_;
    TranscodeSettings settings;
    {
        std::lock_guard lk(core->mu);
        settings = core->settings.value_or(default_settings(input.format));
        if (core->hardware_failed) {
            settings.hardware_device.clear();
        }
        // Subtitles are drawn into frames: a copied video has none to draw into.
        if (core->burn_in && settings.video == VideoWay::Copy) {
            settings.video = VideoWay::Encode;
        }
    }
    const double asked = static_cast<double>(std::max<long long>(0, input.start.count()));
    double media_start = asked;
    if (asked > 0 && settings.video == VideoWay::Copy && !stream) {
        // A copied video starts on a key frame: there, so that the position is known exactly.
        // Asked before the lock, as ffprobe takes a moment.
        media_start = key_frame_before(input_arg, asked).value_or(asked);
    }
    std::lock_guard lk(core->mu);
    if (core->shut) {
        return fail("transcoder stopped");
    }
    core->start = std::chrono::seconds(static_cast<long long>(asked));
    auto started = launch_locked(core, input_arg, std::move(stream), settings, media_start);
    if (!started) {
        return fail(started.error());
    }
    return std::unique_ptr<TranscodeRun>(new TranscodeRun(std::move(*started)));
}

TranscodeRun::TranscodeRun(std::unique_ptr<Started> started) : s_(std::move(started)) {}

// A run dropped without finish() still has its process killed if needed and reaped.
TranscodeRun::~TranscodeRun() {
    (void)finish();
}

bool TranscodeRun::fall_back_to_software() {
    if (s_->settings.hardware_device.empty() || s_->settings.video != VideoWay::Encode ||
        s_->input_arg == "pipe:0") {
        return false;
    }
    const Status ended = s_->proc->wait();
    if (ended || s_->proc->ended_on_purpose()) {
        return false;
    }
    const std::string why = s_->proc->complaint();
    const std::string device = s_->settings.hardware_device;
    TranscodeSettings software = s_->settings;
    software.hardware_device.clear();
    std::unique_ptr<Started> again;
    {
        std::lock_guard lk(s_->core->mu);
        s_->core->hardware_failed = true;
        if (s_->core->shut || s_->core->proc != s_->proc) {
            return false;  // replaced or stopped meanwhile: nothing to take over
        }
        auto started = launch_locked(s_->core, s_->input_arg, nullptr, software, s_->media_start);
        if (!started) {
            return false;
        }
        again = std::move(*started);
    }
    s_->core->report(false, "hardware encoder h264_vaapi on " + device + " failed (" +
                                (why.empty() ? ended.error().message() : why) +
                                "); encoding in software");
    s_ = std::move(again);
    return true;
}

Result<std::size_t> TranscodeRun::read(char* buf, std::size_t len) {
    for (;;) {
        auto n = s_->out->read(buf, len);
        if (!n) {
            return n;
        }
        if (*n == 0) {
            if (len > 0 && delivered_ == 0 && fall_back_to_software()) {
                continue;
            }
            if (len > 0) {
                eof_ = true;
            }
            return n;
        }
        const auto now = std::chrono::steady_clock::now();
        if (delivered_ == 0) {
            std::lock_guard lk(s_->core->mu);
            if (s_->core->proc == s_->proc) {
                s_->core->first_bytes =
                    std::chrono::duration_cast<std::chrono::microseconds>(now - s_->started);
            }
        }
        delivered_ += *n;
        if (s_->settings.paced) {
            if (auto media = s_->clock.feed(buf, *n)) {
                if (const auto wait = s_->pace.wait_for(*media, now);
                    wait > std::chrono::steady_clock::duration::zero()) {
                    std::unique_lock lk(mu_);
                    cv_.wait_for(lk, wait, [&] { return closed_; });
                }
            }
        }
        return n;
    }
}

void TranscodeRun::close() {
    {
        std::lock_guard lk(mu_);
        closed_ = true;
        cv_.notify_all();
    }
    s_->out->close();
}

Status TranscodeRun::finish() {
    if (finished_) {
        return outcome_;
    }
    finished_ = true;
    bool closed;
    {
        std::lock_guard lk(mu_);
        closed = closed_;
    }
    if (!eof_ || closed) {
        // Nobody reads the rest: the process has nothing more to do.
        s_->proc->kill();
    }
    outcome_ = s_->proc->wait();
    if (!outcome_ && !s_->proc->ended_on_purpose()) {
        // ffmpeg gave up on the media by itself: the cast has nothing more to play.
        std::string name;
        {
            std::lock_guard lk(s_->core->mu);
            name = s_->core->media_name;
        }
        const std::string why = s_->proc->complaint();
        s_->core->report(true, "transcoding " + (name.empty() ? s_->input_arg : name) +
                                   ": ffmpeg " + outcome_.error().message() +
                                   (why.empty() ? "" : ": " + why));
    }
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
    // When a read or out failed, eof_ is unset and finish() kills ffmpeg, so the outcome is
    // typically "signal: killed" and not the error that stopped the loop.
    return (*run)->finish();
}

}  // namespace velza::utils
