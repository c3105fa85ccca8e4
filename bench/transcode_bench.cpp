// The transcoding benchmark: on clips generated for the run (1080p and 720p H.264/AAC and
// H.264/DTS in Matroska, HEVC/AAC in MP4, VP9/Opus in WebM, and a FLAC file), the CPU that
// Velza's chosen path costs per media minute against the same ffmpeg command run bare, a remux
// against a full encode of the same clip, the real-time factor of the software encode on two
// cores, the first bytes of a transcoded answer against a plain file's, and (in a lab with a real
// renderer) the start and seek latency of a transcoded cast against a plain one. Figures are
// ratios against a peer measured in the same run; the goals end the output.
//
//   velza_transcode_bench [--seconds S] [--quick]            the local part
//   velza_transcode_bench lab DESCRIPTION_URL DIR SECONDS    (internal) the renderer part, run
//                                                            inside the lab's control point

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/sync.h"
#include "cast/request.h"
#include "cast/session.h"
#include "cast/transcode_plan.h"
#include "httphandlers/media_server.h"
#include "soapcalls/cast_record.h"
#include "soapcalls/sink_protocols.h"
#include "utils/media_probe.h"
#include "utils/transcoding.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace velza;

// Uses the steady clock, so setting the system time during a run can't distort a figure.
double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// User and system time together, as a total that only grows, so callers take the difference of two
// readings. 1.25 s of user and 0.5 s of system time give 1.75. With RUSAGE_CHILDREN a child counts
// only after it has been waited for.
double cpu_seconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// This process and the children it reaped, together.
double all_cpu() {
    return cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
}

// Waits for the shell to finish, so the CPU time of the command is in RUSAGE_CHILDREN on return.
// The string goes to the shell as it is: callers quote their paths. For a pipeline the result is
// that of its last command.
bool run(const std::string& cmd) {
    return std::system(cmd.c_str()) == 0;
}

// The name is more than a label: local_part() picks clips by comparing it. `seconds` is the media
// length by which the CPU figures are scaled to a minute.
struct Clip {
    std::string name, path, size;
    double seconds = 0;
};

// 1080p and 720p of each video kind, one FLAC; testsrc2 moves, so the encoders have work.
std::vector<Clip> make_clips(const std::string& dir, int seconds) {
    // `video` and `audio` hold several ffmpeg options each and go into the command unquoted, so
    // that the shell splits them into words.
    struct Kind {
        std::string name, file, video, audio;
    };
    // At 24 frames a second "-g 48" puts a key frame at least every 2 seconds. The DTS encoder
    // counts as experimental in ffmpeg and is refused without "-strict -2". x265 has a log of its
    // own, which -loglevel does not silence.
    const std::vector<Kind> kinds = {
        {"H.264/AAC MKV", "h264-aac.mkv", "-c:v libx264 -preset fast -pix_fmt yuv420p -g 48",
         "-c:a aac -ac 2"},
        {"H.264/DTS MKV", "h264-dts.mkv", "-c:v libx264 -preset fast -pix_fmt yuv420p -g 48",
         "-c:a dca -strict -2 -ac 6"},
        {"HEVC/AAC MP4", "hevc-aac.mp4",
         "-c:v libx265 -preset ultrafast -pix_fmt yuv420p -x265-params log-level=error",
         "-c:a aac -ac 2"},
        {"VP9/Opus WebM", "vp9-opus.webm",
         "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -pix_fmt yuv420p -row-mt 1",
         "-c:a libopus"},
    };
    std::vector<Clip> clips;
    const std::string d = std::to_string(seconds);
    for (const std::string size : {"1920x1080", "1280x720"}) {
        for (const auto& k : kinds) {
            // Takes what follows the x as the height: "1920x1080" makes "H.264/AAC MKV 1080p", the
            // very string that local_part() looks for.
            Clip c{k.name + " " + size.substr(size.find('x') + 1) + "p",
                   dir + "/" + size + "-" + k.file, size, static_cast<double>(seconds)};
            if (!run("ffmpeg -loglevel error -nostdin -y -f lavfi -i testsrc2=size=" + size +
                     ":rate=24:duration=" + d + " -f lavfi -i sine=frequency=440:duration=" + d +
                     " " + k.video + " " + k.audio + " -shortest '" + c.path + "'")) {
                std::fprintf(stderr, "could not make %s\n", c.name.c_str());
                // An ffmpeg built without one of the encoders costs that clip only; the figures
                // that depend on it are then absent.
                continue;
            }
            clips.push_back(c);
        }
    }
    // Three times the length of the video clips, 60 s for the usual 20. The clip records its own
    // length, so its cost per media minute stays comparable.
    Clip flac{"FLAC", dir + "/tone.flac", "", static_cast<double>(seconds) * 3};
    if (run("ffmpeg -loglevel error -nostdin -y -f lavfi -i sine=frequency=440:duration=" +
            std::to_string(seconds * 3) + " -ac 2 -c:a flac '" + flac.path + "'")) {
        clips.push_back(flac);
    }
    return clips;
}

