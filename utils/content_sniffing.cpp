// Content sniffing by the WHATWG MIME Sniffing rules, for a Content-Type when the name's
// extension gives none: the signatures of HTML, XML, PDF, images, audio, video, fonts and
// archives, then text or binary by the bytes present.

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/media_types.h"

namespace velza::utils {

namespace {

// Maps the leading bytes of some content to a MIME type string by trying signatures in a fixed
// order and returning at the first match. Markup is looked for after leading whitespace, while the
// other signatures must sit at byte 0. Helpers cover what a plain prefix compare cannot: letter
// case, bytes to ignore, and a box whose length is in the data. When no signature fits, a scan for
// control bytes decides between binary and text, so even empty input gets a type. Nothing is kept
// between calls.
bool is_ws(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// sig must be given in upper case, and one more byte has to follow it in data, so input that ends
// right after "<HTML" does not match.
bool html_sig(std::string_view data, std::string_view sig) {
    if (data.size() < sig.size() + 1) {
        return false;
    }
    for (std::size_t i = 0; i < sig.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(data[i]);
        const unsigned char s = static_cast<unsigned char>(sig[i]);
        // Clearing bit 5 turns 'a' (0x61) into 'A' (0x41). Only letters are folded: the '1' of
        // "<H1" would become 0x11 and never match.
        if (s >= 'A' && s <= 'Z') {
            b &= 0xDF;
        }
        if (b != s) {
            return false;
        }
    }
    // The closing byte keeps "<B" from matching "<BODY>", so the order of the html table does not
    // matter. "<br/>" fails here too.
    const unsigned char end = static_cast<unsigned char>(data[sig.size()]);
    return end == ' ' || end == '>';
}

// mask must be at least as long as pat, and pat must hold zero wherever mask does, or the compare
// can never succeed.
bool masked(std::string_view data, std::string_view mask, std::string_view pat) {
    if (data.size() < pat.size()) {
        return false;
    }
    for (std::size_t i = 0; i < pat.size(); ++i) {
        if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
            static_cast<unsigned char>(pat[i])) {
            return false;
        }
    }
    return true;
}

bool mp4_sig(std::string_view d) {
    if (d.size() < 12) {
        return false;
    }
    const std::uint32_t box = (std::uint32_t(static_cast<unsigned char>(d[0])) << 24) |
                              (std::uint32_t(static_cast<unsigned char>(d[1])) << 16) |
                              (std::uint32_t(static_cast<unsigned char>(d[2])) << 8) |
                              std::uint32_t(static_cast<unsigned char>(d[3]));
    // Past this check box is at most d.size(), which keeps the loop's reads in range. As the
    // caller cuts data to 512 bytes, a longer ftyp box is rejected.
    if (d.size() < box || box % 4 != 0 || d.substr(4, 4) != "ftyp") {
        return false;
    }
    // A box of 24 bytes has brands at 8, 16 and 20; offset 12 holds the minor version. Three
    // letters are compared, so "mp41" and "mp42" both match.
    for (std::size_t st = 8; st + 3 <= box; st += 4) {
        if (st == 12) {
            continue;
        }
        if (d.substr(st, 3) == "mp4") {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string detect_content_type(std::string_view data) {
    if (data.size() > 512) {
        data = data.substr(0, 512);
    }
    std::size_t ws = 0;
    while (ws < data.size() && is_ws(static_cast<unsigned char>(data[ws]))) {
        ++ws;
    }
    const std::string_view trimmed = data.substr(ws);
    static constexpr std::string_view html[] = {
        "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
        "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P"};
    for (auto sig : html) {
        if (html_sig(trimmed, sig)) {
            return "text/html; charset=utf-8";
        }
    }
    if (trimmed.starts_with("<!--")) {
        return "text/html; charset=utf-8";
    }
    if (trimmed.starts_with("<?xml")) {
        return "text/xml; charset=utf-8";
    }
    // The sv literals carry their own length. Measured as a C string, a signature starting with
    // \x00 would be empty and match all data.
    struct Exact {
        std::string_view sig;
        const char* type;
    };
    using namespace std::string_view_literals;
    static constexpr Exact exact_head[] = {
        {"%PDF-"sv, "application/pdf"},
        {"%!PS-Adobe-"sv, "application/postscript"},
    };
    for (const auto& e : exact_head) {
        if (data.starts_with(e.sig)) {
            return e.type;
        }
    }
    // Bytes masked to zero still count towards the length: input of just FE FF is too short here
    // and ends up as UTF-8 text.
    if (masked(data, "\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv)) {
        return "text/plain; charset=utf-16be";
    }
    if (masked(data, "\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv)) {
        return "text/plain; charset=utf-16le";
    }
    if (masked(data, "\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv)) {
        return "text/plain; charset=utf-8";
    }
    static constexpr Exact exact[] = {
        {"\x00\x00\x01\x00"sv, "image/x-icon"},
        {"\x00\x00\x02\x00"sv, "image/x-icon"},
        {"BM"sv, "image/bmp"},
        {"GIF87a"sv, "image/gif"},
        {"GIF89a"sv, "image/gif"},
    };
    for (const auto& e : exact) {
        if (data.starts_with(e.sig)) {
            return e.type;
        }
    }
    // Compares bytes 0-3 and 8-11 and ignores the size field between them, so RIFF files are told
    // apart by their form type.
    const auto any4 = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;
    if (masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
               "RIFF\x00\x00\x00\x00WEBPVP"sv)) {
        return "image/webp";
    }
    static constexpr Exact media[] = {
        {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
        {"\xFF\xD8\xFF"sv, "image/jpeg"},
    };
    for (const auto& e : media) {
        if (data.starts_with(e.sig)) {
            return e.type;
        }
    }
    // The literal is split because "\x00A" would be read as a single hex escape, the byte 0x0A.
    if (masked(data, any4,
               "FORM\x00\x00\x00\x00"
               "AIFF"sv)) {
        return "audio/aiff";
    }
    if (data.starts_with("ID3")) {
        return "audio/mpeg";
    }
    if (data.starts_with("OggS\x00"sv)) {
        return "application/ogg";
    }
    if (data.starts_with("MThd\x00\x00\x00\x06"sv)) {
        return "audio/midi";
    }
    if (masked(data, any4,
               "RIFF\x00\x00\x00\x00"
               "AVI "sv)) {
        return "video/avi";
    }
    if (masked(data, any4,
               "RIFF\x00\x00\x00\x00"
               "WAVE"sv)) {
        return "audio/wave";
    }
    if (mp4_sig(data)) {
        return "video/mp4";
    }
    // Has to run before the byte scan, which would report signatures containing NUL, such as
    // font/ttf, as application/octet-stream.
    static constexpr Exact tail[] = {
        {"\x1A\x45\xDF\xA3"sv, "video/webm"},
        {"wOFF"sv, "font/woff"},
        {"wOF2"sv, "font/woff2"},
        {"OTTO"sv, "font/otf"},
        {"ttcf"sv, "font/collection"},
        {"\x00\x01\x00\x00"sv, "font/ttf"},
        {"\x1F\x8B\x08"sv, "application/x-gzip"},
        {"PK\x03\x04"sv, "application/zip"},
        {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
        {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
        {"\x00\x61\x73\x6D"sv, "application/wasm"},
    };
    for (const auto& e : tail) {
        if (data.starts_with(e.sig)) {
            return e.type;
        }
    }
    // Tab, LF, FF, CR and ESC (0x1B) pass as text, so starting after the whitespace misses
    // nothing. Bytes from 0x80 up pass too, without a check that they form valid UTF-8.
    for (std::size_t i = ws; i < data.size(); ++i) {
        const auto b = static_cast<unsigned char>(data[i]);
        if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
            return "application/octet-stream";
        }
    }
    return "text/plain; charset=utf-8";
}

}  // namespace velza::utils
