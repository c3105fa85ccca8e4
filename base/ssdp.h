#pragma once
// SSDP search client (UPnP Device Architecture): an M-SEARCH to 239.255.255.250:1900 through
// every network interface that is up, can multicast and has an IPv4 address; the answers that
// arrive within the wait are collected in arrival order. Header names of the answers are read
// without regard to case. Malformed or oversized datagrams are skipped.

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace velza {

struct SsdpAnswer {
    std::string st;
    std::string location;
    std::string usn;
    std::string server;
};

// Fails ("no usable multicast interface", or the socket error) when the search could not be
// sent through any interface.
[[nodiscard]] Result<std::vector<SsdpAnswer>> ssdp_search(const std::string& search_target,
                                                          int mx_seconds,
                                                          std::chrono::milliseconds wait);

// Parses one answer datagram ("HTTP/1.1 200 OK" + headers); false when it is not one.
[[nodiscard]] bool parse_ssdp_answer(std::string_view datagram, SsdpAnswer& out);

}  // namespace velza