// One media server on 127.0.0.1 serving `path` as the cast would, with the transcoder set up.
struct LocalServer {
    std::shared_ptr<soapcalls::CastRecord> record = soapcalls::make_cast_record();
    // Port 0 lets the kernel choose, so servers started one after another never need an agreed
    // number.
    std::shared_ptr<httphandlers::MediaServer> srv = httphandlers::make_media_server("127.0.0.1:0");
    // The serving thread reaches `started`, `srv` and `record` through `this`. The object must
    // therefore stay where it was built, and the destructor joins the thread before any member
    // goes.
    StartSignal started;
    std::thread thread;
    int port = 0;

    LocalServer(const std::string& path, const std::string& type, bool transcode,
                const std::optional<utils::TranscodeSettings>& settings) {
        // The real port is not known yet, so the URLs carry a filler. Clients ask for the same
        // /media path on the port that is read below.
        record->media_url = "http://127.0.0.1:1/media";
        record->callback_url = "http://127.0.0.1:1/cbk";
        record->media_type = type;
        record->transcode = transcode;
        record->seekable = !transcode;
        if (settings) {
            // Done before the thread starts, so the settings are in place when the first request
            // comes.
            srv->ffmpeg().configure(*settings, path);
        }
        // The path is captured by value, because the caller's string need not outlive the
        // constructor while the thread does.
        thread =
            std::thread([this, path] { (void)srv->serve(started, path, "", record, nullptr); });
        (void)started.wait();
        // Read only after the start signal, once the kernel has given the port.
        port = srv->port();
    }
    ~LocalServer() {
        // Makes serve() return; without it the join would not end.
        srv->stop();
        thread.join();
    }
};

// A GET of the media: the time to the first body byte and the bytes, read to the end.
struct Fetch {
    // Stays -1 if the connection failed or no body came, which can't be taken for a fast answer.
    double first_byte = -1;
    std::uint64_t bytes = 0;
};

// Asks for "Connection: close" and reads until the server closes, so it needs no content length,
// which a transcoded answer can't know beforehand. What follows the head is counted as it arrives,
// with any chunk framing included.
Fetch fetch(int port, const std::string& target = "/media") {
    Fetch f;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return f;
    }
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // Taken after the connect, so the figure covers the request and the answer but not the
    // handshake.
    const auto t0 = Clock::now();
    (void)::send(fd, req.data(), req.size(), 0);
    std::vector<char> buf(256 * 1024);
    bool in_body = false;
    std::string head;
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
            break;
        }
        std::size_t body = 0;
        if (!in_body) {
            // The head may come in several pieces, so it is gathered until the blank line has been
            // seen in full.
            head.append(buf.data(), static_cast<std::size_t>(n));
            const auto end = head.find("\r\n\r\n");
            if (end == std::string::npos) {
                continue;
            }
            in_body = true;
            // What was read beyond the blank line is body already. With 1200 bytes gathered and
            // the blank line at 196, 1200 - 196 - 4 leaves 1000.
            body = head.size() - end - 4;
        } else {
            body = static_cast<std::size_t>(n);
        }
        // A read can end exactly with the head; the clock then runs on until the next read brings
        // a byte.
        if (body > 0 && f.first_byte < 0) {
            f.first_byte = seconds_since(t0);
        }
        f.bytes += body;
    }
    ::close(fd);
    return f;
}

