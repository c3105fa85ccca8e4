#pragma once
// Live transcoding: the external ffmpeg program turns a video (a local path or an open stream)
// into a stream with H.264 video and two-channel AAC audio, read while ffmpeg writes it: FLV as
// it always was, or MPEG-TS for the renderers that list MPEG-TS and not FLV among their types.
//
// One Transcoder record belongs to each media server. It remembers the command started last and
// its process, so that the next transcoded request and the server's stop can kill it. Its lock is
// held only while a process is killed, installed and started, never while one runs: each request
// waits on the process that it started itself, not through the record.

#include <atomic>
#include <chrono>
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

// The container ffmpeg writes.
enum class TranscodeFormat { Flv, MpegTs };

// The MIME type under which FLV output is announced and served.
inline constexpr const char* kFlvMediaType = "video/x-flv";
// True for the MIME types of MPEG-TS that renderers list (video/mpeg, video/vnd.dlna.mpeg-tts,
// video/mp2t), compared without regard to case.
[[nodiscard]] bool is_mpeg_ts_type(std::string_view media_type);
// The container for output announced as `media_type`: MPEG-TS for its types, FLV otherwise.
[[nodiscard]] TranscodeFormat transcode_format_of(std::string_view media_type);

// What ffmpeg reads: a local file path (given to ffmpeg as one argument), or an open stream fed
// to ffmpeg's standard input ("pipe:0"). Nothing (monostate) is refused. A start past 0 begins
// the output that far into the input (a seek in a transcoded cast).
struct TranscodeInput {
    std::variant<std::monostate, std::string, std::shared_ptr<ByteStream>> value;
    std::chrono::seconds start{0};
    TranscodeFormat format = TranscodeFormat::Flv;
};

// A started process that can be killed from one thread while another waits for it.
class TranscoderProcess;
class TranscodeRun;
class Transcoder;

// Kills the earlier process of the record, starts ffmpeg (found on the search path) on the input
// and installs it in the record. Errors: "invalid ffmpeg input", or the start error (for example
// exec: "ffmpeg": executable file not found in $PATH).
[[nodiscard]] Result<std::unique_ptr<TranscodeRun>> start_transcode(const TranscodeInput& input,
                                                                    Transcoder& transcoder);

class Transcoder {
  public:
    Transcoder() = default;
    Transcoder(const Transcoder&) = delete;
    Transcoder& operator=(const Transcoder&) = delete;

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

  private:
    friend Result<std::unique_ptr<TranscodeRun>> start_transcode(const TranscodeInput&,
                                                                 Transcoder&);
    mutable std::mutex mu_;
    std::vector<std::string> args_;
    std::shared_ptr<TranscoderProcess> proc_;
    bool shut_ = false;
    std::optional<BurnIn> burn_in_;  // guarded by mu_
};

// The arguments of the ffmpeg command for an input argument (a path or "pipe:0"), 16 for FLV
// and 14 for MPEG-TS (which has no index to move to the front); with a
// start past 0, "-ss" and the start in seconds come before "-i", so that ffmpeg skips to it in
// the input (fast, on key frames) rather than decoding everything up to it.
[[nodiscard]] std::vector<std::string> transcode_args(
    const std::string& input, std::chrono::seconds start = std::chrono::seconds(0),
    TranscodeFormat format = TranscodeFormat::Flv);

// One running transcoder seen from the request that started it: read() gives ffmpeg's output as
// it comes (0 at its end); finish() ends the process if it still runs, reaps it and gives its
// outcome (no error for exit status 0). close() may come from any thread and makes a blocked
// read return.
class TranscodeRun : public ByteStream {
  public:
    ~TranscodeRun() override;
    [[nodiscard]] Result<std::size_t> read(char* buf, std::size_t len) override;
    void close() override;
    [[nodiscard]] Status finish();

  private:
    friend Result<std::unique_ptr<TranscodeRun>> start_transcode(const TranscodeInput&,
                                                                 Transcoder&);
    TranscodeRun(std::shared_ptr<TranscoderProcess> proc, std::unique_ptr<ByteStream> out)
        : proc_(std::move(proc)), out_(std::move(out)) {}
    std::shared_ptr<TranscoderProcess> proc_;
    std::unique_ptr<ByteStream> out_;
    std::atomic<bool> eof_{false};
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
