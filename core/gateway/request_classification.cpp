#include "core/gateway/request_classification.hpp"

#include "core/base/text.hpp"
#include "core/base/webview_origins.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>

namespace hm {

namespace asio = boost::asio;

namespace {
// "prefix" + one non-empty segment without "/" + "suffix".
bool one_segment_between(std::string_view path, std::string_view prefix, std::string_view suffix) {
  if (!path.starts_with(prefix) || !path.ends_with(suffix)) return false;
  if (path.size() < prefix.size() + suffix.size()) return false;
  auto segment = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  return !segment.empty() && segment.find('/') == std::string_view::npos;
}
}  // namespace

bool is_api_path(std::string_view path) {
  // Every proxied request's path passes here: the names are measured at compile time.
  static constexpr std::array<std::string_view, 4> exact{"/api", "/v1", "/healthz", "/notifications"};
  static constexpr std::array<std::string_view, 8> prefixes{"/api/", "/v1/",        "/socket.io/",     "/ws/",
                                                            "/yjs/", "/messaging/", "/notifications/", "/recording/"};
  if (path.starts_with("/api/copilotkit") || path.starts_with("/api/vantre")) return false;
  for (std::string_view e : exact)
    if (path == e) return true;
  for (std::string_view prefix : prefixes)
    if (path.starts_with(prefix)) return true;
  return false;
}

bool is_api_ws_path(std::string_view path) {
  if (is_api_path(path)) return true;
  if (path == "/chat/realtime-digital-human" || path == "/chat/asr-draft") return true;
  return one_segment_between(path, "/agent-runs/", "/events") || one_segment_between(path, "/whiteboards/", "/sync");
}

bool is_hop_by_hop(std::string_view name) {
  // Every header line of every proxied request and answer passes here: its length leaves
  // one name or two to compare.
  using text::ascii_iequals;
  switch (name.size()) {
    case 2: return ascii_iequals(name, "te");
    case 4: return ascii_iequals(name, "host");
    case 7: return ascii_iequals(name, "upgrade");
    case 8: return ascii_iequals(name, "trailers");
    case 10: return ascii_iequals(name, "connection") || ascii_iequals(name, "keep-alive");
    case 17: return ascii_iequals(name, "transfer-encoding");
    case 18: return ascii_iequals(name, "proxy-authenticate");
    case 19: return ascii_iequals(name, "proxy-authorization");
    default: return false;
  }
}

bool is_websocket_upgrade(const http::Headers& headers) {
  const std::string* upgrade = http::find_header(headers, "upgrade");
  if (!upgrade || !text::visible_ascii_or_tab(*upgrade)) return false;
  return text::ascii_iequals(*upgrade, "websocket");
}

bool is_allowed_local_origin(std::string_view origin) {
  if (origin.empty() || !text::visible_ascii_or_tab(origin)) return false;
  if (origin == "http://127.0.0.1" || origin == "http://localhost") return true;
  if (origin.starts_with("http://127.0.0.1:") || origin.starts_with("http://localhost:")) return true;
  return std::find(webview_origins.begin(), webview_origins.end(), origin) != webview_origins.end();
}

namespace {

// Four decimal octets, as inet_pton reads them (no leading zeros, none over 255). Every
// request's Host passes here, so it is read in place rather than copied for the C call.
bool is_ipv4_literal(std::string_view text) {
  int octets = 0;
  int value = 0;
  bool in_octet = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      if (!in_octet) {
        if (++octets > 4) return false;
        in_octet = true;
      } else if (value == 0) {
        return false;
      }
      value = value * 10 + (c - '0');
      if (value > 255) return false;
    } else if (c == '.' && in_octet && octets < 4) {
      in_octet = false;
      value = 0;
    } else {
      return false;
    }
  }
  return octets == 4 && in_octet;
}

}  // namespace

bool is_allowed_host(std::string_view value, std::string_view configured_host) {
  auto port_digits = [](std::string_view port) {
    return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string_view host = value;
  boost::system::error_code ec;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !port_digits(rest.substr(1)))) return false;
    asio::ip::make_address_v6(std::string(host.substr(1, close - 1)), ec);
    if (!ec) return true;
    host = host.substr(0, close + 1);
  } else {
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
      if (!port_digits(host.substr(colon + 1))) return false;
      host = host.substr(0, colon);
    }
    if (host.empty() || host.find(':') != std::string_view::npos) return false;
    if (is_ipv4_literal(host)) return true;
  }
  constexpr std::string_view local_suffix = ".localhost";
  if (text::ascii_iequals(host, "localhost")) return true;
  if (host.size() > local_suffix.size() &&
      text::ascii_iequals(host.substr(host.size() - local_suffix.size()), local_suffix))
    return true;
  const std::string_view configured = http::trim_ows(configured_host);
  return !configured.empty() && text::ascii_iequals(host, configured);
}

}  // namespace hm