// The same command bare: ffmpeg writing into a pipe that is read to its end.
double bare_cpu(const std::vector<std::string>& args, const std::string& taskset = "") {
    // A list such as "0,1" ties ffmpeg to those CPUs. An empty one leaves it free to use them all.
    std::string cmd = taskset.empty() ? "" : "taskset -c " + taskset + " ";
    cmd += "ffmpeg";
    for (const auto& a : args) {
        std::string q = "'";
        for (char c : a) {
            // A quote can't be escaped inside single quotes, so the quoting is closed, an escaped
            // quote is added and the quoting opens again: it's becomes 'it'\''s'.
            q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        cmd += " " + q + "'";
    }
    const double c0 = cpu_seconds(RUSAGE_CHILDREN);
    (void)run(cmd + " | cat > /dev/null");
    // run() has waited for the whole pipeline, so this holds ffmpeg's time together with the small
    // cost of the shell and cat. No other child may be reaped meanwhile, or its time would be
    // counted too.
    return cpu_seconds(RUSAGE_CHILDREN) - c0;
}

// Works on a copy. An empty list gives 0, and an even count gives the upper of the middle two: 1,
// 2, 3, 4 gives 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Row {
    std::string clip, choice;
    double velza = 0, bare = 0;  // CPU s per media minute
};

