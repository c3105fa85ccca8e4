// ffprobe run with an argument list and a bound, its flat output read into the streams of a file.

#include "utils/media_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>

#include "base/process.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace velza::utils {

namespace {

constexpr std::size_t kMaxOut = 1 << 20;
constexpr std::size_t kMaxErr = 64 << 10;

// "file:" keeps a name that starts with "-" or holds a colon from being read as anything but a
// path; an HTTP URL (our own server's relay of a URL cast) is read as one.
std::string probe_input(const std::string& path) {
    const bool url = path.starts_with("http://") || path.starts_with("https://");
    return url || path.starts_with("file:") ? path : "file:" + path;
}

std::optional<double> number_of(std::string_view s) {
    s = trim(s, kCWhiteSpace);
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

// "30000/1001" -> 29.97; "0/0" and anything else -> 0.
double rate_of(std::string_view s) {
    const auto slash = s.find('/');
    if (slash == std::string_view::npos) {
        return number_of(s).value_or(0);
    }
    const double num = number_of(s.substr(0, slash)).value_or(0);
    const double den = number_of(s.substr(slash + 1)).value_or(0);
    return den > 0 ? num / den : 0;
}

}  // namespace

std::string last_line(std::string_view text) {
    text = trim(text, kCWhiteSpace);
    const auto nl = text.find_last_of("\r\n");
    if (nl != std::string_view::npos) {
        text = text.substr(nl + 1);
    }
    return std::string(trim(text, kCWhiteSpace));
}

std::string shown_name(const std::string& path) {
    return path.starts_with("file:") ? path.substr(5) : path;
}

Result<OwnedPipe> open_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return fail("pipe: " + errno_reason(errno));
    }
    return OwnedPipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<ProgramRun> run_bounded(const std::string& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds bound) {
    auto path = find_executable(program);
    if (!path) {
        return fail(path.error());
    }
    auto out = open_pipe();
    if (!out) {
        return fail(out.error());
    }
    auto err = open_pipe();
    if (!err) {
        return fail(err.error());
    }
    UniqueFd out_r = std::move(out->read);
    UniqueFd out_w = std::move(out->write);
    UniqueFd err_r = std::move(err->read);
    UniqueFd err_w = std::move(err->write);
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = ChildProcess::spawn(*path, argv, std::nullopt, out_w.get(), false, err_w.get());
    out_w.reset();
    err_w.reset();
    if (!child) {
        return fail(child.error());
    }
    ProgramRun run;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    pollfd p[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
    int open = 2;
    char buf[16 * 1024];
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timed_out = true;
            break;
        }
        const int r = ::poll(p, 2, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            run.timed_out = r == 0;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || p[i].revents == 0) {
                continue;
            }
            const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                (i == 0 ? out_r : err_r).reset();
                p[i].fd = -1;
                --open;
                continue;
            }
            std::string& into = i == 0 ? run.out : run.err;
            const std::size_t cap = i == 0 ? kMaxOut : kMaxErr;
            into.append(buf,
                        std::min(static_cast<std::size_t>(n), cap - std::min(cap, into.size())));
        }
    }
    out_r.reset();
    err_r.reset();
    if (open > 0) {
        (void)(*child)->kill();
    }
    run.status = (*child)->wait();
    return run;
}

