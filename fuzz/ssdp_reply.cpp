// Fuzz target: the SSDP replies of one search as hosts on the network may send them, each with
// the address it came from, through the whole handling before any description is read: parsing
// and the choice of what is read (on the sender's host only, within the bounds per host and in
// all). The input is a list of replies split at 0xFF bytes; each reply is the sender's address,
// a line feed and the datagram. A sender ending in "%" comes through an interface (loopback), as
// link-local ones do.

#include <net/if.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/ssdp.h"
#include "base/url.h"
#include "devices/devices.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    static const unsigned loopback = ::if_nametoindex("lo");
    std::vector<velza::SsdpAnswer> answers;
    for (std::size_t start = 0; start <= input.size();) {
        std::size_t end = input.find('\xff', start);
        if (end == std::string_view::npos) {
            end = input.size();
        }
        const std::string_view reply = input.substr(start, end - start);
        start = end + 1;
        const std::size_t nl = reply.find('\n');
        if (nl == std::string_view::npos) {
            continue;
        }
        velza::SsdpAnswer a;
        if (!velza::parse_ssdp_answer(reply.substr(nl + 1), a)) {
            continue;
        }
        std::string from(reply.substr(0, nl));
        if (!from.empty() && from.back() == '%') {
            from.pop_back();
            a.scope_id = loopback;
        }
        a.from = std::move(from);
        answers.push_back(std::move(a));
    }

    const auto plan = velza::devices::plan_description_reads(answers);
    if (plan.answer_location.size() != answers.size() ||
        plan.locations.size() > velza::devices::kMaxLocations) {
        __builtin_trap();
    }
    std::map<std::string, std::size_t> per_host;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const std::string& read = plan.answer_location[i];
        if (read.empty()) {
            continue;
        }
        // Only what the answer itself allows is read, and only as a URL with a host.
        if (read != velza::devices::location_to_read(answers[i]) ||
            !velza::devices::is_av_transport_type(answers[i].st)) {
            __builtin_trap();
        }
        auto url = velza::parse_url(read);
        if (!url || url->host.empty()) {
            __builtin_trap();
        }
    }
    for (const auto& location : plan.locations) {
        for (std::size_t i = 0; i < answers.size(); ++i) {
            if (plan.answer_location[i] == location) {
                ++per_host[answers[i].from];
                break;
            }
        }
    }
    for (const auto& [host, count] : per_host) {
        if (count > velza::devices::kMaxLocationsPerHost) {
            __builtin_trap();
        }
    }
    return 0;
}
