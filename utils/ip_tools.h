#pragma once
// Network endpoints for a cast: the local address through which a renderer is reached and a
// free TCP port for the media server, and a liveness probe for renderers in the device list.

#include <string>
#include <vector>

#include "base/error.h"

namespace velza::utils {

// First port tried for the media server, and how many ports are tried from there.
inline constexpr unsigned kFirstPort = 3500;
inline constexpr unsigned kPortTries = 1000;

// "address:port" (IPv6 in brackets) on which to serve a renderer reached through url: the local
// address the system routes to the renderer, and the first free port from 3500 upward.
[[nodiscard]] Result<std::string> listen_address_for(const std::string& url);

// The first port from port upward (1000 tries) on which a TCP listener can be opened on
// local_address, as decimal text. The port is only tested, not kept.
[[nodiscard]] Result<std::string> pick_free_port(const std::string& local_address, unsigned port);

// The listen address to move to when the port of host_port was taken after it was picked (by a
// cast started at the same moment, say): the same host, the first free port above that one.
[[nodiscard]] Result<std::string> next_listen_address(const std::string& host_port);

// The peers that may use a cast's media server: every address the host of the renderer's
// description URL resolves to, then this machine's own addresses (loopback and every interface),
// so that the machine that casts can preview what it serves. Numeric, without IPv6 zones, as the
// media server reports the peer of a request. Error: "lookup <host>: no such host" and the like.
[[nodiscard]] Result<std::vector<std::string>> renderer_peers(const std::string& renderer_url);

// "address:port" as it goes into a URL for another host: an IPv6 zone ("[fe80::1%cp0]:3500")
// names an interface of this machine and means nothing elsewhere, so it is dropped.
[[nodiscard]] std::string without_zone(const std::string& host_port);

// This machine's own addresses, numeric: the loopback addresses and those of every interface.
[[nodiscard]] std::vector<std::string> local_addresses();

// Whether "host:port" accepts a TCP connection within 2 seconds.
[[nodiscard]] bool host_port_is_alive(const std::string& host_port);

}  // namespace velza::utils
