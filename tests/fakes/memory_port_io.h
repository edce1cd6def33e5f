#pragma once
// A parallel port in memory for the LPTBIN tests: records every write with
// its address, value and time, and answers reads from registers the test
// sets. Without a read or write routine it behaves as a port library that
// lacks Inp32 or Out32.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "interfaces/lpt_binary.h"

struct SMemoryPort {
  struct SWrite {
    uint16_t Address;
    uint16_t Value;
    std::chrono::steady_clock::time_point Time;
  };

  bool CanRead = true;
  bool CanWrite = true;
  std::set<int32_t> Refused;  // port indices that cannot be opened

  void SetRegister(uint16_t address, int16_t value) {
    std::lock_guard lock(mutex);
    registers[address] = value;
  }
  // The register reads as value from its reads-th read on, as a line an
  // instrument raises while the driver polls; counted, not timed.
  void RaiseAfterReads(uint16_t address, int16_t value, int reads) {
    std::lock_guard lock(mutex);
    raises[address] = {value, reads};
  }
  std::vector<SWrite> Writes() {
    std::lock_guard lock(mutex);
    return writes;
  }
  std::vector<std::pair<uint16_t, uint16_t>> Values() {
    std::lock_guard lock(mutex);
    std::vector<std::pair<uint16_t, uint16_t>> v;
    for (const SWrite& w : writes) v.emplace_back(w.Address, w.Value);
    return v;
  }
  void Clear() {
    std::lock_guard lock(mutex);
    writes.clear();
  }

  std::mutex mutex;  // guards registers and writes: the port is used from device threads
  std::map<uint16_t, int16_t> registers;
  std::map<uint16_t, std::pair<int16_t, int>> raises;  // value, reads left before it
  std::vector<SWrite> writes;
};

class SMemoryPortIo : public IPortIo {
public:
  explicit SMemoryPortIo(std::shared_ptr<SMemoryPort> port) : port_(std::move(port)) {}

  bool CanRead() const override { return port_->CanRead; }
  bool CanWrite() const override { return port_->CanWrite; }
  bool OpenPort(int32_t index, uint16_t, std::string& reason) override {
    if (port_->Refused.count(index) == 0) return true;
    reason = "refused";
    return false;
  }
  int16_t Inp32(uint16_t address) override {
    std::lock_guard lock(port_->mutex);
    if (const auto raise = port_->raises.find(address); raise != port_->raises.end()) {
      if (--raise->second.second <= 0) {
        port_->registers[address] = raise->second.first;
        port_->raises.erase(raise);
      }
    }
    const auto found = port_->registers.find(address);
    return found == port_->registers.end() ? 0 : found->second;
  }
  void Out32(uint16_t address, uint16_t value) override {
    std::lock_guard lock(port_->mutex);
    port_->writes.push_back({address, value, std::chrono::steady_clock::now()});
  }

private:
  std::shared_ptr<SMemoryPort> port_;
};

// Installs the memory port for the modules created while it lives.
class SMemoryPortScope {
public:
  explicit SMemoryPortScope(std::shared_ptr<SMemoryPort> port)
      : previous_(SLPTBinaryInterface::SetPortIoFactory(
            [port] { return std::make_unique<SMemoryPortIo>(port); })) {}
  ~SMemoryPortScope() { SLPTBinaryInterface::SetPortIoFactory(std::move(previous_)); }
  SMemoryPortScope(const SMemoryPortScope&) = delete;
  SMemoryPortScope& operator=(const SMemoryPortScope&) = delete;

private:
  SLPTBinaryInterface::SPortIoFactory previous_;
};