// Measures in four steps: the chosen path against bare ffmpeg, a remux against a full encode, the
// encoder's speed on two cores, and the first byte. Results go into `figures` under the keys that
// print_goals() looks up. A clip that is missing or can't be probed is skipped and leaves its keys
// unset; only failing to make the folder returns 1.
int local_part(int seconds, int rounds, std::map<std::string, double>& figures) {
    char tmpl[] = "/tmp/velza-transcode-bench-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) {
        return 1;
    }
    std::printf("making clips of %d s in %s ...\n", seconds, dir);
    std::fflush(stdout);
    auto clips = make_clips(dir, seconds);
    std::vector<Row> rows;
    std::printf(
        "\nCPU seconds per media minute, Velza's chosen path (media server, paced off) "
        "against the same ffmpeg command bare (median of %d)\n",
        rounds);
    for (const auto& c : clips) {
        auto streams = utils::probe_media(c.path);
        if (!streams) {
            std::printf("  %s: %s\n", c.name.c_str(), streams.error().message().c_str());
            continue;
        }
        // Without a video stream the target is an audio type, otherwise MPEG-TS.
        const bool audio = !streams->video;
        const std::string type = audio ? "audio/mpeg" : utils::kMpegTsMediaType;
        auto choice = cast::choose_transcode(type, *streams, std::nullopt, {});
        // A paced run delivers in real time and would last as long as the clip. It is switched off
        // before either side runs, and the bare command below is built from the same settings.
        choice.settings.paced = false;
        std::vector<double> mine, bare;
        for (int r = 0; r < rounds; ++r) {
            // Read before the server exists, so its start and stop count too, along with the
            // client's own reading, as all of it runs in this process.
            const double c0 = all_cpu();
            pid_t pid = 0;
            {
                // The block ends the server and joins its thread before the CPU time is read
                // again.
                LocalServer server(c.path, choice.media_type, true, choice.settings);
                (void)fetch(server.port);
                // Has to be asked for while the server still exists.
                pid = server.srv->ffmpeg().last_pid();
            }
            // Counted once ffmpeg is reaped (the answer's end reaps it on a server thread).
            while (pid > 0 && ::kill(pid, 0) == 0) {
                // Signal 0 only tests whether the process exists, and one that has ended but is
                // not yet reaped still does. So the loop ends at the reaping, which is also when
                // its CPU time enters RUSAGE_CHILDREN.
                std::this_thread::sleep_for(5ms);
            }
            mine.push_back(all_cpu() - c0);
            bare.push_back(bare_cpu(utils::transcode_args(c.path, 0, choice.settings)));
        }
        // Scaled to a minute of media: 0.5 CPU seconds for a 20 s clip make 1.5.
        Row row{c.name, choice.reason, median(mine) * 60 / c.seconds,
                median(bare) * 60 / c.seconds};
        std::printf("  %-22s %7.2f vs %7.2f bare (%.3fx)  %s\n", row.clip.c_str(), row.velza,
                    row.bare, row.bare > 0 ? row.velza / row.bare : 0, row.choice.c_str());
        rows.push_back(row);
    }
    // Over all clips together: a remux costs a few hundredths of a CPU second, where one clip's
    // ratio is mostly noise.
    double worst = 0, mine_total = 0, bare_total = 0;
    for (const auto& r : rows) {
        worst = std::max(worst, r.bare > 0 ? r.velza / r.bare : 0);
        // Sums before dividing, so expensive clips weigh most. With 10.2 against 10 and 0.06
        // against 0.03 the overall ratio is 1.023, though the worst single clip stands at 2.
        mine_total += r.velza;
        bare_total += r.bare;
    }
    figures["overhead"] = bare_total > 0 ? mine_total / bare_total : 0;
    figures["overhead_worst"] = worst;

    // A remux against the full encode of the same clip, and the encoder's cost as chosen
    // against ffmpeg's default (medium, no tune), as the old command ran it.
    for (const auto& c : clips) {
        if (c.name != "H.264/AAC MKV 1080p" && c.name != "H.264/DTS MKV 1080p") {
            continue;
        }
        auto streams = utils::probe_media(c.path);
        if (!streams) {
            continue;
        }
        auto remux = cast::choose_transcode(utils::kMpegTsMediaType, *streams, std::nullopt, {});
        // A copy of the choice in which only the ways of video and audio change, so any other
        // setting is the same on both sides.
        auto full = remux;
        full.settings.video = utils::VideoWay::Encode;
        full.settings.audio = utils::AudioWay::Aac;
        // One run each here, not a median.
        const double r = bare_cpu(utils::transcode_args(c.path, 0, remux.settings));
        const double f = bare_cpu(utils::transcode_args(c.path, 0, full.settings));
        std::printf("\n%s: remux %.2f, full encode %.2f CPU s per media minute (%.4fx)\n",
                    c.name.c_str(), r * 60 / c.seconds, f * 60 / c.seconds, f > 0 ? r / f : 0);
        figures[c.name == "H.264/AAC MKV 1080p" ? "remux_ratio" : "audio_only_ratio"] =
            f > 0 ? r / f : 0;
        // What follows, the preset comparison and the 1080p speed, is measured on the AAC clip
        // alone.
        if (c.name != "H.264/AAC MKV 1080p") {
            continue;
        }
        // The old command: libx264 at its default preset.
        std::vector<std::string> old = {
            "-hide_banner", "-nostdin",       "-loglevel", "error",  "-i",    c.path,
            "-c:v",         "libx264",        "-c:a",      "aac",    "-ac",   "2",
            "-vf",          "format=yuv420p", "-f",        "mpegts", "pipe:1"};
        const double medium = bare_cpu(old);
        std::printf(
            "x264 veryfast/zerolatency %.2f against the default medium %.2f CPU s per "
            "media minute (%.2fx)\n",
            f * 60 / c.seconds, medium * 60 / c.seconds, medium > 0 ? f / medium : 0);
        figures["preset_ratio"] = medium > 0 ? f / medium : 0;
        // The real-time factor of the software encode on two cores.
        const auto t0 = Clock::now();
        (void)bare_cpu(utils::transcode_args(c.path, 0, full.settings), "0,1");
        const double wall = seconds_since(t0);
        // Media time over wall time: a 20 s clip encoded in 8 s runs at 2.5 times real time.
        figures["rtf_1080"] = wall > 0 ? c.seconds / wall : 0;
        std::printf("software encode on 2 cores: %.2fx real time at 1080p\n", figures["rtf_1080"]);
    }
    for (const auto& c : clips) {
        if (c.name != "H.264/AAC MKV 720p") {
            continue;
        }
        auto streams = utils::probe_media(c.path);
        if (!streams) {
            continue;
        }
        auto full = cast::choose_transcode(utils::kMpegTsMediaType, *streams, std::nullopt, {});
        // Forces the video to be encoded and leaves the audio as chosen, unlike the 1080p case,
        // which sets both.
        full.settings.video = utils::VideoWay::Encode;
        const auto t0 = Clock::now();
        (void)bare_cpu(utils::transcode_args(c.path, 0, full.settings), "0,1");
        const double wall = seconds_since(t0);
        figures["rtf_720"] = wall > 0 ? c.seconds / wall : 0;
        std::printf("software encode on 2 cores: %.2fx real time at 720p\n", figures["rtf_720"]);
    }

    // First bytes of an answer: the chosen path, paced as a cast runs it, against the file.
    std::printf("\nfirst body byte after the GET (median of %d), against the plain file\n", rounds);
    double worst_first = 0;
    for (const auto& c : clips) {
        auto streams = utils::probe_media(c.path);
        if (!streams) {
            continue;
        }
        const bool audio = !streams->video;
        auto choice = cast::choose_transcode(audio ? "audio/mpeg" : utils::kMpegTsMediaType,
                                             *streams, std::nullopt, {});
        std::vector<double> tc, plain;
        for (int r = 0; r < rounds; ++r) {
            {
                // The block stops this server before the plain one is started, so the two never
                // compete for the CPU.
                LocalServer server(c.path, choice.media_type, true, choice.settings);
                // Only the start: the rest of a paced answer comes in real time.
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(static_cast<std::uint16_t>(server.port));
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                    const std::string req =
                        "GET /media HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
                    const auto t0 = Clock::now();
                    (void)::send(fd, req.data(), req.size(), 0);
                    std::string got;
                    char buf[65536];
                    for (;;) {
                        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                        if (n <= 0) {
                            break;
                        }
                        got.append(buf, static_cast<std::size_t>(n));
                        const auto end = got.find("\r\n\r\n");
                        // At least one byte must lie beyond the blank line. With the blank line at
                        // 196 the head is 200 bytes long: 200 gathered bytes are not enough, 201
                        // are.
                        if (end != std::string::npos && got.size() > end + 4) {
                            tc.push_back(seconds_since(t0));
                            break;
                        }
                    }
                }
                ::close(fd);
            }
            // No settings are given, so ffmpeg is not configured and the file goes out as it is.
            // fetch() reads all of it, but only the time of the first byte is used.
            LocalServer file(c.path, "video/x-matroska", false, std::nullopt);
            plain.push_back(fetch(file.port).first_byte);
        }
        const double t = median(tc) * 1000;
        const double p = median(plain) * 1000;
        // Keeps the slowest clip's median, so the goal holds only if every clip measured meets it.
        worst_first = std::max(worst_first, t);
        std::printf("  %-22s %7.1f ms vs %5.1f ms for the file\n", c.name.c_str(), t, p);
    }
    figures["first_byte_ms"] = worst_first;
    // Every server was local to a loop pass and is gone by now, so nothing reads the clips any
    // more.
    std::filesystem::remove_all(dir);
    return 0;
}

