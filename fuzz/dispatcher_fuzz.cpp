// The server's dispatcher as one peer reaches it: an in-process server with
// its directories in the scratch directory is fed a sequence of blocks, with
// a tick of the timer between some of them. Nothing may crash, hang or
// allocate beyond the bounds; every answer is taken and dropped.
//
// Input: records of [code: 1 byte][length: 2 bytes LE][payload], in order.
// The code kTick (not a command code) ticks the timer instead; its length is
// still read and its payload skipped.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <filesystem>

#include "core/data_block.h"
#include "net/communication_interface.h"
#include "net/server.h"
#include "net/server_timer.h"

namespace {
constexpr size_t kDispatcherMaxInput = 64 * 1024;
constexpr uint8_t kTick = 0xFF;
constexpr int32_t kLocalId = 7;

// Answers land here and are dropped.
class SSink : public SCommunicationInterface {
public:
  void Drain() {
    while (PopIncoming()) {}
    while (PopOutgoing()) {}
  }
};
}  // namespace

int FuzzDispatcher(const uint8_t* data, size_t size) {
  if (size > kDispatcherMaxInput) return 0;
  const std::filesystem::path root = FuzzScratchDir() / "dispatcher";
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  for (const char* d : {"cfg", "tpl", "dat", "owner", "work"})
    std::filesystem::create_directories(root / d, ec);

  SSink sink;
  auto timer = std::make_unique<SManualTimer>();
  SManualTimer* tick = timer.get();
  {
    SServer server((root / "work").string(), kLocalId, std::move(timer));
    server.SetDirectories({(root / "tpl").string(), (root / "cfg").string(),
                           (root / "dat").string(), (root / "owner").string()});
    server.SetForwardTarget(&sink);
    size_t at = 0;
    while (at + 3 <= size) {
      const uint8_t code = data[at];
      const size_t length = data[at + 1] | static_cast<size_t>(data[at + 2]) << 8;
      at += 3;
      const size_t n = std::min(length, size - at);
      if (code == kTick) {
        tick->Tick();
      } else {
        auto block = std::make_unique<SDataBlock>(code);
        block->SetPayload(data + at, n);
        FUZZ_CHECK("dispatcher", block->PayloadLength() == n);
        block->WriteHeader();
        block->SourceLink = &sink;
        server.PushIncoming(std::move(block));
      }
      at += n;
      sink.Drain();
    }
    server.SetForwardTarget(nullptr);
  }
  sink.Drain();
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("dispatcher", FuzzDispatcher);
