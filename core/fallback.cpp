/*
 * Answers a request with an empty 404 carrying the CORS headers, then tells the caller whether the
 * connection can serve another request.
 */
#include "core/fallback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/http.hpp>

namespace hm {

namespace bhttp = boost::beast::http;

boost::asio::awaitable<http::FallbackOutcome> dispatch_fallback(http::FallbackContext& ctx,
                                                                std::shared_ptr<GatewayState>) {
  // Until the web application is served, every other path is missing.
  const bool keep_alive = ctx.parser.get().keep_alive() && !ctx.parser.chunked() &&
                          ctx.parser.content_length().value_or(0) == 0;
  bhttp::response<bhttp::string_body> res(bhttp::status::not_found, 11);
  ctx.add_cors_headers(res.base());
  res.keep_alive(keep_alive);
  res.prepare_payload();
  // as_tuple returns a write error as ec instead of throwing; any error closes the connection.
  auto [ec, n] = co_await bhttp::async_write(ctx.stream, res, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec && keep_alive ? http::FallbackOutcome::keep_alive : http::FallbackOutcome::close;
}

}  // namespace hm
