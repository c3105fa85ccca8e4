// The desktop's casting engine: Play starts a cast of the chosen file or URL to the chosen
// renderer (or pauses and resumes one in progress), Pause pauses it, Stop ends it.

#include <fcntl.h>
#include <unistd.h>
#include <QCheckBox>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QPushButton>

#include <cerrno>
#include <cstring>

#include "base/stream.h"
#include "base/sync.h"
#include "httphandlers/media_server.h"
#include "internal/gui/actions.h"
#include "internal/gui/ui_thread.h"
#include "utils/dlna.h"
#include "utils/ip_tools.h"
#include "utils/random.h"
#include "utils/url_encoder.h"
#include "utils/url_streamer.h"

namespace velza::gui {

namespace {

void enable_play_pause(DesktopState& s, bool on) {
    if (QPushButton* b = s.play_pause_button) {
        post([b, on] { b->setEnabled(on); }, b);
    }
}

std::string play_pause_text(DesktopState& s) {
    QPushButton* b = s.play_pause_button;
    if (b == nullptr) {
        return {};
    }
    return read_on_gui([b] { return b->text().toStdString(); }, b).value_or(std::string());
}

std::string media_text_of(DesktopState& s) {
    QLineEdit* e = s.media_text;
    if (e == nullptr) {
        return {};
    }
    return read_on_gui([e] { return e->text().toStdString(); }, e).value_or(std::string());
}

bool url_mode(DesktopState& s) {
    QCheckBox* c = s.media_from_url;
    if (c == nullptr) {
        return false;
    }
    return read_on_gui([c] { return c->isChecked(); }, c).value_or(false);
}

// The cast in progress: a record with an AVTransport control URL (the minimal record of the
// volume controls is none).
std::shared_ptr<soapcalls::CastRecord> cast_in_progress(DesktopState& s) {
    std::lock_guard lk(s.fields_mu);
    if (!s.cast_record || s.cast_record->av_transport_control_url.empty()) {
        return nullptr;
    }
    return s.cast_record;
}

// Playing fails the usual way: the error in a dialog and the Play button usable again.
void give_up(DesktopState& s, const Error& err) {
    report_error(s.window, err);
    enable_play_pause(s, true);
}

Result<std::unique_ptr<ByteStream>> open_for_reading(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::string reason = std::strerror(errno);
        if (!reason.empty()) {
            reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
        }
        return fail("open " + path + ": " + reason);
    }
    return fd_stream(fd);
}

// The record itself as the server's Screen. The record lives as long as the process, so the
// pointer owns nothing.
std::shared_ptr<httphandlers::Screen> as_screen(DesktopState& s) {
    return std::shared_ptr<httphandlers::Screen>(std::shared_ptr<void>(), &s);
}

}  // namespace

