#pragma once
// Live transcoding: the external ffmpeg program turns a media file (a local path or an open
// stream) into what the renderer plays, read while ffmpeg writes it. What it copies and what it
// converts is the cast's choice (TranscodeSettings, made from the media's streams and the
// renderer's list): the streams copied into MPEG-TS (a remux), the audio alone converted, the
// whole video encoded again, or an audio file converted to MP3, AAC or LPCM. Without a choice, a
// video is encoded to H.264 with two-channel AAC, in FLV or MPEG-TS by the announced type.
//
// ffmpeg runs as fast as it can; what it writes is let through as it comes for the first seconds
// of media, so a renderer fills its buffer and starts at once, and then at the media's own pace
// (read from the container's clock), so a transcoder is never far ahead of what is played.
//
// One Transcoder record belongs to each media server. It remembers the command started last and
// its process, so that the next transcoded request and the server's stop can kill it. Its lock is
// held only while a process is killed, installed and started, never while one runs: each request
// waits on the process that it started itself, not through the record.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "base/stream.h"
#include "utils/burn_in.h"

namespace velza::utils {

// The container ffmpeg writes: the two video containers, and the three audio forms an audio file
// is converted to (MP3, AAC in ADTS frames, LPCM as 16-bit big-endian samples: audio/L16).
enum class TranscodeFormat { Flv, MpegTs, Mp3, Adts, L16 };

// The MIME type under which FLV output is announced and served.
inline constexpr const char* kFlvMediaType = "video/x-flv";
// MPEG-TS where the renderer names no type of its own for it (the IANA name; video/mpeg would
// promise MPEG-1 through its DLNA profile).
inline constexpr const char* kMpegTsMediaType = "video/mp2t";
// True for the MIME types of MPEG-TS that renderers list (video/mpeg, video/vnd.dlna.mpeg-tts,
// video/mp2t), compared without regard to case.
[[nodiscard]] bool is_mpeg_ts_type(std::string_view media_type);
// The container for output announced as `media_type`: MPEG-TS for its types, FLV otherwise.
[[nodiscard]] TranscodeFormat transcode_format_of(std::string_view media_type);

// What happens to each stream.
enum class VideoWay { Copy, Encode, Drop };
enum class AudioWay { Copy, Aac, Ac3, Mp3, L16, Drop };

struct TranscodeSettings {
    TranscodeFormat format = TranscodeFormat::MpegTs;
    VideoWay video = VideoWay::Encode;
    AudioWay audio = AudioWay::Aac;
    int audio_channels = 2;   // what the converted audio has (AC-3: up to 6)
    int sample_rate = 44100;  // L16 only
    double frame_rate = 25;   // for the key frame interval of a hardware encoder
    // A VAAPI render node ("/dev/dri/renderD128") that passed its probe: h264_vaapi encodes.
    std::string hardware_device;
    // The pace of the output (see the top of this file); off, it comes as fast as ffmpeg makes
    // it and only the receiver holds it back (the benchmark's CPU runs).
    bool paced = true;
    bool operator==(const TranscodeSettings&) const = default;
};

// The settings when a cast made no choice: the whole video encoded, AAC stereo, in `format`.
[[nodiscard]] TranscodeSettings default_settings(TranscodeFormat format);

// What ffmpeg reads: a local file path (given to ffmpeg as one argument), or an open stream fed
// to ffmpeg's standard input ("pipe:0"). Nothing (monostate) is refused. A start past 0 begins
// the output that far into the input (a seek in a transcoded cast).
struct TranscodeInput {
    std::variant<std::monostate, std::string, std::shared_ptr<ByteStream>> value;
    std::chrono::seconds start{0};
    // Used when the Transcoder was given no settings (Transcoder::configure).
    TranscodeFormat format = TranscodeFormat::Flv;
};

class TranscoderCore;
class TranscodeRun;
class Transcoder;

// Kills the earlier process of the record, starts ffmpeg (found on the search path) on the input
// and installs it in the record. Errors: "invalid ffmpeg input", or the start error (for example
// exec: "ffmpeg": executable file not found in $PATH).
[[nodiscard]] Result<std::unique_ptr<TranscodeRun>> start_transcode(const TranscodeInput& input,
                                                                    Transcoder& transcoder);

// What a Transcoder tells its cast while it runs, on a media server thread: `note` for a change
// the user should know of (a hardware encoder that failed, the software one taking over),
// `failed` when ffmpeg gave up on the media ("transcoding NAME: exit status 1: <its reason>").
struct TranscodeReports {
    std::function<void(const std::string&)> note;
    std::function<void(const std::string&)> failed;
};

class Transcoder {
  public:
    Transcoder();
    ~Transcoder();
    Transcoder(const Transcoder&) = delete;
    Transcoder& operator=(const Transcoder&) = delete;