// ---- the renderer part, inside the lab's control point ----

class QuietObserver : public cast::CastObserver {
  public:
    // The session wants an observer, but the benchmark reads the position itself, so both calls do
    // nothing.
    void show_status(const std::string&) override {}
    void cast_ended(cast::EndReason) override {}
};

// Either stays -1 when that point was not reached, and lab_part() leaves such values out of its
// medians.
struct CastFigures {
    double start = -1;  // Play sent to the shown position moving
    double seek = -1;   // seek asked to the shown position moving on from the target
};

// Asks the predicate every 20 ms until it holds or the time is up, so a time measured with it can
// be late by about that much.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
    const auto until = Clock::now() + bound;
    while (Clock::now() < until) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Runs one cast from prepare to stop and measures the start, then a seek. A step that fails ends
// it early with the figures gathered so far; once play() has been tried, the session is stopped on
// each way out.
CastFigures cast_once(const std::string& desc, const std::string& path, bool transcode) {
    CastFigures f;
    cast::CastRequest req{.media = cast::MediaSource(cast::LocalFile{path}),
                          .subtitles = "",
                          .transcode = transcode,
                          .renderer = {.description_url = desc, .services = std::nullopt}};
    auto s = cast::CastSession::prepare(req);
    if (!s) {
        std::printf("  cast: %s\n", s.error().message().c_str());
        return f;
    }
    cast::CastTiming timing;
    // Set before serve(), at 50 ms, so that the polling adds little to the times measured.
    timing.poll = 50ms;
    (*s)->set_timing(timing);
    if (!(*s)->serve(std::make_shared<QuietObserver>())) {
        return f;
    }
    // The clock starts just before play(), so the call itself counts, while preparing and serving
    // do not.
    const auto t0 = Clock::now();
    if (!(*s)->play()) {
        (void)(*s)->stop();
        return f;
    }
    // A position not yet known counts as 0, that is, as not moving.
    auto elapsed = [&] { return (*s)->position().elapsed.value_or(0s); };
    // The renderer counts whole seconds: "moving" is its first second, for every kind of cast.
    if (wait_for([&] { return elapsed() >= 1s; }, 20s)) {
        f.start = seconds_since(t0);
    }
    // Relative to where playback stands: from 1 s the target is 21 s, so the clip must be well
    // longer than that.
    const auto target = elapsed() + 20s;
    const auto t1 = Clock::now();
    // Waits for the seek to finish first; a position read before that could still be the old one.
    if ((*s)->seek_to(target) && wait_for([&] { return !(*s)->seek_under_way(); }, 20s)) {
        // Two poll intervals, so that the position read next is one from after the seek.
        std::this_thread::sleep_for(100ms);
        // Where the renderer landed (a copied video: the key frame before the target), then its
        // first second on from there.
        const auto landed = elapsed();
        if (wait_for([&] { return elapsed() >= landed + 1s; }, 20s)) {
            // Includes the pause above and a full second of playback. Both are the same for each
            // kind of cast, so they cancel out when print_goals() subtracts the plain file's
            // figure.
            f.seek = seconds_since(t1);
        }
        // Negative when the renderer landed early: 20 s for a target of 21 s prints -1.
        const auto off = std::chrono::duration_cast<std::chrono::seconds>(landed - target).count();
        std::printf("  %s: landed %+lld s from the target\n", path.c_str(),
                    static_cast<long long>(off));
    }
    (void)(*s)->stop();
    return f;
}

