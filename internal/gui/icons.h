#pragma once
// Line icons the style has no picture for: plus and minus for the volume, cancel for the clear
// buttons, an eye for the preview and a speaker, plain or crossed out, for the mute button (the
// style's own speaker is a faint bitmap that blurs at scale 2).

#include <QIcon>

namespace velza::gui {

enum class Glyph { Plus, Minus, Cancel, Eye, Speaker, SpeakerMuted };

// The glyph as an icon, drawn in the button text colour of the palette in force when painted.
[[nodiscard]] QIcon line_icon(Glyph glyph);

}  // namespace velza::gui
