#pragma once
// The subtitles of the desktop's cast: the choice among what was found for the media (the files
// beside it with their language, the subtitle tracks inside it with their number, language and
// kind, or "None"), next to the file chosen by hand ("Custom Subtitles"); the "Burn in subtitles"
// check box; and the Settings entries for the subtitles' charset and the preferred languages.
//
// Threads: widgets on the GUI thread only; offer_subtitles and subtitles_for_cast on any thread.

#include <QComboBox>
#include <string>
#include <vector>

#include "cast/request.h"

class QCheckBox;
class QWidget;

namespace velza::gui {

class DesktopState;

// One entry of the choice: a file, a track of the media, or neither ("None").
struct SubtitlesOffer {
    QString label;
    std::string file;
    std::string track;  // the track's number, as cast::SubtitlesChoice::track takes it
};

class SubtitlesPicker : public QComboBox {
  public:
    SubtitlesPicker(DesktopState& screen, QWidget* parent);
    // The entries, with the one at `chosen` selected: what the next cast uses.
    void set_offers(std::vector<SubtitlesOffer> offers, int chosen);
    [[nodiscard]] const std::vector<SubtitlesOffer>& offers() const { return offers_; }
    // Shown while the subtitles are not chosen by hand: the custom file's entry takes its place.
    void follow(QCheckBox* custom_subs, QWidget* custom_entry);

  private:
    void chosen(int index);
    DesktopState& screen_;
    std::vector<SubtitlesOffer> offers_;
};

// The entries for a media file: "None", the files beside it, then (looked up aside, since
// ffprobe reads the file) its tracks. The preferred languages pick the first choice; a track only
// when no file lies beside the media. Any thread.
void offer_subtitles(const std::string& media_path, DesktopState& s);

// What the next cast asks for: the custom file (named by the user), or the choice of the picker,
// with the charset and languages of the Settings and the burn-in box. Any thread.
struct DesktopSubtitles {
    std::string file;
    cast::SubtitlesChoice choice;
};
[[nodiscard]] DesktopSubtitles subtitles_for_cast(DesktopState& s);

// Found subtitles the cast left out ("subtitles error: <path>: <reason>") shown in the note line
// under the check boxes; the cast goes on without them. Any thread.
void show_subtitles_notes(const std::vector<std::string>& notes, DesktopState& s);

// "Burn in subtitles": draws them into the video (needs ffmpeg, as Transcode does).
[[nodiscard]] QCheckBox* make_burn_in_box(DesktopState& s, QWidget* parent);

// The Settings entries "Subtitles charset" (empty: detected) and "Subtitles languages" (empty:
// from the environment), stored as "SubtitlesCharset" and "SubtitlesLanguages".
[[nodiscard]] QWidget* subtitles_settings(QWidget* parent);
[[nodiscard]] std::string stored_subtitles_charset();
[[nodiscard]] std::vector<std::string> stored_subtitles_languages();

}  // namespace velza::gui
