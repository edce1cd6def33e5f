/*
 * Turns a text list of addresses and subnets into 16-byte networks and tests peer addresses
 * against them bit by bit. IPv4 is widened to its v4-mapped IPv6 form on both sides, so one
 * comparison serves both families.
 */
#include "net/peer_filter.h"

#include <charconv>

namespace {

std::array<uint8_t, 16> Bytes(const asio::ip::address& a) {
  if (a.is_v6()) {
    const auto v6 = a.to_v6();
    return v6.to_bytes();
  }
  return asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes();
}

}  // namespace

bool SPeerFilter::Parse(std::string_view list) {
  std::vector<SNet> nets;
  std::size_t pos = 0;
  while (pos < list.size()) {
    const std::size_t end = list.find_first_of(", \t;", pos);
    const std::string_view entry =
        list.substr(pos, end == std::string_view::npos ? list.npos : end - pos);
    pos = end == std::string_view::npos ? list.size() : end + 1;
    if (entry.empty()) continue;
    const std::size_t slash = entry.find('/');
    asio::error_code ec;
    const auto address = asio::ip::make_address(std::string(entry.substr(0, slash)), ec);
    if (ec) return false;
    int prefix = address.is_v4() ? 32 : 128;
    if (slash != std::string_view::npos) {
      const std::string_view p = entry.substr(slash + 1);
      const auto [ptr, err] = std::from_chars(p.data(), p.data() + p.size(), prefix);
      if (err != std::errc() || ptr != p.data() + p.size() || prefix < 0 ||
          prefix > (address.is_v4() ? 32 : 128))
        return false;
    }
    SNet net;
    net.bytes = Bytes(address);
    net.prefix = address.is_v4() ? prefix + 96 : prefix;
    nets.push_back(net);
  }
  nets_ = std::move(nets);
  text_.assign(list);
  return true;
}

bool SPeerFilter::Allows(const asio::ip::address& address) const {
  const auto bytes = Bytes(address);
  for (const SNet& net : nets_) {
    int bits = net.prefix;
    bool match = true;
    // Whole bytes are compared first, then what is left. For an IPv4 /20 (prefix 116) fourteen
    // bytes are compared under 0xFF and the fifteenth under 0xF0, as 4 bits remain.
    for (std::size_t i = 0; i < 16 && bits > 0 && match; ++i, bits -= 8) {
      const uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
      match = (bytes[i] & mask) == (net.bytes[i] & mask);
    }
    if (match) return true;
  }
  return false;
}
