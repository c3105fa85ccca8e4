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
#include "httphandlers/httphandlers.h"
#include "internal/gui/actions.h"
#include "internal/gui/ui_thread.h"
#include "utils/dlnatools.h"
#include "utils/iptools.h"
#include "utils/random.h"
#include "utils/urlencoder.h"
#include "utils/urlstreamer.h"

namespace velza::gui {

namespace {

void enablePlayPause(NewScreen& s, bool on) {
    if (QPushButton* b = s.PlayPause) {
        post([b, on] { b->setEnabled(on); }, b);
    }
}

std::string playPauseText(NewScreen& s) {
    QPushButton* b = s.PlayPause;
    if (b == nullptr) {
        return {};
    }
    return readOnGui([b] { return b->text().toStdString(); }, b).value_or(std::string());
}

std::string mediaTextOf(NewScreen& s) {
    QLineEdit* e = s.MediaText;
    if (e == nullptr) {
        return {};
    }
    return readOnGui([e] { return e->text().toStdString(); }, e).value_or(std::string());
}

bool urlMode(NewScreen& s) {
    QCheckBox* c = s.ExternalMediaURL;
    if (c == nullptr) {
        return false;
    }
    return readOnGui([c] { return c->isChecked(); }, c).value_or(false);
}

// The cast in progress: a record with an AVTransport control URL (the minimal record of the
// volume controls is none).
std::shared_ptr<soapcalls::TVPayload> castInProgress(NewScreen& s) {
    std::lock_guard lk(s.fieldsMu);
    if (!s.tvdata || s.tvdata->ControlURL.empty()) {
        return nullptr;
    }
    return s.tvdata;
}

// Playing fails the usual way: the error in a dialog and the Play button usable again.
void giveUp(NewScreen& s, const Error& err) {
    check(s.Current, err);
    enablePlayPause(s, true);
}

Result<std::unique_ptr<ByteStream>> openForReading(const std::string& path) {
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
std::shared_ptr<httphandlers::Screen> asScreen(NewScreen& s) {
    return std::shared_ptr<httphandlers::Screen>(std::shared_ptr<void>(), &s);
}

}  // namespace

void playAction(NewScreen& s) {
    enablePlayPause(s, false);

    if (s.getScreenState() == "Paused") {
        auto tv = castInProgress(s);
        if (!tv) {
            // Nothing to resume: the stop that ended the cast has not reported yet.
            enablePlayPause(s, true);
            return;
        }
        check(s.Current, tv->SendtoTV("Play"));
        return;
    }
    if (playPauseText(s) == "Pause") {
        pauseAction(s);
        return;
    }

    std::shared_ptr<httphandlers::HTTPserver> previous;
    std::string mediafile, controlURL, eventlURL, renderingControlURL, subsfile;
    {
        std::lock_guard lk(s.fieldsMu);
        previous = s.httpserver;
        mediafile = s.mediafile;
        controlURL = s.controlURL;
        eventlURL = s.eventlURL;
        renderingControlURL = s.renderingControlURL;
        subsfile = s.subsfile;
    }
    if (previous) {
        previous->StopServer();
    }
    const std::string typed = mediaTextOf(s);
    if (mediafile.empty() && typed.empty()) {
        giveUp(s, Error("please select a media file or enter a media URL"));
        return;
    }
    if (controlURL.empty()) {
        giveUp(s, Error("please select a device"));
        return;
    }
    auto listen = utils::URLtoListenIPandPort(controlURL);
    if (!listen) {
        giveUp(s, listen.error());
        return;
    }
    // The control URL is on the description's host (the description reader holds it there),
    // so its host names the renderer that may fetch the media.
    auto peers = utils::RendererPeers(controlURL);
    if (!peers) {
        giveUp(s, peers.error());
        return;
    }

    const bool fromURL = urlMode(s);
    const bool transcode = s.Transcode.load();
    std::string mediaType;
    bool seekable = false;
    if (!fromURL) {
        auto file = openForReading(mediafile);
        if (!file) {
            giveUp(s, file.error());
            return;
        }
        auto mime = utils::GetMimeDetailsFromFile(**file);
        if (!mime) {
            giveUp(s, mime.error());
            return;
        }
        mediaType = *mime;
        seekable = !transcode;
    }

    auto callbackPath = utils::RandomString();
    if (!callbackPath) {
        enablePlayPause(s, true);
        return;
    }

    httphandlers::MediaValue media = mediafile;
    if (fromURL) {
        mediafile = typed;
        {
            std::lock_guard lk(s.fieldsMu);
            s.mediafile = mediafile;
        }
        // Opened twice: the classification consumes the first bytes of its stream, and the
        // renderer must get the stream from its start.
        auto serve = utils::StreamURL(mediafile);
        if (!serve) {
            giveUp(s, serve.error());
            return;
        }
        auto probe = utils::StreamURL(mediafile);
        if (!probe) {
            (*serve)->close();
            giveUp(s, probe.error());
            return;
        }
        auto mime = utils::GetMimeDetailsFromStream(**probe);
        if (!mime) {
            (*serve)->close();
            giveUp(s, mime.error());
            return;
        }
        mediaType = *mime;
        if (mediaType.find("image") != std::string::npos) {
            auto bytes = read_all(**serve);
            (*serve)->close();
            if (!bytes) {
                enablePlayPause(s, true);
                return;
            }
            media = httphandlers::MediaBytes(bytes->begin(), bytes->end());
        } else {
            media = std::shared_ptr<ByteStream>(std::move(*serve));
        }
    }

    auto tv = soapcalls::NewTVPayload();
    tv->ControlURL = controlURL;
    tv->EventURL = eventlURL;
    tv->RenderingControlURL = renderingControlURL;
    tv->MediaURL = "http://" + *listen + "/" + utils::ConvertFilename(mediafile);
    tv->SubtitlesURL = "http://" + *listen + "/" + utils::ConvertFilename(subsfile);
    tv->CallbackURL = "http://" + *listen + "/" + *callbackPath;
    tv->MediaType = mediaType;
    tv->Transcode = transcode;
    tv->Seekable = seekable;
    auto server = httphandlers::NewServer(*listen, std::move(*peers));
    {
        std::lock_guard lk(s.fieldsMu);
        s.tvdata = tv;
        s.httpserver = server;
    }

    auto started = std::make_shared<StartSignal>();
    spawn([server, started, media = std::move(media), subsfile, tv, screen = asScreen(s)] {
        // A failure before listening also fails the signal, and the waiting play action shows
        // it; serving itself ends without an error.
        (void)server->StartServer(*started, media, subsfile, tv, screen);
    });
    if (auto st = started->wait(); !st) {
        {
            std::lock_guard lk(s.fieldsMu);
            if (s.tvdata == tv) {
                s.tvdata.reset();
            }
        }
        giveUp(s, st.error());
        return;
    }

    if (auto st = tv->SendtoTV("Play1"); !st) {
        check(s.Current, st.error());
        if (QListView* list = s.DeviceList) {
            post([list] { list->selectionModel()->clearSelection(); }, list);
        }
        {
            std::lock_guard lk(s.fieldsMu);
            s.controlURL.clear();
        }
        stopAction(s);
    }
    // On success the button stays disabled until the renderer's first report.
}

void pauseAction(NewScreen& s) {
    auto tv = castInProgress(s);
    if (!tv) {
        return;  // nothing is cast: nothing to pause
    }
    check(s.Current, tv->SendtoTV("Pause"));
}

void stopAction(NewScreen& s) {
    enablePlayPause(s, true);
    std::shared_ptr<soapcalls::TVPayload> tv;
    std::shared_ptr<httphandlers::HTTPserver> server;
    {
        // Taking the cast out of the record here makes one stop of several at once the one that
        // talks to the renderer.
        std::lock_guard lk(s.fieldsMu);
        if (!s.tvdata || s.tvdata->ControlURL.empty()) {
            return;
        }
        tv = std::move(s.tvdata);
        s.tvdata.reset();
        server = s.httpserver;
    }
    auto st = tv->SendtoTV("Stop");
    if (!st && !s.Medialoop.load()) {
        check(s.Current, st.error());
    }
    if (server) {
        server->StopServer();
    }
    // What the report "Stopped" shows. The stop it would run once more has nothing left to do
    // (the cast is gone) and is left out, so that it can't meet a cast started in the meantime.
    setPlayPauseView("Play", s);
    s.updateScreenState("Stopped");
}

}  // namespace velza::gui