// Makes three clips, casts each three times and prints one LAB line per kind, which lab_figures()
// reads in the parent process.
int lab_part(const std::string& desc, const std::string& dir, int seconds) {
    // The commands below run in order and stop at the first failure. plain.mp4 is made from this
    // clip with its video copied, so the plain and the remuxed cast show the same pictures;
    // encode.mp4 has yuv444p video and serves the full encode.
    const std::string clip = dir + "/lab.mkv";
    // Long enough for a seek 20 s in; H.264/DTS, which the renderer takes once the audio is AAC.
    if (!run("ffmpeg -loglevel error -nostdin -y -f lavfi -i testsrc2=size=1280x720:rate=24:"
             "duration=" +
             std::to_string(seconds) +
             " -f lavfi -i sine=frequency=440:duration=" + std::to_string(seconds) +
             " -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 48 -c:a dca -strict -2 -ac 2 "
             "-shortest '" +
             clip + "'") ||
        !run("ffmpeg -loglevel error -nostdin -y -i '" + clip + "' -c:v copy -c:a aac '" + dir +
             "/plain.mp4'") ||
        !run("ffmpeg -loglevel error -nostdin -y -f lavfi -i testsrc2=size=1280x720:rate=24:"
             "duration=" +
             std::to_string(seconds) +
             " -f lavfi -i sine=frequency=440:duration=" + std::to_string(seconds) +
             " -c:v libx264 -preset veryfast -pix_fmt yuv444p -g 48 -c:a aac -shortest '" + dir +
             "/encode.mp4'")) {
        std::printf("could not make the lab clips\n");
        return 1;
    }
    struct Kind {
        const char* name;
        std::string path;
        bool transcode;
    };
    // These names are repeated letter by letter in the patterns of lab_figures(); a change here
    // needs the same change there.
    const Kind kinds[] = {{"plain file", dir + "/plain.mp4", false},
                          {"remux (audio to AAC)", clip, true},
                          {"full encode", dir + "/encode.mp4", true}};
    for (const auto& k : kinds) {
        std::vector<double> starts, seeks;
        for (int r = 0; r < 3; ++r) {
            auto f = cast_once(desc, k.path, k.transcode);
            if (f.start >= 0) {
                starts.push_back(f.start);
            }
            if (f.seek >= 0) {
                seeks.push_back(f.seek);
            }
            std::this_thread::sleep_for(1s);
        }
        // Prints -1 if no round gave a value, which print_goals() treats as not measured or not
        // met.
        std::printf("LAB %s start %.3f seek %.3f\n", k.name, starts.empty() ? -1 : median(starts),
                    seeks.empty() ? -1 : median(seeks));
        // stdout is a pipe here and would be held back in blocks; this lets the parent show each
        // line as soon as it is ready.
        std::fflush(stdout);
    }
    return 0;
}

