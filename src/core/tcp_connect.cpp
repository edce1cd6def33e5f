/*
 * Opens a TCP connection by running an asynchronous connect on the caller's io_context for a
 * limited time, then turns the outcome into a ready socket or an exception.
 */
#include "core/tcp_connect.h"

#include <asio/connect.hpp>

std::unique_ptr<asio::ip::tcp::socket> ConnectWithTimeout(asio::io_context& io,
                                                          const std::string& host, int32_t port,
                                                          std::chrono::milliseconds timeout) {
  // A context that ran out of work earlier stays stopped, and run_for would then return at once.
  io.restart();
  asio::ip::tcp::resolver resolver(io);
  const auto endpoints = resolver.resolve(host, std::to_string(port));
  auto socket = std::make_unique<asio::ip::tcp::socket>(io);
  // Stands for "still pending" until the handler overwrites it.
  asio::error_code result = asio::error::would_block;
  asio::async_connect(
      *socket, endpoints,
      [&result](const asio::error_code& ec, const asio::ip::tcp::endpoint&) { result = ec; });
  io.run_for(timeout);
  if (result == asio::error::would_block) {
    asio::error_code ignored;
    socket->close(ignored);
    io.restart();
    io.run();  // lets the aborted connect finish before its result goes
    result = asio::error::timed_out;
  }
  if (result) throw asio::system_error(result);
  socket->set_option(asio::ip::tcp::no_delay(true));
  return socket;
}
