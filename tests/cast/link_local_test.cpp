// A renderer reached at an IPv6 link-local address: the cast serves on our link-local address
// (with its zone, which the socket needs), and every URL the renderer is told names it without
// the zone, which names an interface of ours and is no valid URL text bare.

#include <gtest/gtest.h>

#include <sched.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "cast/request.h"
#include "cast/session.h"
#include "soapcalls/cast_record.h"
#include "tests/support/http_fixture.h"
#include "tests/support/media_bytes.h"

namespace velza::cast {
namespace {

TEST(LinkLocalRenderer, URLsForTheRendererCarryNoZone) {
    if (!testing::running_as_root()) {
        GTEST_SKIP() << "needs root: a network namespace with link-local addresses";
    }
    testing::TempDir dir;
    const std::string movie = dir.write("movie.mp4", testing::kMp4);
    std::string failure;
    std::shared_ptr<const soapcalls::CastRecord> record;
    // The namespace is the thread's own and goes with it.
    std::thread t([&] {
        if (::unshare(CLONE_NEWNET) != 0 ||
            std::system("ip link set lo up && ip link add vz0 type veth peer name vz1 && "
                        "ip link set vz1 up && "
                        "ip link set vz0 up && ip addr add fe80::1/64 dev vz0 nodad && "
                        "ip addr add fe80::2/64 dev vz0 nodad") != 0) {
            failure = "could not make the namespace";
            return;
        }
        CastRequest req{
            .media = LocalFile{movie},
            .subtitles = dir.path() + "/movie.srt",
            .transcode = false,
            .renderer = {.description_url = {},
                         .services =
                             soapcalls::RendererServices{
                                 .av_transport_control_url = "http://[fe80::1%25vz0]:49494/ctl",
                                 .av_transport_event_url = "http://[fe80::1%25vz0]:49494/evt",
                                 .rendering_control_url = {},
                                 .rendering_control_scpd_url = {},
                                 .rendering_control_event_url = {},
                                 .udn = {},
                                 .connection_manager_url = {},
                             }},
        };
        auto s = CastSession::prepare(req);
        if (!s) {
            failure = s.error().message();
            return;
        }
        record = (*s)->record();
    });
    t.join();
    ASSERT_EQ(failure, "");
    ASSERT_TRUE(record);
    for (const std::string* url :
         {&record->media_url, &record->subtitles_url, &record->callback_url}) {
        SCOPED_TRACE(*url);
        EXPECT_TRUE(url->starts_with("http://[fe80::")) << *url;
        EXPECT_EQ(url->find('%'), std::string::npos);
    }
}

}  // namespace
}  // namespace velza::cast
