#include "tests/support/subtitle_files.h"

#include "tests/support/http_fixture.h"
#include "tests/support/tmux_screen.h"

namespace velza::testing {

bool write_in_charset(const std::string& path, const std::string& utf8, const std::string& charset,
                      bool crlf) {
    std::string text;
    for (char c : utf8) {
        if (c == '\n' && crlf) {
            text += '\r';
        }
        text += c;
    }
    TempDir scratch;
    const std::string in = scratch.write("in.txt", text);
    return shell("iconv -f UTF-8 -t " + shell_quote(charset) + " " + shell_quote(in) + " > " +
                 shell_quote(path))
               .status == 0;
}

bool make_mkv_with_text_tracks(const std::string& path, int seconds, const std::string& srt_a,
                               const std::string& lang_a, const std::string& srt_b,
                               const std::string& lang_b) {
    const std::string d = std::to_string(seconds);
    return shell("ffmpeg -loglevel error -nostdin -y -f lavfi -i testsrc=duration=" + d +
                 ":size=320x240:rate=25 -i " + shell_quote(srt_a) + " -i " + shell_quote(srt_b) +
                 " -map 0:v -map 1:s -map 2:s -c:v libx264 -pix_fmt yuv420p -preset ultrafast"
                 " -c:s srt -metadata:s:s:0 language=" +
                 shell_quote(lang_a) + " -metadata:s:s:1 language=" + shell_quote(lang_b) + " " +
                 shell_quote("file:" + path) + " 2>&1")
               .status == 0;
}

}  // namespace velza::testing
