// The sniffer against headers built byte by byte from the formats' published layouts: every media
// name renderers may see, the near misses that must go to the more specific name, non-media kinds
// that must never pass for media, and content that must stay unrecognised.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/media_types.h"

namespace velza::utils {
namespace {

using namespace std::string_literals;

// Most significant byte first, each cast keeping the low eight bits: be32(0x6C) gives 00 00 00 6C.
// The braced list builds a string of exactly four bytes, zeros included, where a C string would
// end at the first zero.
std::string be32(unsigned v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// The mirror of be32, least significant byte first: le32(0x1036) gives 36 10 00 00. RIFF, BMP and
// icon fields are stored this way.
std::string le32(unsigned v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}

// An ISO base media "ftyp" box followed by the start of a "moov" box.
std::string ftyp(const std::string& major, const std::vector<std::string>& compatible) {
    // Major brand, minor version, then the compatible brands. A brand takes exactly four
    // characters, so short ones need their blanks ("qt  ", "M4V "); a missing blank would shift
    // what follows it.
    std::string body = major + be32(0x200);
    for (const auto& c : compatible) {
        body += c;
    }
    // The box size counts its own eight bytes of size and type: one compatible brand makes a body
    // of 4 + 4 + 4 = 12 and a size of 20. Of the moov box only the eight-byte header follows.
    return be32(static_cast<unsigned>(8 + body.size())) + "ftyp" + body + be32(0x6C) + "moov";
}

// An EBML header as Matroska muxers write it, with the given DocType.
std::string ebml(const std::string& doctype) {
    // Each element is a two-byte ID, a size and a value. A one-byte size has its top bit set as a
    // length marker, so 0x81 means one byte of value and "matroska", eight letters, gets 0x88. The
    // one-byte form holds for DocTypes shorter than 127 characters.
    std::string body =
        "\x42\x86\x81\x01"s  // EBMLVersion 1
        "\x42\xF7\x81\x01"s  // EBMLReadVersion 1
        "\x42\xF2\x81\x04"s  // EBMLMaxIDLength 4
        "\x42\xF3\x81\x08"s  // EBMLMaxSizeLength 8
        "\x42\x82"s +        // DocType
        static_cast<char>(0x80 | doctype.size()) +
        doctype +
        "\x42\x87\x81\x04"s   // DocTypeVersion 4
        "\x42\x85\x81\x02"s;  // DocTypeReadVersion 2
    // The header size is written in the same one-byte form, so the body must stay below 127 bytes.
    // It is 27 bytes plus the DocType: 35 for "matroska" (0xA3), 31 for "webm" (0x9F).
    return "\x1A\x45\xDF\xA3"s + static_cast<char>(0x80 | body.size()) + body +
           "\x18\x53\x80\x67\x01\x00\x00\x00"s;  // the Segment that follows
}

std::string riff(const std::string& form, const std::string& first_chunk) {
    // The form and the chunk name must be four characters each for the offsets to hold. The outer
    // size is fixed at 0x1000 although the string is 36 bytes long, as when only the start of a
    // larger file has been read.
    return "RIFF" + le32(0x1000) + form + first_chunk + le32(16) + std::string(16, '\x01');
}

// An ID3v2.4 tag of the given payload size (syncsafe), then what follows the tag.
std::string id3(unsigned size, const std::string& after) {
    std::string tag = "ID3\x04\x00\x00"s;
    // Syncsafe: seven bits to a byte with the top bit clear, so the size can't look like an MPEG
    // frame sync. A size of 2000 is 15 * 128 + 80 and becomes 00 00 0F 50.
    tag += static_cast<char>((size >> 21) & 0x7F);
    tag += static_cast<char>((size >> 14) & 0x7F);
    tag += static_cast<char>((size >> 7) & 0x7F);
    tag += static_cast<char>(size & 0x7F);
    // The four letters of the frame name count towards the payload, so size must be at least 4; a
    // smaller one would wrap around and ask for a string of some four billion zeros. The tag
    // header is ten bytes, so with size 40 the text in after begins at offset 50.
    return tag + "TIT2"s + std::string(size - 4, '\0') + after;
}

// MPEG-1 layer III, 128 kbit/s, 44.1 kHz: 417-byte frames, longer than what is sniffed.
const std::string kMp3Frame = "\xFF\xFB\x90\x64"s + std::string(60, '\x55');
// ADTS, AAC LC, 44.1 kHz, stereo.
const std::string kAdtsFrame = "\xFF\xF1\x50\x80\x02\x1F\xFC"s + std::string(20, '\x21');

// One row of a table. The bytes are a std::string because headers contain zeros; mime is compared
// with what sniff returns, so "/" stands for content that was not recognised.
struct Case {
    const char* name;
    std::string bytes;
    std::string mime;
};

// Folds the three outcomes into one string that a table can hold. Unrecognised content is a
// success with both names empty and gives "/", while a failure gives "error: ..." and so can't
// match an expected name.
std::string sniff(const std::string& bytes) {
    auto t = sniff_file_type(bytes);
    if (!t) {
        return "error: " + t.error().message();
    }
    return t->type + "/" + t->subtype;
}

// Three tests share this table: a row added here is sniffed whole, padded to 261 bytes and cut at
// every length, and it counts as the fixture for its media name.
std::vector<Case> media_cases() {
    // Literals with inner zeros need the s suffix, or they would end at the first zero. Some are
    // split because a hex escape takes in all hex digits that follow: \x00 directly before "Exif"
    // would swallow the E. The MPEG-2 layer III row has its second header where the first frame
    // ends: 72 * 64000 / 24000 = 192 bytes, which is 4 + 188.
    return {
        // video
        {"mp4 isom", ftyp("isom", {"isom", "iso2", "avc1", "mp41"}), "video/mp4"},
        {"mp4 mp42", ftyp("mp42", {"mp42", "isom"}), "video/mp4"},
        {"mp4 vendor brand with mp4 compatible", ftyp("XYZ1", {"XYZ1", "mp41"}), "video/mp4"},
        {"m4v", ftyp("M4V ", {"M4V ", "M4A ", "mp42", "isom"}), "video/x-m4v"},
        {"m4v compatible only", ftyp("XYZ1", {"M4V ", "mp42"}), "video/x-m4v"},
        {"3gp4", ftyp("3gp4", {"isom", "3gp4"}), "video/3gpp"},
        {"3gp6", ftyp("3gp6", {"isom", "mp42"}), "video/3gpp"},
        {"3gp5 mp4 compatible", ftyp("3gp5", {"mp41", "3gp5"}), "video/3gpp"},
        {"quicktime ftyp", ftyp("qt  ", {"qt  "}), "video/quicktime"},
        {"quicktime moov first", be32(0x3000) + "moov" + be32(0x6C) + "mvhd", "video/quicktime"},
        {"quicktime wide mdat", be32(8) + "wide" + be32(0x4000) + "mdat", "video/quicktime"},
        {"matroska", ebml("matroska"), "video/x-matroska"},
        {"webm", ebml("webm"), "video/webm"},
        {"avi", riff("AVI ", "LIST"), "video/x-msvideo"},
        {"asf",
         "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"s +
             std::string(14, '\x02'),
         "video/x-ms-wmv"},
        {"mpeg program stream", "\x00\x00\x01\xBA\x44\x00\x04\x00\x04\x01\x01\x89\xC3\xF8"s,
         "video/mpeg"},
        {"mpeg video sequence", "\x00\x00\x01\xB3\x04\x00\x30\x13\xFF\xFF\xE0\x18"s, "video/mpeg"},
        {"flv", "FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00"s, "video/x-flv"},
        // audio
        {"midi", "MThd\x00\x00\x00\x06\x00\x01\x00\x02\x01\xE0MTrk"s, "audio/midi"},
        {"mp3 id3", id3(40, kMp3Frame), "audio/mpeg"},
        {"mp3 id3 longer than the buffer", id3(2000, ""), "audio/mpeg"},
        {"mp3 frame sync", kMp3Frame, "audio/mpeg"},
        {"mp3 mpeg-2 layer iii 64k",
         "\xFF\xF3\x84\xC4"s + std::string(188, '\0') + "\xFF\xF3\x84\xC4"s, "audio/mpeg"},
        {"mp2 layer ii", "\xFF\xFD\x94\x04"s + std::string(40, '\0'), "audio/mpeg"},
        {"m4a", ftyp("M4A ", {"M4A ", "mp42", "isom"}), "audio/m4a"},
        {"m4b audiobook", ftyp("M4B ", {"M4B ", "mp42"}), "audio/m4a"},
        {"ogg", "OggS\x00\x02"s + std::string(8, '\0') + "\x01\x02\x03\x04"s, "audio/ogg"},
        {"flac", "fLaC\x00\x00\x00\x22"s + std::string(34, '\x10'), "audio/x-flac"},
        {"flac after id3", id3(20, "fLaC\x00\x00\x00\x22"s), "audio/x-flac"},
        {"wav", riff("WAVE", "fmt "), "audio/x-wav"},
        {"wav rf64", "RF64\xFF\xFF\xFF\xFFWAVEds64"s, "audio/x-wav"},
        {"amr", "#!AMR\n\x3C\x48\xF5\x1F\x96\x66\x79\xE1"s, "audio/amr"},
        {"aac adts", kAdtsFrame, "audio/aac"},
        {"aac adts mpeg-2", "\xFF\xF9\x50\x80\x02\x1F\xFC"s, "audio/aac"},
        {"aac after id3", id3(30, kAdtsFrame), "audio/aac"},
        {"aac adif", "ADIF\x00\x00\x00\x00"s, "audio/aac"},
        {"aiff", "FORM"s + be32(0x1000) + "AIFFCOMM", "audio/x-aiff"},
        {"aifc", "FORM"s + be32(0x1000) + "AIFCFVER", "audio/x-aiff"},
        // images
        {"jpeg jfif", "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00"s, "image/jpeg"},
        {"jpeg exif",
         "\xFF\xD8\xFF\xE1\x10\x00"
         "Exif\x00\x00"s,
         "image/jpeg"},
        {"jp2", "\x00\x00\x00\x0CjP  \r\n\x87\n"s + be32(20) + "ftypjp2 " + be32(0) + "jp2 ",
         "image/jp2"},
        {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
        {"gif87a", "GIF87a\x10\x00\x10\x00"s, "image/gif"},
        {"gif89a", "GIF89a\x10\x00\x10\x00"s, "image/gif"},
        {"webp", riff("WEBP", "VP8 "), "image/webp"},
        {"canon cr2",
         "II*\x00\x10\x00\x00\x00"
         "CR\x02\x00"s +
             std::string(8, '\0'),
         "image/x-canon-cr2"},
        {"tiff little-endian", "II*\x00\x08\x00\x00\x00\x0E\x00"s, "image/tiff"},
        {"tiff big-endian", "MM\x00*\x00\x00\x00\x08\x00\x0E"s, "image/tiff"},
        {"bigtiff", "II+\x00\x08\x00\x00\x00\x10\x00\x00\x00"s, "image/tiff"},
        {"bmp v3", "BM"s + le32(0x1036) + le32(0) + le32(54) + le32(40) + le32(16) + le32(16),
         "image/bmp"},
        {"bmp v5", "BM"s + le32(0x1036) + le32(0) + le32(138) + le32(124) + le32(16), "image/bmp"},
        {"jpeg xr", "II\xBC\x01\x20\x00\x00\x00"s, "image/vnd.ms-photo"},
        {"photoshop", "8BPS\x00\x01\x00\x00\x00\x00\x00\x00\x00\x03"s, "image/vnd.adobe.photoshop"},
        {"icon",
         "\x00\x00\x01\x00\x01\x00\x10\x10\x00\x00\x01\x00\x20\x00"s + le32(0x468) + le32(22),
         "image/vnd.microsoft.icon"},
        {"heic", ftyp("heic", {"mif1", "heic"}), "image/heif"},
        {"heif mif1", ftyp("mif1", {"mif1", "heic"}), "image/heif"},
        {"dwg", "AC1032\x00\x00\x00\x00\x00\x00"s, "image/vnd.dwg"},
        {"dwg 2000", "AC1015\x00\x00\x00\x00\x00\x00"s, "image/vnd.dwg"},
    };
}

TEST(SniffFileType, NamesEveryMediaKind) {
    for (const auto& c : media_cases()) {
        EXPECT_EQ(sniff(c.bytes), c.mime) << c.name;
        // The detection buffer is zero-padded to 261 bytes: the padding must change nothing.
        std::string padded = c.bytes;
        // The max keeps resize from cutting a longer fixture: the ID3 row with a 2000-byte payload
        // has 2010 bytes and goes in whole.
        padded.resize(std::max<std::size_t>(padded.size(), 261), '\0');
        EXPECT_EQ(sniff(padded), c.mime) << c.name << " (padded)";
    }
}

// Checks the table, not the sniffer: a name in this list without a row in media_cases fails here.
// The check runs one way, so a new media name has to be added to the list by hand as well.
TEST(SniffFileType, CoversEveryListedMediaName) {
    const std::vector<std::string> listed = {
        "video/mp4",
        "video/x-m4v",
        "video/x-matroska",
        "video/webm",
        "video/quicktime",
        "video/x-msvideo",
        "video/x-ms-wmv",
        "video/mpeg",
        "video/x-flv",
        "video/3gpp",
        "audio/midi",
        "audio/mpeg",
        "audio/m4a",
        "audio/ogg",
        "audio/x-flac",
        "audio/x-wav",
        "audio/amr",
        "audio/aac",
        "audio/x-aiff",
        "image/jpeg",
        "image/jp2",
        "image/png",
        "image/gif",
        "image/webp",
        "image/x-canon-cr2",
        "image/tiff",
        "image/bmp",
        "image/vnd.ms-photo",
        "image/vnd.adobe.photoshop",
        "image/vnd.microsoft.icon",
        "image/heif",
        "image/vnd.dwg",
    };
    const auto cases = media_cases();
    for (const auto& mime : listed) {
        bool found = false;
        for (const auto& c : cases) {
            found = found || c.mime == mime;
        }
        EXPECT_TRUE(found) << "no fixture for " << mime;
    }
}

// Pairs of formats that share their first bytes. A CR2 file is a little-endian TIFF with "CR" at
// offset 8, so other letters there must leave plain TIFF; an AVIF file may also list the HEIF
// brand mif1, and the major brand has to decide.
TEST(SniffFileType, SpecificSignaturesWinOverGenericOnes) {
    // Second headers are placed by frame length. At 128 kbit/s and 44.1 kHz a frame is 144 *
    // 128000 / 44100 = 417 bytes, and offset 417 holds "yy", so that row is no audio. At 32 kbit/s
    // it is 104 bytes, 4 + 100, where the next header does stand. Transport packets are 188 bytes,
    // 4 + 184. In the oversized EBML row 41 00 is a two-byte size of 256, more than the buffer
    // holds.
    const std::vector<Case> cases = {
        {"tiff without the CR2 marker", "II*\x00\x10\x00\x00\x00XY\x02\x00"s, "image/tiff"},
        {"CR2 marker in a big-endian TIFF is no CR2",
         "MM\x00*\x00\x00\x00\x10"
         "CR\x02\x00"s,
         "image/tiff"},
        {"riff of an unknown form", riff("CDXA", "fmt "), "/"},
        {"ebml with another doctype", ebml("mkaudio"), "/"},
        {"ebml header cut before the doctype", "\x1A\x45\xDF\xA3\xA3\x42\x86\x81\x01"s, "/"},
        {"ebml with a size past the end", "\x1A\x45\xDF\xA3\x93\x42\x82\x41\x00webm"s, "/"},
        {"ftyp with no brand we know", ftyp("abcd", {"efgh", "ijkl"}), "/"},
        {"ftyp 3gpp2", ftyp("3g2a", {"3g2a"}), "video/3gpp2"},
        {"ftyp avif is no heif", ftyp("avif", {"avif", "mif1", "miaf"}), "image/avif"},
        {"a lone mpeg audio header followed by garbage",
         "\xFF\xFB\x90\x64"s + std::string(413, 'x') + "yy"s, "/"},
        {"two mpeg audio frames in a row",
         "\xFF\xFB\x10\x64"s + std::string(100, '\0') + "\xFF\xFB\x10\x64"s, "audio/mpeg"},
        {"mpeg audio with the reserved version", "\xFF\xEB\x90\x64"s, "/"},
        {"mpeg audio with a bad bit rate", "\xFF\xFB\xF0\x64"s, "/"},
        {"jpeg is no mpeg audio", "\xFF\xD8\xFF\xDB"s, "image/jpeg"},
        {"bmp with a bad header size", "BM"s + le32(0x1036) + le32(0) + le32(54) + le32(41), "/"},
        {"icon directory with no image", "\x00\x00\x01\x00\x00\x00"s + std::string(16, '\0'), "/"},
        {"mpeg transport stream",
         "\x47\x40\x00\x10"s + std::string(184, '\xFF') + "\x47\x40\x00\x11"s +
             std::string(72, '\xFF'),
         "video/mp2t"},
        {"a single transport sync byte", "G" + std::string(260, 'x'), "/"},
        {"amr wide band", "#!AMR-WB\n\x04"s, "audio/amr-wb"},
        {"jpeg xl container", "\x00\x00\x00\x0CJXL \r\n\x87\n"s, "image/jxl"},
        {"jpeg xl codestream", "\xFF\x0A\xFA\x7F"s, "image/jxl"},
        {"canon cr3", ftyp("crx ", {"crx ", "isom"}), "image/x-canon-cr3"},
        {"riff midi", riff("RMID", "data"), "audio/midi"},
    };
    for (const auto& c : cases) {
        std::string padded = c.bytes;
        // Rows already longer than 261 bytes, such as the 419-byte lone MPEG header, keep their
        // length and their tail.
        padded.resize(std::max<std::size_t>(padded.size(), 261), '\0');
        EXPECT_EQ(sniff(padded), c.mime) << c.name;
    }
}

// All names expected here begin with application/ or font/, so code that picks out media by the
// video, audio or image part will pass these files by.
TEST(SniffFileType, RecognisesNonMediaKindsAsSuch) {
    // Two rows depend on offsets. A zip entry's name starts after a 30-byte local header, 10 + 20
    // here, so "mimetype" and the EPUB type follow at 30 and 38. The tar mark "ustar" stands at
    // 257, so a 261-byte buffer ends after "usta", and those four letters must be enough.
    const std::vector<Case> cases = {
        {"zip", "PK\x03\x04\x14\x00\x00\x00\x08\x00"s, "application/zip"},
        {"empty zip", "PK\x05\x06"s + std::string(18, '\0'), "application/zip"},
        {"epub",
         "PK\x03\x04\x0A\x00\x00\x00\x00\x00"s + std::string(20, '\x01') +
             "mimetypeapplication/epub+zip",
         "application/epub+zip"},
        {"gzip", "\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03"s, "application/gzip"},
        {"bzip2", "BZh91AY&SY"s, "application/x-bzip2"},
        {"xz",
         "\xFD"
         "7zXZ\x00\x00\x04"s,
         "application/x-xz"},
        {"7z", "7z\xBC\xAF\x27\x1C\x00\x04"s, "application/x-7z-compressed"},
        {"rar", "Rar!\x1A\x07\x01\x00"s, "application/vnd.rar"},
        {"zstd", "\x28\xB5\x2F\xFD\x24\x00"s, "application/zstd"},
        {"tar",
         std::string(257, 'a') + "ustar\x00"
                                 "00"s,
         "application/x-tar"},
        {"tar in the 261-byte detection buffer", std::string(257, 'a') + "usta"s,
         "application/x-tar"},
        {"pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3"s, "application/pdf"},
        {"postscript", "%!PS-Adobe-3.0\n"s, "application/postscript"},
        {"rtf", "{\\rtf1\\ansi"s, "application/rtf"},
        {"ole", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\x00\x00"s, "application/x-ole-storage"},
        {"sqlite", "SQLite format 3\x00\x10\x00"s, "application/vnd.sqlite3"},
        {"elf",
         "\x7F"
         "ELF\x02\x01\x01\x00"s,
         "application/x-executable"},
        {"pe", "MZ\x90\x00\x03\x00\x00\x00"s, "application/vnd.microsoft.portable-executable"},
        {"mach-o", "\xCF\xFA\xED\xFE\x07\x00\x00\x01"s, "application/x-mach-binary"},
        {"wasm",
         "\x00"
         "asm\x01\x00\x00\x00"s,
         "application/wasm"},
        {"swf", "FWS\x0A"s, "application/x-shockwave-flash"},
        {"woff", "wOFF\x00\x01\x00\x00"s, "font/woff"},
        {"woff2", "wOF2\x00\x01\x00\x00"s, "font/woff2"},
        {"otf", "OTTO\x00\x0A\x00\x80"s, "font/otf"},
        {"ttf", "\x00\x01\x00\x00\x00\x0F\x00\x80"s, "font/ttf"},
        {"deb", "!<arch>\ndebian-binary   "s, "application/vnd.debian.binary-package"},
    };
    for (const auto& c : cases) {
        std::string padded = c.bytes;
        padded.resize(std::max<std::size_t>(padded.size(), 261), '\0');
        EXPECT_EQ(sniff(padded), c.mime) << c.name;
    }
}

// Several rows begin like a real signature: "BM" opens a bitmap, and FF FE, the UTF-16 byte-order
// mark, has the eleven set bits that start an MPEG audio frame, as does a run of 0xFF. A match on
// those first bits alone would turn text into media.
TEST(SniffFileType, LeavesTextAndUnknownContentUnrecognised) {
    const std::vector<Case> cases = {
        {"plain text", "The quick brown fox jumps over the lazy dog.\n", "/"},
        {"subtitles", "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n", "/"},
        {"html", "<!DOCTYPE html>\n<html><head><title>x</title></head></html>\n", "/"},
        {"xml", "<?xml version=\"1.0\"?>\n<root/>\n", "/"},
        {"json", "{\"a\": [1, 2, 3]}\n", "/"},
        {"utf-8 with byte-order mark", "\xEF\xBB\xBFhello\n"s, "/"},
        {"utf-16 text",
         "\xFF\xFEH\x00"
         "e\x00l\x00l\x00o\x00 \x00w\x00o\x00r\x00l\x00"
         "d\x00"s,
         "/"},
        {"text starting with BM", "BMW cars and bikes, a list of models\n", "/"},
        {"text starting with ID", "IDs of the files follow\n", "/"},
        {"zeros", std::string(261, '\0'), "/"},
        {"one byte", "\x89"s, "/"},
        {"all 0xFF", std::string(261, '\xFF'), "/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sniff(c.bytes), c.mime) << c.name;
        std::string padded = c.bytes;
        padded.resize(std::max<std::size_t>(padded.size(), 261), '\0');
        EXPECT_EQ(sniff(padded), c.mime) << c.name << " (padded)";
    }
}

// No bytes at all is a failure, unlike bytes that match nothing, which succeed with empty names.
// The exact message is part of what is checked.
TEST(SniffFileType, EmptyBufferIsAnError) {
    auto t = sniff_file_type("");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "empty buffer");
}

// Every prefix of every fixture: truncated headers must be read safely (the sanitizer builds
// catch any read past the end) and never crash.
TEST(SniffFileType, ReadsTruncatedHeadersSafely) {
    for (const auto& c : media_cases()) {
        // Starts at 1 because an empty buffer is an error by the test above.
        for (std::size_t n = 1; n <= c.bytes.size(); ++n) {
            // A heap copy of exactly n bytes, so that reading past it is caught.
            std::vector<char> exact(c.bytes.begin(), c.bytes.begin() + static_cast<long>(n));
            auto t = sniff_file_type(std::string_view(exact.data(), exact.size()));
            // Only success is asked for, not the name: a cut header may fit a more general kind or
            // none, and neither is an error.
            ASSERT_TRUE(t) << c.name << " cut at " << n;
        }
    }
}

// A different function with other rules: detect_content_type returns a complete header value,
// charset included for text, and falls back to text/plain even on empty data. It also settles for
// less: four EBML bytes make video/webm here, while sniff_file_type leaves a header without its
// DocType unrecognised.
TEST(Sniffing, KindsOfContent) {
    struct Case {
        std::string data, type;
    };
    // The mp4 row passes its length because of the zeros inside; 4 + 8 + 4 + 8 = 24 bytes, the
    // same 0x18 its box size states.
    const Case cases[] = {
        {"\xFF\xD8\xFF\xE0rest", "image/jpeg"},
        {"GIF89a...", "image/gif"},
        {"%PDF-1.4", "application/pdf"},
        {"ID3\x03rest", "audio/mpeg"},
        {std::string("\x00\x00\x00\x18"
                     "ftypmp42\x00\x00\x00\x00mp42isom",
                     24),
         "video/mp4"},
        {"\x1A\x45\xDF\xA3rest", "video/webm"},
        {"  <?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
        {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
        {"", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(detect_content_type(c.data), c.type);
    }
    // An unknown extension gives an empty string, with no default type in its place.
    EXPECT_EQ(type_by_extension(".nothing-like-this"), "");
}

}  // namespace
}  // namespace velza::utils
