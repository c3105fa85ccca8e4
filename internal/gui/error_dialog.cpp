// The plain sentences of the error dialog, chosen by what the chain says went wrong.

#include "internal/gui/error_dialog.h"

#include <array>
#include <string>
#include <string_view>

namespace velza::gui {

namespace {

struct Sentence {
    std::array<std::string_view, 4> clues;  // any of them, in the lower-case chain
    const char* text;
};

// The first row with a clue in the chain wins, so the rows about the cause closest to the user
// (a renderer that is off, a file that is gone) come before the rows about the step that failed.
constexpr Sentence kSentences[] = {
    {{kNoDefaultApplication},
     "No application on this computer is set to open this kind of file, so it can't be "
     "previewed. Install a player for it or choose one as the default; the file can still be "
     "cast."},
    {{"connection refused"}, "The renderer refused the connection. Check that it is on."},
    {{"i/o timeout", "deadline exceeded", "timed out", "timeout"},
     "The renderer did not answer in time. Check that it is on and on the same network as this "
     "computer."},
    {{"no route to host", "network is unreachable", "host is unreachable", "lookup "},
     "The renderer can't be reached. Check that it is on the same network as this computer."},
    {{"not a regular file"},
     "The media is not a file that can be sent. Choose a video, audio or picture file."},
    {{"uri is not listable"}, "The folder could not be opened. Choose a file in another folder."},
    {{"no such file", "permission denied", "open /"},
     "The file could not be read. Check that it still exists and that you may read it."},
    {{"streamurl"},
     "The media URL could not be opened. Check the address and that its server answers."},
    {{"dmrextractor"},
     "The renderer's description could not be read. Press Rescan or choose another renderer."},
    {{"getdevices", "loadssdpservices"},
     "The search for renderers failed. Check the network connection and press Rescan."},
    {{"listen tcp", "cannot start the server", "urltolistenipandport", "port pick"},
     "Velza could not start its media server. Check the network connection and try again."},
    {{"sendtotv", "soapcall", "soap"},
     "The renderer refused the request. Check that it can play this media."},
    {{"mime", "media type"},
     "The type of the media could not be told. Check that the file is a video, audio or picture."},
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

}  // namespace

ErrorDialogText explain_error(const Error& err) {
    const std::string& message = err.message();
    const QString whole = QString::fromStdString(message);
    if (message.find(": ") == std::string::npos) {
        return {whole, QString()};
    }
    const std::string chain = lower(message);
    for (const Sentence& s : kSentences) {
        for (std::string_view clue : s.clues) {
            if (!clue.empty() && chain.find(clue) != std::string::npos) {
                return {QString::fromUtf8(s.text), whole};
            }
        }
    }
    return {QStringLiteral("The action failed. The details tell why."), whole};
}

}  // namespace velza::gui