    // The cast's choice for every later start, the media's name for its messages, and where its
    // reports go. Any thread, before the first request.
    void configure(const TranscodeSettings& settings, std::string media_name,
                   TranscodeReports reports = {});
    // Whether configure was called: a configured record converts audio files too.
    [[nodiscard]] bool configured() const;
    // Kills the process started last, if it still runs; a failure to kill is ignored.
    void kill();
    // Kills it and refuses every later start (the server is stopping).
    void shutdown();
    // The argument list (without the program name) of the command started last; empty before.
    [[nodiscard]] std::vector<std::string> last_args() const;
    // The pid of the process started last, 0 before.
    [[nodiscard]] pid_t last_pid() const;
    // Subtitles drawn into every video started from now on (a cast with burn-in); before the
    // first start.
    void set_burn_in(BurnIn burn);
    // Where the request of the process started last asked it to start (its "start" query), and
    // where in the media its output really starts: a copied video begins on the key frame at or
    // before the asked start, so a seek's shown position counts from there.
    [[nodiscard]] std::chrono::seconds last_start() const;
    [[nodiscard]] double last_media_start() const;
    // How long the last started process took from its start to its first output bytes (0 before
    // any came): the benchmark's start latency.
    [[nodiscard]] std::chrono::microseconds last_first_bytes() const;

  private:
    friend Result<std::unique_ptr<TranscodeRun>> start_transcode(const TranscodeInput&,
                                                                 Transcoder&);
    std::shared_ptr<TranscoderCore> core_;
};

// The arguments of the ffmpeg command (without the program name) for an input argument (a path,
// "file:PATH" or "pipe:0"), starting `start` seconds into it, with the settings: with a start
// past 0, "-ss" and the start come before "-i", so that ffmpeg skips to it in the input rather
// than decoding everything up to it.
[[nodiscard]] std::vector<std::string> transcode_args(const std::string& input, double start,
                                                      const TranscodeSettings& settings);
// The same for a cast without a choice (default_settings of the format).
[[nodiscard]] std::vector<std::string> transcode_args(
    const std::string& input, std::chrono::seconds start = std::chrono::seconds(0),
    TranscodeFormat format = TranscodeFormat::Flv);

// The media clock of an output stream, read from its container while it passes: the program
// clock references of MPEG-TS, the tag times of FLV. The other forms have none to read.
class MediaClock {
  public:
    explicit MediaClock(TranscodeFormat format) : format_(format) {}
    // Reads what passed; gives the latest media time seen so far (nullopt before any).
    std::optional<double> feed(const char* data, std::size_t len);

  private:
    void feed_ts(const unsigned char* p, std::size_t n);
    void feed_flv(const unsigned char* p, std::size_t n);
    TranscodeFormat format_;
    std::string carry_;       // a part of a packet or tag header left from the last call
    std::uint64_t skip_ = 0;  // FLV: bytes of tag data still to pass over
    bool header_done_ = false;
    std::optional<double> latest_;
};

// The pace: media time lets bytes through at once while it is at most kPaceLead ahead of the
// time since the first of them; beyond that, the wait until it is not.
class OutputPace {
  public:
    using Clock = std::chrono::steady_clock;
    // How long to hold back output whose media time is `media`, at `now`.
    [[nodiscard]] Clock::duration wait_for(double media, Clock::time_point now);

  private:
    std::optional<double> first_media_;
    Clock::time_point first_at_{};
};
// Enough for a renderer's buffer to fill in a blink and for its playback to start, small enough
// that a seek or a stop throws little of ffmpeg's work away.
inline constexpr double kPaceLead = 6.0;

// One running transcoder seen from the request that started it: read() gives ffmpeg's output as
// it comes, paced (0 at its end); finish() ends the process if it still runs, reaps it and gives
// its outcome (no error for exit status 0). close() may come from any thread and makes a blocked
// read return.
class TranscodeRun : public ByteStream {
  public:
    ~TranscodeRun() override;
    [[nodiscard]] Result<std::size_t> read(char* buf, std::size_t len) override;
    void close() override;
    [[nodiscard]] Status finish();

    // The process, its output and its pace (transcoding.cpp alone knows it).
    struct Started;

  private:
    friend Result<std::unique_ptr<TranscodeRun>> start_transcode(const TranscodeInput&,
                                                                 Transcoder&);
    explicit TranscodeRun(std::unique_ptr<Started> started);
    // A hardware encoder that failed before it gave anything: the same start in software.
    [[nodiscard]] bool fall_back_to_software();
    std::unique_ptr<Started> s_;
    std::mutex mu_;  // guards closed_ for the paced wait
    std::condition_variable cv_;
    bool closed_ = false;
    std::atomic<bool> eof_{false};
    std::uint64_t delivered_ = 0;
    bool finished_ = false;
    Status outcome_;
};

// Where a transcoded stream is written: returns an error once the receiver is gone.
using TranscodeWriter = std::function<Status(const char* data, std::size_t len)>;

// Starts the transcoder and copies its output into out until ffmpeg ends or out fails, then
// gives the outcome: the start error, the exit error ("exit status 1", "signal: killed"), or none.
[[nodiscard]] Status serve_transcoded_stream(const TranscodeWriter& out,
                                             const TranscodeInput& input, Transcoder& transcoder);

}  // namespace velza::utils
