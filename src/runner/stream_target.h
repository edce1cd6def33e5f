#pragma once
// What the acquisition manager streams to: the data-server and RAW-file
// targets of a run. Until those exist the manager holds SNoStreamTarget.
// A target takes no lock of its own: the manager calls it from one thread at
// a time.
#include <cstdint>
#include <memory>
#include <string>

#include "runner/buffer.h"

class SStreamTarget {
public:
  virtual ~SStreamTarget() = default;

  // A data-server or RAW target is open.
  virtual bool IsOpen() const = 0;
  // Every accepted trace is forwarded as it arrives (besides the blocks).
  virtual bool StreamsTraces() const = 0;
  // Sends one buffer to every open target; raw: the bytes as they are, else
  // as a data segment of the named set.
  virtual void WriteData(const std::string& name, std::unique_ptr<SBuffer> buffer, uint32_t offset,
                         double dwellTime, bool raw) = 0;
  // Ends every target.
  virtual bool Close() = 0;
};

class SNoStreamTarget final : public SStreamTarget {
public:
  bool IsOpen() const override { return false; }
  bool StreamsTraces() const override { return false; }
  void WriteData(const std::string&, std::unique_ptr<SBuffer>, uint32_t, double, bool) override {}
  bool Close() override { return true; }
};
