// ffprobe run with an argument list and a bound, its flat output read into the streams of a file.

#include "utils/media_probe.h"

#include <charconv>
#include <map>

#include "base/text.h"

namespace velza::utils {

namespace {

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
