// The two ends of a TCP connection on 127.0.0.1, each on the context given for it: for
// tests of what one end does with plain calls at the other. Header only.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <utility>

namespace hm::test {

inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> loopback_pair(
    boost::asio::io_context& ours, boost::asio::io_context& theirs) {
  using tcp = boost::asio::ip::tcp;
  tcp::acceptor acceptor(theirs, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket near(ours);
  tcp::socket far(theirs);
  near.connect(acceptor.local_endpoint());  // the listen queue takes it before the accept
  acceptor.accept(far);
  return {std::move(near), std::move(far)};
}

}  // namespace hm::test
