#pragma once
// Synthesizers programmed through three data lines of the parallel port
// (CLOCK, DATA, LE) on the raw "LPTBIN" session: the Analog Devices ADF41xx
// integer-N PLL ("ADF41xx", 24-bit register words) and the Herley-CTI
// XS73xx ("HERLEYXS73xx", an 18-bit code in kHz). Words go out MSB first,
// DATA set up while CLOCK is low and taken on its rising edge, then LE.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/device.h"

class SLPTBinary;

// What the serial drivers share: the three lines, the session and the
// settling wait that ends on a stop request.
class SSerialLptSynthesizer : public SDevice {
public:
  // Waits between port writes and after a frequency; tests replace them.
  using Waiter = std::function<void(std::chrono::nanoseconds)>;

  SSerialLptSynthesizer(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SSerialLptSynthesizer() override;

  void Close() override;
  void MarkDeleting() override;

  void SetSettleWaiter(Waiter waiter) { settleWaiter_ = std::move(waiter); }
  int32_t GetSettlingMs() const { return settlingMs_; }

protected:
  // CLOCKbit, DATAbit, LEbit: a line number 0..7 (others keep the default).
  SConfigKey* DefineLineKey(std::string_view name, std::string_view value, std::string_view help,
                            int32_t& mask);
  SConfigKey* DefineSessionKey(std::string_view name, std::string_view value);
  // Opens the session; true when it is open.
  bool OpenSession(SIniFileEx* ini);
  void Write(int32_t value);
  // Shifts the low `bits` bits of word, MSB first, with the phases given.
  void ShiftBits(uint32_t word, int32_t bits, std::chrono::nanoseconds start,
                 std::chrono::nanoseconds phase, bool clearClockBeforeLatch);
  void Settle(bool discard);
  // Logs and records the failure so that the run stops with its text.
  void Refuse(const std::string& text);

  SLPTBinary* session_ = nullptr;  // owned by the LPTBIN module
  int32_t clockMask_ = 1, dataMask_ = 2, leMask_ = 4;
  int32_t settlingMs_ = 100;
  int32_t last_ = 0;  // the value last written to the port

private:
  void Sleep(std::chrono::nanoseconds time);

  Waiter settleWaiter_;
  std::mutex settleMutex_;  // with settleWake_: ends a settling wait on a stop request
  std::condition_variable settleWake_;
};

class SADF41xx : public SSerialLptSynthesizer {
public:
  static constexpr int32_t kControlInit = 3;
  static constexpr int32_t kControlFunction = 2;

  SADF41xx(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SADF41xx() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  std::string GetInfoText(int32_t kind, int32_t index) override;
  void LoadSettings(SIniFileEx* ini) override;
  void DoCommand(SInputCommand& command, bool discard) override;

  // Computes the counters; false (with the reason) when f cannot be made.
  bool SetFrequency(double hz, std::string& problem);
  void SetReference(double refIn, double spacing);
  void ShiftWord(uint32_t word);
  static int32_t PrescalerValue(int32_t code);

  uint32_t ReferenceWord() const;
  uint32_t NCounterWord() const;
  uint32_t FunctionWord(int32_t control) const;
  int32_t GetR() const { return r_; }
  int32_t GetA() const { return a_; }
  int32_t GetB() const { return b_; }
  double GetSpacing() const { return spacing_; }
  int32_t GetPrescalerCode() const { return prescaler_; }

private:
  double offset_ = 0, multiplier_ = 1, refIn_ = 10e6, spacing_ = 10e3;
  int32_t prescaler_ = 2;
  int32_t r_ = 1000, a_ = 0, b_ = 0;
};

class SHerleyCTIXS73xx : public SSerialLptSynthesizer {
public:
  static constexpr int32_t kMaxCode = 200000;

  SHerleyCTIXS73xx(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SHerleyCTIXS73xx() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  std::string GetInfoText(int32_t kind, int32_t index) override;
  void LoadSettings(SIniFileEx* ini) override;
  void DoCommand(SInputCommand& command, bool discard) override;

  int64_t FrequencyCode(double hz) const;
  void ShiftCode(int64_t code);
  double GetProgrammingTime() const { return programmingTime_; }

private:
  double programmingTime_ = 200e-6, offset_ = 0, multiplier_ = 1;
};
