/*
 * Makes subtitle files and small films by running iconv and ffmpeg through `shell`, and reads
 * frames back as grey bytes to compare. The makers report only whether their command exited with
 * 0. A picture track takes the longest path: `spu_block` assembles a DVD subtitle unit,
 * `program_stream` wraps it with its time, and ffmpeg converts the result by way of an index file.
 * `grey_frame` and `row_difference` then serve to check what was drawn.
 */
#include "tests/support/subtitle_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <cstdint>
#include <fstream>
#include <vector>

#include "tests/support/http_fixture.h"
#include "tests/support/tmux_screen.h"

namespace velza::testing {

bool write_in_charset(const std::string& path, const std::string& utf8, const std::string& charset,
                      bool crlf) {
    // Expects bare "\n" in the input: with crlf, an existing "\r\n" would become "\r\r\n".
    std::string text;
    for (char c : utf8) {
        if (c == '\n' && crlf) {
            text += '\r';
        }
        text += c;
    }
    TempDir scratch;
    const std::string in = scratch.write("in.txt", text);
    // The shell opens `path` before iconv runs, so a failed conversion still leaves a file there,
    // empty or partial.
    return shell("iconv -f UTF-8 -t " + shell_quote(charset) + " " + shell_quote(in) + " > " +
                 shell_quote(path))
               .status == 0;
}

bool make_mkv_with_text_tracks(const std::string& path, int seconds, const std::string& srt_a,
                               const std::string& lang_a, const std::string& srt_b,
                               const std::string& lang_b) {
    const std::string d = std::to_string(seconds);
    // Input 0 is the pattern, 1 and 2 the SRT files; the -map order makes `srt_a` subtitle stream
    // 0, which the language tags rely on. "file:" keeps a colon in `path` from being read as a
    // protocol.
    return shell("ffmpeg -loglevel error -nostdin -y -f lavfi -i testsrc=duration=" + d +
                 ":size=320x240:rate=25 -i " + shell_quote(srt_a) + " -i " + shell_quote(srt_b) +
                 " -map 0:v -map 1:s -map 2:s -c:v libx264 -pix_fmt yuv420p -preset ultrafast"
                 " -c:s srt -metadata:s:s:0 language=" +
                 shell_quote(lang_a) + " -metadata:s:s:1 language=" + shell_quote(lang_b) + " " +
                 shell_quote("file:" + path) + " 2>&1")
               .status == 0;
}

namespace {

// Appends the high byte first; bits above the low 16 are lost.
void put16(std::string& out, unsigned v) {
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
}

// One DVD subtitle unit: a width x height block of colour 1, shown at once and hidden after
// `shown_ticks` (1024/90000 s each).
std::string spu_block(unsigned width, unsigned height, unsigned shown_ticks) {
    // Each line: "fill the rest of the line with colour 1", 16 bits.
    std::string field;
    // A field holds every second row, so 16 rows give 8 codes, 16 bytes. An odd height would lose
    // its last row.
    for (unsigned i = 0; i < height / 2; ++i) {
        field += std::string("\x00\x01", 2);
    }
    // Offsets count from the start of the unit, past its two 16-bit header words. For 64x16: top
    // 4, bottom 20, control 36.
    const unsigned top = 4;
    const unsigned bottom = top + static_cast<unsigned>(field.size());
    const unsigned control = bottom + static_cast<unsigned>(field.size());
    std::string commands;
    commands += std::string("\x03\x00\x10", 3);  // palette: pattern 1, background 0
    commands += std::string("\x04\xFF\xF0", 3);  // alpha: pattern opaque, background clear
    commands += '\x05';                          // the area: x 0..width-1, y 0..height-1
    commands += static_cast<char>(0);
    // Start and end share three bytes, 12 bits each. With start 0, the middle byte holds just the
    // end's high bits: width 64 gives 00 00 3F.
    commands += static_cast<char>((width - 1) >> 8);
    commands += static_cast<char>((width - 1) & 0xFF);
    commands += static_cast<char>(0);
    commands += static_cast<char>((height - 1) >> 8);
    commands += static_cast<char>((height - 1) & 0xFF);
    commands += '\x06';  // where the two fields start
    put16(commands, top);
    put16(commands, bottom);
    commands += std::string("\x01\xFF", 2);  // show; end of the sequence
    // Skips the first sequence's delay and link words (4 bytes) and its commands: 36 + 4 + 20 =
    // 60.
    const unsigned second = control + 4 + static_cast<unsigned>(commands.size());
    std::string body = field + field;
    put16(body, 0);
    put16(body, second);
    body += commands;
    put16(body, shown_ticks);
    // A sequence that links to itself is the last one.
    put16(body, second);
    body += std::string("\x02\xFF", 2);  // hide
    std::string unit;
    put16(unit, 4 + static_cast<unsigned>(body.size()));
    put16(unit, control);
    return unit + body;
}

// The unit in an MPEG program stream pack, private stream 1, substream 0x20, at `pts`.
std::string program_stream(const std::string& unit, std::uint64_t pts) {
    // The explicit length keeps the zero bytes, at which a plain literal would end.
    std::string pack("\x00\x00\x01\xBA\x44\x00\x04\x00\x04\x01\x01\x89\xC3\xF8", 14);
    std::string payload("\x81\x80\x05", 3);
    // The 33-bit time is split 3, 15 and 15 bits, each part closed by a marker bit of 1. 90000
    // becomes 21 00 05 BF 21.
    payload += static_cast<char>(0x21 | ((pts >> 29) & 0x0E));
    payload += static_cast<char>((pts >> 22) & 0xFF);
    payload += static_cast<char>(0x01 | ((pts >> 14) & 0xFE));
    payload += static_cast<char>((pts >> 7) & 0xFF);
    payload += static_cast<char>(0x01 | ((pts << 1) & 0xFE));
    payload += '\x20';
    payload += unit;
    std::string pes("\x00\x00\x01\xBD", 4);
    put16(pes, static_cast<unsigned>(payload.size()));
    std::string out = pack + pes + payload;
    // Pads to a full 2048-byte sector; a unit above 2019 bytes would be cut here.
    out.resize(2048, '\xFF');
    return out;
}

}  // namespace

bool make_mkv_with_picture_track(const std::string& path, int seconds, const std::string& lang) {
    TempDir scratch;
    // ffmpeg gets only the .idx and finds the .sub by its base name, so the two names must match.
    // The timestamp of 1 s agrees with the pts of 90000 (90 kHz), and filepos 0 is the only pack.
    const std::string idx = scratch.write(
        "pic.idx",
        "# VobSub index file, v7 (do not modify this line!)\nsize: 720x576\npalette: 000000, "
        "ffffff, 808080, 808080, 808080, 808080, 808080, 808080, 808080, 808080, 808080, 808080, "
        "808080, 808080, 808080, 808080\n\nid: " +
            lang.substr(0, 2) + ", index: 0\ntimestamp: 00:00:01:000, filepos: 000000000\n");
    (void)scratch.write("pic.sub", program_stream(spu_block(64, 16, 2 * 90000 / 1024), 90000));
    const std::string d = std::to_string(seconds);
    return shell(
               "ffmpeg -loglevel error -nostdin -y -f lavfi -i color=c=0x404040:size=320x240:"
               "rate=25:duration=" +
               d + " -i " + shell_quote(idx) +
               " -map 0:v -map 1:s -c:v libx264 -pix_fmt yuv420p -preset ultrafast -c:s dvbsub"
               " -metadata:s:s:0 language=" +
               shell_quote(lang) + " " + shell_quote("file:" + path) + " 2>&1")
               .status == 0;
}

std::string grey_frame(const std::string& stream, int n) {
    TempDir scratch;
    const std::string raw = scratch.path() + "/frame.gray";
    // The escaped comma stays inside the select expression instead of separating two filters.
    auto r = shell("ffmpeg -v error -nostdin -i " + shell_quote(stream) + " -vf 'select=eq(n\\," +
                   std::to_string(n) + ")' -vsync 0 -frames:v 1 -f rawvideo -pix_fmt gray " +
                   shell_quote(raw) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    std::string bytes;
    if (FILE* f = std::fopen(raw.c_str(), "rb")) {
        char buf[4096];
        std::size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
            bytes.append(buf, got);
        }
        std::fclose(f);
    }
    // ffmpeg can exit with 0 though `n` lies past the last frame, so the status alone does not
    // prove a frame came out.
    EXPECT_FALSE(bytes.empty()) << "no frame " << n << " in " << stream;
    return bytes;
}

double row_difference(const std::string& a, const std::string& b, int width, int from, int to) {
    // Frames that cannot be compared, two empty ones included, score far above the real maximum of
    // 255, so an upper bound on the difference fails.
    if (a.size() != b.size() || a.size() < static_cast<std::size_t>(width * to)) {
        return 1e9;
    }
    double most = 0;
    for (int row = from; row < to; ++row) {
        double sum = 0;
        for (int i = row * width; i < (row + 1) * width; ++i) {
            // Without the casts, a signed char would turn grey 200 into -56, and its distance from
            // 100 into 156.
            sum += std::abs(static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]));
        }
        // Taking the worst row keeps a thin line of text from being averaged away: 32 of 320
        // pixels off by 100 score 10.
        most = std::max(most, sum / width);
    }
    return most;
}

}  // namespace velza::testing