// The goals with the figures measured and whether each is met.
void print_goals(const std::map<std::string, double>& f) {
    // A figure that was never stored reads as -1. Goals with an upper limit therefore also ask for
    // >= 0, or a missing figure would pass; the speed goal is a lower limit and fails by itself.
    auto get = [&](const char* k) {
        auto it = f.find(k);
        return it == f.end() ? -1.0 : it->second;
    };
    auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
    std::printf("\ngoals\n");
    std::printf("  %-34s %.3f over all clips (<= 1.05: %s); worst clip %.3f\n",
                "CPU, chosen path against bare", get("overhead"),
                verdict(get("overhead") >= 0 && get("overhead") <= 1.05), get("overhead_worst"));
    std::printf("  %-34s %.4f (<= 0.05: %s)\n", "CPU, remux against full encode",
                get("remux_ratio"), verdict(get("remux_ratio") >= 0 && get("remux_ratio") <= 0.05));
    std::printf("  %-34s %.2fx (>= 1.5: %s); 720p %.2fx\n", "software encode, 2 cores, 1080p",
                get("rtf_1080"), verdict(get("rtf_1080") >= 1.5), get("rtf_720"));
    std::printf("  %-34s %.0f ms (<= 300: %s)\n", "GET to first byte, transcoded",
                get("first_byte_ms"),
                verdict(get("first_byte_ms") >= 0 && get("first_byte_ms") <= 300));
    // True when no lab was given, and also when none of the plain casts started: without that
    // baseline there is nothing to subtract.
    if (get("plain_start") < 0) {
        std::printf("  %-34s not measured (needs root and gmediarender)\n", "renderer start/seek");
        return;
    }
    for (const char* kind : {"remux", "full"}) {
        const double start = get((std::string(kind) + "_start").c_str());
        const double seek = get((std::string(kind) + "_seek").c_str());
        // Only the difference is judged: 3.2 s against 1.9 s for the plain file is 1.3 s added,
        // within the 2 s allowed.
        const double added_start = start - get("plain_start");
        const double added_seek = seek - get("plain_seek");
        // The verdict looks at `start` too, since a failed cast's -1 would give a negative
        // difference and seem to meet the goal.
        std::printf("  %-34s %.2f s added (%.2f s against %.2f s; <= 2: %s)\n",
                    (std::string("Play to moving, ") + kind).c_str(), added_start, start,
                    get("plain_start"), verdict(start >= 0 && added_start <= 2));
        std::printf("  %-34s %.2f s added (%.2f s against %.2f s; <= 2: %s)\n",
                    (std::string("seek to moving, ") + kind).c_str(), added_seek, seek,
                    get("plain_seek"), verdict(seek >= 0 && added_seek <= 2));
    }
}

