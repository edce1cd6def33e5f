#pragma once
// Which peer addresses the server accepts: a list of addresses and subnets
// ("127.0.0.0/8", "::1", "192.168.1.0/24"). Nobody on the link is
// authenticated, so only loopback is allowed until a lab widens the list.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

class SPeerFilter {
public:
  static constexpr std::string_view kLoopback = "127.0.0.0/8,::1";

  SPeerFilter() { Parse(kLoopback); }
  // A filter of that list (an empty one allows nobody); kept empty when it
  // does not parse.
  explicit SPeerFilter(std::string_view list) { Parse(list); }
  // Comma- or blank-separated entries; false (list unchanged) when an entry
  // does not parse.
  bool Parse(std::string_view list);
  bool Allows(const asio::ip::address& address) const;
  std::string Text() const { return text_; }
  bool Empty() const { return nets_.empty(); }

private:
  struct SNet {
    std::array<uint8_t, 16> bytes{};  // IPv4 as v4-mapped IPv6
    int prefix = 128;
  };
  std::vector<SNet> nets_;
  std::string text_;
};
