#pragma once
// Opening a TCP connection within a time-out, the one way the links do it
// (the client link, the data-server stream, TCP instruments).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

// Resolves host and connects to the first endpoint that answers, on io (not
// run by any other thread meanwhile); a connect still pending after timeout
// is aborted. The socket has TCP_NODELAY set. Throws asio::system_error
// (asio::error::timed_out for the time-out) when no connection is made.
std::unique_ptr<asio::ip::tcp::socket> ConnectWithTimeout(asio::io_context& io,
                                                          const std::string& host, int32_t port,
                                                          std::chrono::milliseconds timeout);