// Runs the renderer part inside the lab's control point and reads its figures back.
void lab_figures(const std::string& self, const std::string& ns, const std::string& desc,
                 std::map<std::string, double>& f) {
    char tmpl[] = "/tmp/velza-transcode-lab-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) {
        return;
    }
    std::printf(
        "\nthe lab renderer at %s: Play to the position moving, and a seek 20 s on to "
        "the position moving (median of 3)\n",
        desc.c_str());
    std::fflush(stdout);
    // Runs this same program in its lab mode inside the network namespace, with clips of 60 s,
    // enough for the seek 20 s on. Entering a namespace takes root. 2>&1 brings error messages
    // into the same pipe, so they are shown as well.
    const std::string cmd =
        "ip netns exec '" + ns + "' '" + self + "' lab '" + desc + "' '" + dir + "' 60 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        // Every line is passed on to the user, whether or not it holds figures.
        std::fputs(line, stdout);
        double start = 0, seek = 0;
        char kind[64] = {};
        // A result of 2 means that the fixed text matched and both numbers were read. Any other
        // line, such as a note on where a seek landed, falls through all three patterns.
        if (std::sscanf(line, "LAB plain file start %lf seek %lf", &start, &seek) == 2) {
            f["plain_start"] = start;
            f["plain_seek"] = seek;
        } else if (std::sscanf(line, "LAB remux (audio to AAC) start %lf seek %lf", &start,
                               &seek) == 2) {
            f["remux_start"] = start;
            f["remux_seek"] = seek;
        } else if (std::sscanf(line, "LAB full encode start %lf seek %lf", &start, &seek) == 2) {
            f["full_start"] = start;
            f["full_seek"] = seek;
        }
        (void)kind;
    }
    (void)::pclose(p);
    // After pclose(), which waits for the lab process to end, so the clips are no longer in use.
    std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // The internal mode needs exactly its three values after the word.
    if (!args.empty() && args[0] == "lab" && args.size() == 4) {
        return lab_part(args[1], args[2], std::atoi(args[3].c_str()));
    }
    int seconds = 20;
    int rounds = 3;
    std::string lab_ns, lab_desc;
    // Options are taken in order and a later one wins: "--quick --seconds 30" gives one round on
    // 30 s clips. An option that lacks its values is ignored.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--quick") {
            seconds = 10;
            rounds = 1;
        } else if (args[i] == "--seconds" && i + 1 < args.size()) {
            // Never below 4 seconds, whatever is asked; text that is no number counts as 0 and
            // gives 4 as well.
            seconds = std::max(4, std::atoi(args[++i].c_str()));
        } else if (args[i] == "--lab" && i + 2 < args.size()) {
            // Takes two values: the network namespace to run in and the address of the renderer's
            // description.
            lab_ns = args[++i];
            lab_desc = args[++i];
        }
    }
    std::map<std::string, double> figures;
    if (local_part(seconds, rounds, figures) != 0) {
        return 1;
    }
    if (!lab_ns.empty()) {
        // Resolved here, because the path is used in a shell command, where /proc/self/exe would
        // name the program running there and not this one.
        lab_figures(std::filesystem::canonical("/proc/self/exe").string(), lab_ns, lab_desc,
                    figures);
    }
    print_goals(figures);
    return 0;
}
