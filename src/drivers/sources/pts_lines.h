#pragma once
// Programmed Test Sources PTS 160/300/310 synthesizers whose parallel BCD
// inputs are wired to 96 digital lines of an NI board: "PTSxxx" through the
// legacy NI-DAQ session, "PTSmx" through an NI-DAQmx task of 12 port
// channels. Up to two synthesizers; each frequency is ten BCD digits in
// 0.1 Hz steps on inverted lines, strobed by one latch line per digit.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/device.h"

class SInterfaceSession;

class SPTSLines : public SDevice {
public:
  static constexpr int32_t kChannels = 2;
  static constexpr int32_t kDigits = 10;
  static constexpr int32_t kBits = 4;
  static constexpr int32_t kPorts = 12;
  static constexpr int32_t kLines = kPorts * 8;
  static constexpr int32_t kNone = -1;

  SPTSLines(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SPTSLines() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  std::string GetInfoText(int32_t kind, int32_t index) override;
  // Writes at once on the calling thread; nothing is queued.
  void QueueSetValue(int32_t index, double value, uint8_t request, SCounterEvent* counter,
                     int32_t action) override;
  void LoadSettings(SIniFileEx* ini) override;
  void Close() override;

  void WriteFrequency(int32_t channel, double hz);
  int32_t GetChannelCount() const { return channels_; }
  int32_t GetType() const { return type_; }
  int32_t DigitLine(int32_t channel, int32_t digit, int32_t bit) const {
    return digits_[channel][digit][bit];
  }

protected:
  // The three passes: the port image, then with the latch lines, then the image.
  // True when every write was taken.
  virtual bool Output(const std::array<uint8_t, kPorts>& image,
                      const std::array<uint8_t, kPorts>& latch,
                      const std::array<bool, kPorts>& touched) = 0;
  virtual bool OpenSession(SIniFileEx* ini) = 0;
  virtual void ReleaseSession() = 0;
  virtual SInterfaceSession* Session() const = 0;
  virtual const char* TableTitle() const = 0;
  virtual std::string TableHint() const { return {}; }
  // The remote, digit and latch lines of the configured channels, per port.
  std::array<uint8_t, kPorts> UsedLines() const;

  std::mutex portMutex_;  // guards image_ and every three-pass write: both channels share the ports
  std::array<uint8_t, kPorts> image_{};

private:
  int32_t type_ = 310;
  int32_t channels_ = 2;
  std::array<int32_t, kChannels> remote_{kNone, kNone};
  int32_t digits_[kChannels][kDigits][kBits];
  int32_t latches_[kChannels][kDigits];
  std::array<int32_t, kChannels> freqIndex_{kNone, kNone};
};

class SNIDAQ;
class SNIDAQmx;

class SPTSxxx : public SPTSLines {
public:
  SPTSxxx(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SPTSxxx() override;

protected:
  bool Output(const std::array<uint8_t, kPorts>& image, const std::array<uint8_t, kPorts>& latch,
              const std::array<bool, kPorts>& touched) override;
  bool OpenSession(SIniFileEx* ini) override;
  void ReleaseSession() override;
  SInterfaceSession* Session() const override;
  const char* TableTitle() const override { return "Connection table"; }

private:
  SNIDAQ* session_ = nullptr;  // owned by the NI-DAQ module
  bool first_ = true;          // guarded by portMutex_: the first write sets every used port
};

class SPTSmx : public SPTSLines {
public:
  SPTSmx(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SPTSmx() override;

protected:
  bool Output(const std::array<uint8_t, kPorts>& image, const std::array<uint8_t, kPorts>& latch,
              const std::array<bool, kPorts>& touched) override;
  bool OpenSession(SIniFileEx* ini) override;
  void ReleaseSession() override;
  SInterfaceSession* Session() const override;
  const char* TableTitle() const override { return "The connection table"; }
  std::string TableHint() const override {
    return "In the task digital lines should be grouped by ports.\n\n";
  }

private:
  SNIDAQmx* session_ = nullptr;  // owned by the NI-DAQmx module
};