void play_action(DesktopState& s) {
    enable_play_pause(s, false);

    if (s.state_under_lock() == "Paused") {
        auto record = cast_in_progress(s);
        if (!record) {
            // Nothing to resume: the stop that ended the cast has not reported yet.
            enable_play_pause(s, true);
            return;
        }
        report_error(s.window, record->send_to_renderer("Play"));
        return;
    }
    if (play_pause_text(s) == "Pause") {
        pause_action(s);
        return;
    }

    std::shared_ptr<httphandlers::MediaServer> previous;
    std::string media_file, av_transport_control_url, av_transport_event_url, rendering_control_url,
        subtitles_file;
    {
        std::lock_guard lk(s.fields_mu);
        previous = s.media_server;
        media_file = s.media_file;
        av_transport_control_url = s.av_transport_control_url;
        av_transport_event_url = s.av_transport_event_url;
        rendering_control_url = s.rendering_control_url;
        subtitles_file = s.subtitles_file;
    }
    if (previous) {
        previous->stop();
    }
    const std::string typed = media_text_of(s);
    if (media_file.empty() && typed.empty()) {
        give_up(s, Error("please select a media file or enter a media URL"));
        return;
    }
    if (av_transport_control_url.empty()) {
        give_up(s, Error("please select a device"));
        return;
    }
    auto listen = utils::listen_address_for(av_transport_control_url);
    if (!listen) {
        give_up(s, listen.error());
        return;
    }
    // The control URL is on the description's host (the description reader holds it there),
    // so its host names the renderer that may fetch the media.
    auto peers = utils::renderer_peers(av_transport_control_url);
    if (!peers) {
        give_up(s, peers.error());
        return;
    }

    const bool from_url = url_mode(s);
    const bool transcode = s.transcode.load();
    std::string media_type;
    bool seekable = false;
    if (!from_url) {
        auto file = open_for_reading(media_file);
        if (!file) {
            give_up(s, file.error());
            return;
        }
        auto mime = utils::mime_type_of_file(**file);
        if (!mime) {
            give_up(s, mime.error());
            return;
        }
        media_type = *mime;
        seekable = !transcode;
    }

    auto callback_path = utils::random_string();
    if (!callback_path) {
        enable_play_pause(s, true);
        return;
    }

    httphandlers::MediaValue media = media_file;
    if (from_url) {
        media_file = typed;
        {
            std::lock_guard lk(s.fields_mu);
            s.media_file = media_file;
        }
        // Opened twice: the classification consumes the first bytes of its stream, and the
        // renderer must get the stream from its start.
        auto serve = utils::open_url_stream(media_file);
        if (!serve) {
            give_up(s, serve.error());
            return;
        }
        auto probe = utils::open_url_stream(media_file);
        if (!probe) {
            (*serve)->close();
            give_up(s, probe.error());
            return;
        }
        auto mime = utils::mime_type_of_stream(**probe);
        if (!mime) {
            (*serve)->close();
            give_up(s, mime.error());
            return;
        }
        media_type = *mime;
        if (media_type.find("image") != std::string::npos) {
            auto bytes = read_all(**serve);
            (*serve)->close();
            if (!bytes) {
                enable_play_pause(s, true);
                return;
            }
            media = httphandlers::MediaBytes(bytes->begin(), bytes->end());
        } else {
            media = std::shared_ptr<ByteStream>(std::move(*serve));
        }
    }

    auto record = soapcalls::make_cast_record();
    record->av_transport_control_url = av_transport_control_url;
    record->av_transport_event_url = av_transport_event_url;
    record->rendering_control_url = rendering_control_url;
    record->media_url = "http://" + *listen + "/" + utils::url_path_escape(media_file);
    record->subtitles_url = "http://" + *listen + "/" + utils::url_path_escape(subtitles_file);
    record->callback_url = "http://" + *listen + "/" + *callback_path;
    record->media_type = media_type;
    record->transcode = transcode;
    record->seekable = seekable;
    auto server = httphandlers::make_media_server(*listen, std::move(*peers));
    {
        std::lock_guard lk(s.fields_mu);
        s.cast_record = record;
        s.media_server = server;
    }

    auto started = std::make_shared<StartSignal>();
    spawn(
        [server, started, media = std::move(media), subtitles_file, record, screen = as_screen(s)] {
            // A failure before listening also fails the signal, and the waiting play action shows
            // it; serving itself ends without an error.
            (void)server->serve(*started, media, subtitles_file, record, screen);
        });
    if (auto st = started->wait(); !st) {
        {
            std::lock_guard lk(s.fields_mu);
            if (s.cast_record == record) {
                s.cast_record.reset();
            }
        }
        give_up(s, st.error());
        return;
    }

    if (auto st = record->send_to_renderer("Play1"); !st) {
        report_error(s.window, st.error());
        if (QListView* list = s.device_list) {
            post([list] { list->selectionModel()->clearSelection(); }, list);
        }
        {
            std::lock_guard lk(s.fields_mu);
            s.av_transport_control_url.clear();
        }
        stop_action(s);
    }
    // On success the button stays disabled until the renderer's first report.
}

void pause_action(DesktopState& s) {
    auto record = cast_in_progress(s);
    if (!record) {
        return;  // nothing is cast: nothing to pause
    }
    report_error(s.window, record->send_to_renderer("Pause"));
}

void stop_action(DesktopState& s) {
    enable_play_pause(s, true);
    std::shared_ptr<soapcalls::CastRecord> record;
    std::shared_ptr<httphandlers::MediaServer> server;
    {
        // Taking the cast out of the record here makes one stop of several at once the one that
        // talks to the renderer.
        std::lock_guard lk(s.fields_mu);
        if (!s.cast_record || s.cast_record->av_transport_control_url.empty()) {
            return;
        }
        record = std::move(s.cast_record);
        s.cast_record.reset();
        server = s.media_server;
    }
    auto st = record->send_to_renderer("Stop");
    if (!st && !s.loop_selected.load()) {
        report_error(s.window, st.error());
    }
    if (server) {
        server->stop();
    }
    // What the report "Stopped" shows. The stop it would run once more has nothing left to do
    // (the cast is gone) and is left out, so that it can't meet a cast started in the meantime.
    set_play_pause_view("Play", s);
    s.set_state_under_lock("Stopped");
}

}  // namespace velza::gui
