/*
 * Exercises ConnectWithTimeout over loopback sockets: one test connects to a live acceptor and
 * inspects the socket it gets back, the other expects asio::system_error from a port that is bound
 * but not listening.
 */
#include "core/tcp_connect.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

namespace {

TEST(TcpConnect, ConnectsToAListenerWithNoDelay) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, read back below, so the test depends on no fixed
  // number.
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  const int32_t port = listener.local_endpoint().port();
  auto socket = ConnectWithTimeout(io, "127.0.0.1", port, std::chrono::seconds(10));
  ASSERT_TRUE(socket && socket->is_open());
  asio::ip::tcp::no_delay noDelay;
  socket->get_option(noDelay);
  EXPECT_TRUE(noDelay.value());
  EXPECT_EQ(socket->remote_endpoint().port(), port);
}

TEST(TcpConnect, APortNobodyListensOnThrows) {
  asio::io_context io;
  // Bound and kept, but not listening: the connect is refused.
  asio::ip::tcp::socket bound(io);
  bound.open(asio::ip::tcp::v4());
  bound.bind({asio::ip::make_address("127.0.0.1"), 0});
  const int32_t port = bound.local_endpoint().port();
  EXPECT_THROW(ConnectWithTimeout(io, "127.0.0.1", port, std::chrono::seconds(10)),
               asio::system_error);
}

}  // namespace
