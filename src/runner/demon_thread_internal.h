// Names shared by the sources of the runner's thread (demon_thread*.cpp) and
// by nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"
#include "core/variable.h"
#include "runner/block_sender.h"
#include "runner/demon_thread.h"

namespace demon_thread_internal {

constexpr const char* kDemonThreadSource = "SDemon";
constexpr const char* kEndSource = "Demon";
constexpr const char* kSaveSource = "SDemonThread";
// Alert bits of the message log.
constexpr uint32_t kAlertVariableChanged = alertExpEdit1;
constexpr uint32_t kAlertReprogram = alertExpEdit2;
constexpr uint32_t kAlertScanData = alertScanData;
// tcpGeneralInfo codes.
constexpr int32_t kInfoExperimentFinished = 4;
constexpr int32_t kInfoQueueFinished = 7;
// The experiment's data states.
constexpr uint8_t kDataUnsaved = 1;
constexpr uint8_t kDataNone = 2;
// Setup axes.
constexpr size_t kPresetup = 0;
constexpr size_t kPostsetup = 1;
constexpr size_t kEachPoint = 2;

inline bool IsParameter(const SVariable* v) {
  return v && v->GetObjectType() == SObject::otParameter;
}
inline bool IsDeviceBound(const SVariable* v) {
  return v && v->GetDeviceIndex() >= 0 && v->GetParamIndex() >= 0;
}

inline void SendBlock(SBlockSender* sender, std::unique_ptr<STCPIPSerialBlock> block) {
  if (!sender) return;
  block->BuildDataBlock();
  sender->Send(std::move(block));
}

}  // namespace demon_thread_internal

template <class F>
void SDemonThread::Unlocked(F&& f) {
  const bool held = held_.has_value();
  held_.reset();
  // The lock comes back also when f throws: the caller's scope releases it.
  struct Relock {
    SDemonThread& loop;
    bool held;
    ~Relock() {
      if (held) loop.held_.emplace(*loop.exp_);
    }
  } relock{*this, held};
  f();
}
