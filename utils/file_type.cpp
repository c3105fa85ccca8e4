#include "utils/media_types.h"

#include <cstdint>

namespace velza::utils {

namespace {

// The sniffed prefix: every access is bounds-checked, since callers hand us anything from one
// byte to a few hundred, and a truncated header must simply not match.
class Bytes {
  public:
    explicit Bytes(std::string_view b) : b_(b) {}
    [[nodiscard]] std::size_t size() const { return b_.size(); }
    [[nodiscard]] bool has(std::size_t n) const { return b_.size() >= n; }
    [[nodiscard]] unsigned at(std::size_t i) const {
        return i < b_.size() ? static_cast<unsigned char>(b_[i]) : 0u;
    }
    // The literal stands at offset off.
    [[nodiscard]] bool is(std::size_t off, std::string_view lit) const {
        return off <= b_.size() && b_.size() - off >= lit.size() &&
               b_.substr(off, lit.size()) == lit;
    }
    [[nodiscard]] std::string_view sub(std::size_t off, std::size_t n) const {
        if (off >= b_.size()) {
            return {};
        }
        return b_.substr(off, n);
    }
    [[nodiscard]] std::uint32_t be32(std::size_t i) const {
        return (at(i) << 24) | (at(i + 1) << 16) | (at(i + 2) << 8) | at(i + 3);
    }
    [[nodiscard]] std::uint32_t le32(std::size_t i) const {
        return at(i) | (at(i + 1) << 8) | (at(i + 2) << 16) | (at(i + 3) << 24);
    }
    [[nodiscard]] unsigned le16(std::size_t i) const { return at(i) | (at(i + 1) << 8); }

