#pragma once
// An asynchronous transfer of a bus session that a stop request ends.
#include <chrono>
#include <future>

#include "framework/interface.h"

struct SStoppedTransfer {
  bool ended = false;   // within a generous bound
  bool result = false;  // what the transfer returned
};

// Starts a read (or a write of "*OPC") on its own thread, raises the stop
// while it waits and lowers it again once the transfer is over.
template <class Session, class ReadOptions, class WriteOptions>
SStoppedTransfer StopDuringTransfer(Session& s, bool read, const ReadOptions& readMode,
                                    const WriteOptions& writeMode) {
  auto transfer = std::async(std::launch::async, [&] {
    char buffer[64];
    std::size_t length = sizeof buffer;
    return read ? s.RawRead(buffer, length, readMode) : s.RawWrite("*OPC", 4, writeMode);
  });
  SSessionStop::Raise();
  SStoppedTransfer stopped;
  stopped.ended = transfer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  SSessionStop::Lower();
  stopped.result = transfer.get();
  return stopped;
}
