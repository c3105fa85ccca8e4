#pragma once
// SSDP search client (UPnP Device Architecture): an M-SEARCH to 239.255.255.250:1900 through
// every network interface that is up, can multicast and has an IPv4 address, and to [ff02::c]:1900
// through every such interface that has an IPv6 address (renderers on IPv6 only answer there);
// the answers that arrive within the wait are collected in arrival order, each with the address
// it came from. Header names of the answers are read without regard to case. Malformed or
// oversized datagrams are skipped, and so is a sender's answer past kMaxAnswersPerSender.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

namespace velza {

struct SsdpAnswer {
    std::string st;
    std::string location;
    std::string usn;
    std::string server;
    // The numeric address the datagram came from (IPv6 without a zone), and for IPv6 the index of
    // the interface it came through, without which a link-local address reaches nobody.
    std::string from{};
    unsigned scope_id = 0;
};

// Answers kept per sending address in one search: a renderer sends a few dozen (one per device
// and service, often repeated); a flood from one host is cut there, whatever its rate.
inline constexpr std::size_t kMaxAnswersPerSender = 256;

// Fails ("no usable multicast interface", or the socket error) when the search could not be
// sent through any interface.
[[nodiscard]] Result<std::vector<SsdpAnswer>> ssdp_search(const std::string& search_target,
                                                          int mx_seconds,
                                                          std::chrono::milliseconds wait);

// Parses one answer datagram ("HTTP/1.1 200 OK" + headers); false when it is not one.
[[nodiscard]] bool parse_ssdp_answer(std::string_view datagram, SsdpAnswer& out);

}  // namespace velza