  private:
    std::string_view b_;
};

using namespace std::string_view_literals;

// A detector looks at one format or one family of formats sharing a container, and gives the
// MIME type it recognises, or "" for none.
using Detector = std::string_view (*)(const Bytes&);

// --- images with fixed magic numbers --------------------------------------------------------

std::string_view jpeg(const Bytes& b) {
    return b.is(0, "\xFF\xD8\xFF"sv) ? "image/jpeg" : "";
}

std::string_view png(const Bytes& b) {
    return b.is(0, "\x89PNG\r\n\x1A\n"sv) ? "image/png" : "";
}

std::string_view gif(const Bytes& b) {
    return b.is(0, "GIF87a"sv) || b.is(0, "GIF89a"sv) ? "image/gif" : "";
}

// JPEG 2000 and JPEG XL both open with a 12-byte signature box; JPEG XL also has a bare
// codestream form.
std::string_view signature_boxes(const Bytes& b) {
    if (b.is(0, "\x00\x00\x00\x0CjP  \r\n\x87\n"sv)) {
        return "image/jp2";
    }
    if (b.is(0, "\x00\x00\x00\x0CJXL \r\n\x87\n"sv) || b.is(0, "\xFF\x0A"sv)) {
        return "image/jxl";
    }
    return "";
}

// TIFF and the formats built on its header. Canon's CR2 is a little-endian TIFF whose header
// carries "CR" and major version 2 right after the first IFD offset, so it is told apart
// before the generic TIFF answer.
std::string_view tiff_family(const Bytes& b) {
    if (b.is(0, "II*\0"sv) && b.is(8, "CR\x02"sv)) {
        return "image/x-canon-cr2";
    }
    if (b.is(0, "II*\0"sv) || b.is(0, "MM\0*"sv) || b.is(0, "II+\0"sv) || b.is(0, "MM\0+"sv)) {
        return "image/tiff";
    }
    // JPEG XR (HD Photo): "II", then 0xBC and the format version.
    if (b.is(0, "II\xBC"sv)) {
        return "image/vnd.ms-photo";
    }
    return "";
}

// "BM" alone is too weak (a text may start so); the size of the DIB header that follows the
// 14-byte file header must be one of the published header versions.
std::string_view bmp(const Bytes& b) {
    if (!b.is(0, "BM"sv) || !b.has(18)) {
        return "";
    }
    switch (b.le32(14)) {
        case 12:
        case 16:
        case 40:
        case 52:
        case 56:
        case 64:
        case 108:
        case 124:
            return "image/bmp";
        default:
            return "";
    }
}

std::string_view psd(const Bytes& b) {
    return b.is(0, "8BPS"sv) ? "image/vnd.adobe.photoshop" : "";
}

// An icon directory: reserved 0, type 1, at least one image, and the first entry's reserved
// byte 0.
std::string_view ico(const Bytes& b) {
    if (b.is(0, "\0\0\x01\0"sv) && b.has(10) && b.le16(4) > 0 && b.at(9) == 0) {
        return "image/vnd.microsoft.icon";
    }
    return "";
}

// AutoCAD drawings start with the version code "AC10" and two more digits.
std::string_view dwg(const Bytes& b) {
    auto digit = [&](std::size_t i) { return b.at(i) >= '0' && b.at(i) <= '9'; };
    return b.is(0, "AC10"sv) && digit(4) && digit(5) ? "image/vnd.dwg" : "";
}

// --- RIFF and IFF containers ------------------------------------------------------------------

std::string_view riff(const Bytes& b) {
    if (!(b.is(0, "RIFF"sv) || b.is(0, "RF64"sv))) {
        return "";
    }
    if (b.is(8, "WAVE"sv)) {
        return "audio/x-wav";
    }
    if (b.is(0, "RIFF"sv)) {
        if (b.is(8, "AVI "sv)) {
            return "video/x-msvideo";
        }
        if (b.is(8, "WEBP"sv)) {
            return "image/webp";
        }
        if (b.is(8, "RMID"sv)) {
            return "audio/midi";
        }
    }
    return "";
}

std::string_view aiff(const Bytes& b) {
    return b.is(0, "FORM"sv) && (b.is(8, "AIFF"sv) || b.is(8, "AIFC"sv)) ? "audio/x-aiff" : "";
}

// --- ISO base media files (MP4 and its relatives) ----------------------------------------------

// The MIME type a brand of the "ftyp" box stands for; "" for brands that say nothing specific.
std::string_view brand_type(std::string_view brand) {
    static constexpr std::pair<std::string_view, std::string_view> kBrands[] = {
        {"M4V ", "video/x-m4v"},     {"M4VH", "video/x-m4v"}, {"M4VP", "video/x-m4v"},
        {"M4A ", "audio/m4a"},       {"M4B ", "audio/m4a"},   {"M4P ", "audio/m4a"},
        {"qt  ", "video/quicktime"}, {"heic", "image/heif"},  {"heix", "image/heif"},
        {"hevc", "image/heif"},      {"hevx", "image/heif"},  {"heim", "image/heif"},
        {"heis", "image/heif"},      {"hevm", "image/heif"},  {"hevs", "image/heif"},
        {"mif1", "image/heif"},      {"msf1", "image/heif"},  {"mif2", "image/heif"},
        {"avif", "image/avif"},      {"avis", "image/avif"},  {"crx ", "image/x-canon-cr3"},
        {"isom", "video/mp4"},       {"iso2", "video/mp4"},   {"iso3", "video/mp4"},
        {"iso4", "video/mp4"},       {"iso5", "video/mp4"},   {"iso6", "video/mp4"},
        {"mp41", "video/mp4"},       {"mp42", "video/mp4"},   {"mp71", "video/mp4"},
        {"avc1", "video/mp4"},       {"dash", "video/mp4"},   {"mmp4", "video/mp4"},
        {"MSNV", "video/mp4"},       {"NDAS", "video/mp4"},   {"NDSC", "video/mp4"},
        {"NDSH", "video/mp4"},       {"NDSS", "video/mp4"},   {"NDXC", "video/mp4"},
        {"F4V ", "video/mp4"},       {"F4P ", "video/mp4"},   {"XAVC", "video/mp4"},
    };
    for (const auto& [name, mime] : kBrands) {
        if (brand == name) {
            return mime;
        }
    }
    // The 3GPP families: "3gp4".."3gp9", "3ge6", "3gg6", "3gr6", "3gs7", ...; 3GPP2 is "3g2x".
    if (brand.size() == 4 && brand.substr(0, 2) == "3g") {
        return brand[2] == '2' ? "video/3gpp2" : "video/3gpp";
    }
    return "";
}

std::string_view iso_media(const Bytes& b) {
    if (b.is(4, "ftyp"sv) && b.has(12)) {
        // The major brand decides; a major brand we do not know (a vendor's own) falls back to
        // the first compatible brand that we do.
        if (auto t = brand_type(b.sub(8, 4)); !t.empty()) {
            return t;
        }
        std::size_t end = b.be32(0);
        if (end > b.size()) {
            end = b.size();
        }
        for (std::size_t off = 16; off + 4 <= end; off += 4) {
            if (auto t = brand_type(b.sub(off, 4)); !t.empty()) {
                return t;
            }
        }
        return "";
    }
    // QuickTime files from before "ftyp" existed open with one of these atoms.
    static constexpr std::string_view kAtoms[] = {"moov", "mdat", "wide", "free", "skip", "pnot"};
    for (auto atom : kAtoms) {
        if (b.is(4, atom)) {
            std::uint32_t size = b.be32(0);
            // 0 (to the end of the file) and 1 (64-bit size follows) are valid for mdat only.
            if (size >= 8 || (atom == "mdat" && size <= 1)) {
                return "video/quicktime";
            }
        }
    }
    return "";
}

// --- Matroska and WebM -------------------------------------------------------------------------

// Reads an EBML variable-length integer at off. With keep_marker the length marker bit stays
// (element IDs are written that way). Gives false when it does not fit or is malformed.
bool ebml_vint(const Bytes& b, std::size_t& off, bool keep_marker, std::uint64_t& out) {
    if (off >= b.size()) {
        return false;
    }
    const unsigned first = b.at(off);
    if (first == 0) {
        return false;
    }
    std::size_t len = 1;
    while ((first & (0x80u >> (len - 1))) == 0) {
        ++len;
    }
    if (off + len > b.size()) {
        return false;
    }
    std::uint64_t v = keep_marker ? first : (first & ((0x80u >> (len - 1)) - 1));
    for (std::size_t i = 1; i < len; ++i) {
        v = (v << 8) | b.at(off + i);
    }
    off += len;
    out = v;
    return true;
}

// Both are EBML documents; only the DocType element of the EBML header tells WebM from
// Matroska, so walk the header's children until it turns up.
std::string_view ebml(const Bytes& b) {
    if (!b.is(0, "\x1A\x45\xDF\xA3"sv)) {
        return "";
    }
    std::size_t off = 4;
    std::uint64_t header_size = 0;
    if (!ebml_vint(b, off, false, header_size)) {
        return "";
    }
    const std::size_t end = header_size < b.size() - off ? off + header_size : b.size();
    while (off < end) {
        std::uint64_t id = 0;
        std::uint64_t size = 0;
        if (!ebml_vint(b, off, true, id) || !ebml_vint(b, off, false, size)) {
            return "";
        }
        if (size > b.size() - off) {
            return "";
        }
        if (id == 0x4282) {
            std::string_view doc = b.sub(off, size);
            while (!doc.empty() && doc.back() == '\0') {
                doc.remove_suffix(1);
            }
            if (doc == "webm") {
                return "video/webm";
            }
            if (doc == "matroska") {
                return "video/x-matroska";
            }
            return "";
        }
        off += size;
    }
    return "";
}

// --- other video containers --------------------------------------------------------------------

std::string_view flv(const Bytes& b) {
    return b.is(0, "FLV\x01"sv) ? "video/x-flv" : "";
}

// The ASF header object's GUID, 75B22630-668E-11CF-A6D9-00AA0062CE6C, as it is stored.
std::string_view asf(const Bytes& b) {
    return b.is(0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"sv)
               ? "video/x-ms-wmv"
               : "";
}

// MPEG-1/2 program streams start with a pack header, elementary video streams with a sequence
// header.
std::string_view mpeg_video(const Bytes& b) {
    return b.is(0, "\0\0\x01\xBA"sv) || b.is(0, "\0\0\x01\xB3"sv) ? "video/mpeg" : "";
}

// Transport streams have no header: the sync byte 0x47 recurs every 188 bytes (every 192 with
// the 4-byte time stamps of M2TS). Two sync bytes in a row are required.
std::string_view mpeg_ts(const Bytes& b) {
    if (b.has(189) && b.at(0) == 0x47 && b.at(188) == 0x47) {
        return "video/mp2t";
    }
    if (b.has(197) && b.at(4) == 0x47 && b.at(196) == 0x47) {
        return "video/mp2t";
    }
    return "";
}

// --- audio -------------------------------------------------------------------------------------

std::string_view simple_audio(const Bytes& b) {
    if (b.is(0, "MThd"sv)) {
        return "audio/midi";
    }
    if (b.is(0, "OggS"sv)) {
        return "audio/ogg";
    }
    if (b.is(0, "fLaC"sv)) {
        return "audio/x-flac";
    }
    if (b.is(0, "#!AMR-WB\n"sv)) {
        return "audio/amr-wb";
    }
    if (b.is(0, "#!AMR"sv)) {
        return "audio/amr";
    }
    if (b.is(0, "ADIF"sv)) {
        return "audio/aac";
    }
    return "";
}

// An ADTS frame header: a 12-bit sync word and layer 00 (MPEG audio proper never uses layer
// 00), and a sampling frequency index that exists.
bool adts_at(const Bytes& b, std::size_t off) {
    return b.has(off + 3) && b.at(off) == 0xFF && (b.at(off + 1) & 0xF6) == 0xF0 &&
           ((b.at(off + 2) >> 2) & 0x0F) <= 12;
}

// Length in bytes of the MPEG audio frame whose header is at off, 0 when that is no valid
// header. Bit rates and sampling rates from ISO/IEC 11172-3 and 13818-3.
std::size_t mpeg_audio_frame(const Bytes& b, std::size_t off) {
    if (!b.has(off + 4) || b.at(off) != 0xFF || (b.at(off + 1) & 0xE0) != 0xE0) {
        return 0;
    }
    const unsigned version = (b.at(off + 1) >> 3) & 3;  // 0: 2.5, 1: reserved, 2: 2, 3: 1
    const unsigned layer = (b.at(off + 1) >> 1) & 3;    // 1: III, 2: II, 3: I
    const unsigned rate_index = b.at(off + 2) >> 4;
    const unsigned freq_index = (b.at(off + 2) >> 2) & 3;
    const unsigned padding = (b.at(off + 2) >> 1) & 1;
    // Free-format (index 0) frames cannot be checked, and are too rare to be worth the risk of
    // taking other data for audio.
    if (version == 1 || layer == 0 || rate_index == 0 || rate_index == 15 || freq_index == 3) {
        return 0;
    }
    static constexpr unsigned kRates[2][3][15] = {
        {// MPEG-1: layer I, II, III
         {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {// MPEG-2 and 2.5: layer I, II, III
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    static constexpr unsigned kFreqs[4][3] = {
        {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    const bool mpeg1 = version == 3;
    const unsigned kbps = kRates[mpeg1 ? 0 : 1][3 - layer][rate_index];
    const unsigned freq = kFreqs[version][freq_index];
    if (layer == 3) {
        return (12 * kbps * 1000 / freq + padding) * 4;
    }
    const unsigned factor = (layer == 1 && !mpeg1) ? 72 : 144;
    return factor * kbps * 1000 / freq + padding;
}

// A frame header, and the next frame's header too when it falls inside what we have: one
// header alone matches too much (a UTF-16 byte-order mark looks like one).
bool mpeg_audio_at(const Bytes& b, std::size_t off) {
    const std::size_t len = mpeg_audio_frame(b, off);
    if (len == 0) {
        return false;
    }
    if (off + len + 2 <= b.size()) {
        return b.at(off + len) == 0xFF && (b.at(off + len + 1) & 0xE0) == 0xE0;
    }
    // FF FE is also the byte-order mark of UTF-16 text; as audio it would be layer I with a
    // CRC, which hardly exists, so it counts only when the next frame confirms it.
    return b.at(off + 1) != 0xFE;
}

// An ID3v2 tag says nothing about what follows it: MP3 mostly, but AAC and FLAC files carry
// such tags too. Skip the tag when it fits and look.
std::string_view mpeg_audio(const Bytes& b) {
    if (b.is(0, "ID3"sv) && b.has(10)) {
        const std::uint32_t size = ((b.at(6) & 0x7F) << 21) | ((b.at(7) & 0x7F) << 14) |
                                   ((b.at(8) & 0x7F) << 7) | (b.at(9) & 0x7F);
        const std::size_t next = 10 + std::size_t{size} + ((b.at(5) & 0x10) ? 10 : 0);
        if (b.is(next, "fLaC"sv)) {
            return "audio/x-flac";
        }
        if (adts_at(b, next)) {
            return "audio/aac";
        }
        return "audio/mpeg";
    }
    if (adts_at(b, 0)) {
        return "audio/aac";
    }
    if (mpeg_audio_at(b, 0)) {
        return "audio/mpeg";
    }
    return "";
}

// --- non-media kinds, so that they are never taken for media --------------------------------

struct Magic {
    std::size_t offset;
    std::string_view bytes;
    std::string_view mime;
};

constexpr Magic kOtherKinds[] = {
    {0, "PK\x03\x04"sv, "application/zip"},
    {0, "PK\x05\x06"sv, "application/zip"},
    {0, "PK\x07\x08"sv, "application/zip"},
    {0, "\x1F\x8B"sv, "application/gzip"},
    {0, "BZh"sv, "application/x-bzip2"},
    {0,
     "\xFD"
     "7zXZ\0"sv,
     "application/x-xz"},
    {0, "7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed"},
    {0, "Rar!\x1A\x07"sv, "application/vnd.rar"},
    {0, "\x28\xB5\x2F\xFD"sv, "application/zstd"},
    {0, "LZIP"sv, "application/x-lzip"},
    {0, "!<arch>\ndebian"sv, "application/vnd.debian.binary-package"},
    {0, "!<arch>\n"sv, "application/x-unix-archive"},
    {0, "%PDF-"sv, "application/pdf"},
    {0, "%!PS"sv, "application/postscript"},
    {0, "{\\rtf"sv, "application/rtf"},
    {0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, "application/x-ole-storage"},
    {0, "SQLite format 3\0"sv, "application/vnd.sqlite3"},
    {0,
     "\x7F"
     "ELF"sv,
     "application/x-executable"},
    {0, "MZ"sv, "application/vnd.microsoft.portable-executable"},
    {0, "\xFE\xED\xFA\xCE"sv, "application/x-mach-binary"},
    {0, "\xFE\xED\xFA\xCF"sv, "application/x-mach-binary"},
    {0, "\xCE\xFA\xED\xFE"sv, "application/x-mach-binary"},
    {0, "\xCF\xFA\xED\xFE"sv, "application/x-mach-binary"},
    {0, "\0asm"sv, "application/wasm"},
    {0, "FWS"sv, "application/x-shockwave-flash"},
    {0, "CWS"sv, "application/x-shockwave-flash"},
    {0, "wOFF"sv, "font/woff"},
    {0, "wOF2"sv, "font/woff2"},
    {0, "OTTO"sv, "font/otf"},
    {0, "\0\x01\0\0\0"sv, "font/ttf"},
};

std::string_view other_kinds(const Bytes& b) {
    // An EPUB is a zip whose first entry, stored uncompressed, is its MIME type.
    if (b.is(0, "PK\x03\x04"sv) && b.is(30, "mimetypeapplication/epub+zip"sv)) {
        return "application/epub+zip";
    }
    for (const auto& m : kOtherKinds) {
        if (b.is(m.offset, m.bytes)) {
            return m.mime;
        }
    }
    // POSIX tar: "ustar" at 257. The caller's 261 bytes hold only its first four letters.
    if (b.is(257, "ustar"sv) || (b.size() == 261 && b.is(257, "usta"sv))) {
        return "application/x-tar";
    }
    return "";
}

// Tried in this order; the first answer wins. Signatures that are prefixes or special cases of
// others come before them (CR2 before TIFF, the MP4 brands inside one detector, ID3 before the
// frame sync).
constexpr Detector kDetectors[] = {
    jpeg,         png,        gif,         signature_boxes,
    iso_media,    riff,       tiff_family, bmp,
    psd,          dwg,        ico,         ebml,
    flv,          asf,        mpeg_video,  aiff,
    simple_audio, mpeg_audio, mpeg_ts,     other_kinds,
};

}  // namespace

Result<FileType> sniff_file_type(std::string_view buf) {
    if (buf.empty()) {
        return fail("empty buffer");
    }
    const Bytes b(buf);
    for (Detector d : kDetectors) {
        std::string_view mime = d(b);
        if (!mime.empty()) {
            const auto slash = mime.find('/');
            return FileType{std::string(mime.substr(0, slash)),
                            std::string(mime.substr(slash + 1))};
        }
    }
    return FileType{};
}

}  // namespace velza::utils