MediaStreams parse_probe_output(std::string_view flat) {
    // streams.stream.N.key=value, format.key=value; values of texts in double quotes.
    std::map<int, std::map<std::string, std::string>> streams;
    MediaStreams media;
    while (!flat.empty()) {
        const auto nl = flat.find('\n');
        std::string_view line = flat.substr(0, nl);
        flat = nl == std::string_view::npos ? std::string_view() : flat.substr(nl + 1);
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        std::string_view key = line.substr(0, eq);
        std::string_view value = trim(line.substr(eq + 1), kCWhiteSpace);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        if (key == "format.format_name") {
            media.container = value;
        } else if (key == "format.duration") {
            if (auto d = number_of(value); d && *d > 0) {
                media.duration = *d;
            }
        } else if (key.starts_with("streams.stream.")) {
            key.remove_prefix(15);
            const auto dot = key.find('.');
            const auto index = whole_number<int>(key.substr(0, dot));
            if (!index || dot == std::string_view::npos) {
                continue;
            }
            streams[*index][std::string(key.substr(dot + 1))] = std::string(value);
        }
    }
    for (auto& [index, s] : streams) {
        const std::string& type = s["codec_type"];
        MediaStream out;
        out.codec = s["codec_name"];
        out.profile = s["profile"] == "unknown" ? std::string() : s["profile"];
        out.level = std::max(0, whole_number<int>(s["level"]).value_or(0));
        out.channels = whole_number<int>(s["channels"]).value_or(0);
        out.sample_rate = whole_number<int>(s["sample_rate"]).value_or(0);
        out.width = whole_number<int>(s["width"]).value_or(0);
        out.height = whole_number<int>(s["height"]).value_or(0);
        out.pixel_format = s["pix_fmt"];
        out.frame_rate = rate_of(s["avg_frame_rate"]);
        // A cover picture of an audio file is a "video" stream of one frame: not a video.
        if (type == "video" && !media.video && s["disposition.attached_pic"] != "1") {
            media.video = std::move(out);
        } else if (type == "audio" && !media.audio) {
            media.audio = std::move(out);
        }
    }
    return media;
}

Result<MediaStreams> probe_media(const std::string& path) {
    const std::string step = "reading the streams of " + shown_name(path);
    auto run = run_bounded(
        "ffprobe",
        {"-v", "error", "-show_entries",
         "stream=codec_type,codec_name,profile,level,channels,sample_rate,width,height,pix_fmt,"
         "avg_frame_rate:stream_disposition=attached_pic:format=format_name,duration",
         "-of", "flat", probe_input(path)},
        kProbeBound);
    if (!run) {
        return fail_wrap(step, run.error());
    }
    if (run->timed_out) {
        return fail(step + ": ffprobe gave no answer within " +
                    std::to_string(kProbeBound.count()) + " seconds");
    }
    if (run->status != 0) {
        std::string why = last_line(run->err);
        // ffprobe names the input first ("file:/x.mkv: Invalid data ..."): the step says it.
        if (const std::string input = probe_input(path) + ": "; why.starts_with(input)) {
            why = why.substr(input.size());
        }
        return fail(step + ": " +
                    (why.empty() ? "ffprobe exit status " + std::to_string(run->status) : why));
    }
    auto media = parse_probe_output(run->out);
    if (!media.video && !media.audio) {
        return fail(step + ": no audio or video stream");
    }
    return media;
}

std::optional<double> key_frame_before(const std::string& path, double target) {
    if (target <= 0) {
        return 0.0;
    }
    // Packets only, nothing decoded: from somewhat before the target up to it. Most files have a
    // key frame every few seconds; one with none in the last twenty gives no answer.
    const double from = std::max(0.0, target - 20);
    auto run =
        run_bounded("ffprobe",
                    {"-v", "error", "-select_streams", "v:0", "-read_intervals",
                     std::to_string(from) + "%" + std::to_string(target + 0.05), "-show_entries",
                     "packet=pts_time,flags", "-of", "csv=p=0", probe_input(path)},
                    kProbeBound);
    if (!run || run->timed_out || run->status != 0) {
        return std::nullopt;
    }
    std::optional<double> best;
    std::string_view text = run->out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        const auto comma = line.find(',');
        if (comma == std::string_view::npos || line.substr(comma + 1).find('K') == line.npos) {
            continue;
        }
        auto t = number_of(line.substr(0, comma));
        if (t && *t <= target + 0.05 && (!best || *t > *best)) {
            best = *t;
        }
    }
    return best;
}

}  // namespace velza::utils
