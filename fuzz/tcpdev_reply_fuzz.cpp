// Replies of a remote device server: any bytes through the reply reader, as
// they would arrive on the device's session.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <algorithm>
#include <cstring>

#include "drivers/sources/tcpip_device.h"
#include "framework/interface.h"

namespace {

constexpr size_t kTcpdevReplyMaxInput = 1 << 18;
constexpr std::string_view kTcpdevReplyName = "tcpdev_reply";

// Serves the input as the bytes the server sent, then reports a time-out.
class SFuzzSession : public SInterfaceSession {
public:
  SFuzzSession(const uint8_t* data, size_t size)
      : SInterfaceSession(nullptr, 0, "fuzz", nullptr), data_(data), size_(size) {
    SetOpen(true);
  }
  bool ReadBinary(void* buffer, std::size_t& count, int32_t /*timeoutMs*/) override {
    const size_t n = std::min(count, size_ - at_);
    if (n > 0) std::memcpy(buffer, data_ + at_, n);
    at_ += n;
    const bool whole = n == count;
    count = n;
    return whole;
  }

private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

int FuzzTCPDevReply(const uint8_t* data, size_t size) {
  if (size > kTcpdevReplyMaxInput) return 0;
  SFuzzSession session(data, size);
  // Replies back to back, as a stream of them would be read.
  for (int i = 0; i < 8; ++i) {
    STCPIPDeviceReply reply;
    if (!STCPIPDevice::ReadReply(session, reply, 50, "fuzz")) break;
    FUZZ_CHECK(kTcpdevReplyName, reply.size <= reply.data.size());
    FUZZ_CHECK(kTcpdevReplyName, reply.HasBlock() || reply.size == sizeof(double));
    (void)reply.Value();
  }
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("tcpdev_reply", FuzzTCPDevReply);
