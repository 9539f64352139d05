// How the gateway tells requests apart: API paths (proxied to the API upstream), API
// WebSocket paths, hop-by-hop headers, WebSocket upgrades, and the origins and Host
// values it accepts. The gateway's filters and the fallback share these rules.
#pragma once
#include "core/http/route_types.hpp"

#include <string_view>

namespace hm {

bool is_api_path(std::string_view path);
bool is_api_ws_path(std::string_view path);
bool is_hop_by_hop(std::string_view name);
bool is_websocket_upgrade(const http::Headers& headers);
bool is_allowed_local_origin(std::string_view origin);
// Whether a Host header value names the gateway itself: an IP literal (IPv4, bracketed
// IPv6), "localhost", a name ending in ".localhost" or `configured_host`, each with or
// without a port. Any other name reached the loopback listener only because it was made
// to resolve there (DNS rebinding).
bool is_allowed_host(std::string_view host, std::string_view configured_host);

}  // namespace hm
