#pragma once
// The generators that take text commands over GPIB or VISA: the Agilent ESG
// ("ESG4420"), the Rohde & Schwarz SMR ("RSSMR"), SMT02 ("RSSMT") and SMX
// ("RSSMX"). One family: the same opening and closing, key routing and
// change suppression; they differ in channel tables, ranges and command
// strings, which are data tables in the source file.
#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "drivers/sources/signal_generator.h"

// A family member's ranges, opening and commands; one table per driver.
struct SScpiCommandSet;
struct SScpiCommands;

class SScpiGenerator : public SSignalGenerator {
public:
  ~SScpiGenerator() override;

  void InitProperty(SDeviceProp* prop, int32_t kind, int32_t channel) override;
  std::optional<double> SetFrequency(int32_t channel, double asked) override;
  void SetSweepRange(int32_t channel, double start, double stop, double step) override;
  std::optional<double> SetPower(int32_t channel, double asked) override;
  std::optional<bool> SetOutput(int32_t channel, bool on) override;
  std::optional<uint8_t> SetFrequencyMode(int32_t channel, uint8_t mode) override;
  double ReadFrequency(int32_t channel) override;
  double ReadPower(int32_t channel) override;
  bool HasReadBack(int32_t kind) const override;
  bool ReadOutput(int32_t channel) override;
  // ":FREQ:MODE?" (ESG, SMR).
  uint8_t ReadFrequencyMode();

protected:
  SScpiGenerator(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry,
                 const SScpiCommandSet& commands);
  // The frequency command has gone out: the ESG waits here when a range changes.
  virtual void AfterFrequencyChange(double /*from*/, double /*to*/) {}
  // Reads the instrument's frequency, power, mode and output into the
  // properties, when the table asks for it.
  void ReadBackSettings() override;
  // What the instrument was given is forgotten at every opening (a reset
  // may be in it): every chosen value goes to it again.
  bool Opened(bool again) override;

private:
  std::string NumberText(double value, std::string_view unit, int digits) const;
  // The value the instrument is given: a value written with a last digit
  // (10^digits) is rounded there, so that what is shown and saved is what
  // went out.
  double SentValue(double value, int digits) const;
  // A change below the declared threshold is not sent: the instrument keeps
  // last, which the property then shows; said once a run of such changes.
  double KeptBelowStep(std::string_view what, double asked, double last, std::string_view unit,
                       std::string_view threshold);
  // A value sent rounded at the instrument's last digit: said for every
  // such value, the same value asked again in a row once.
  void SayRounded(std::string_view what, double asked, double sent, std::string_view unit);
  void ForgetSent();

  const SScpiCommandSet& commands_;
  const SScpiCommands& sent_;
  // What the instrument was last given (or read back); NaN, or -1 for the
  // output and the mode, when not known. Set on the device thread and by
  // an opening on the configuration thread.
  std::atomic<double> lastFrequency_;
  std::atomic<double> lastPower_;
  std::atomic<int> lastOutput_{-1};
  std::atomic<int> lastMode_{-1};
  std::atomic<bool> keptSaid_{false};
  std::atomic<double> roundedSaid_;  // the last rounded value said, as asked
};

class SESGxx : public SScpiGenerator {
public:
  SESGxx(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SESGxx() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  std::optional<bool> SetModulation(int32_t channel, bool on) override;

  double GetRangeSwitchDelay() const { return rangeSwitchDelay_; }

protected:
  void AfterFrequencyChange(double from, double to) override;

private:
  static std::span<const SConfigKeyRow<SESGxx>> KeyRows();

  double rangeSwitchDelay_ = 1.0;  // seconds
};

class SRS_SMR : public SScpiGenerator {
public:
  SRS_SMR(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SRS_SMR() override;
};

class SRS_SMT : public SScpiGenerator {
public:
  // The extra properties after the base ones.
  enum : int32_t { kExtCpl1 = 0, kExtCpl2 = 1 };

  SRS_SMT(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SRS_SMT() override;
  void InitProperty(SDeviceProp* prop, int32_t kind, int32_t channel) override;
  std::optional<int32_t> SetModulationSource(int32_t channel, int32_t index) override;
  // The source of FM path 1 (channel 1) or 2 (channel 2).
  std::optional<int32_t> SetFMSource(int32_t channel, int32_t index);
};

class SRS_SMX : public SScpiGenerator {
public:
  SRS_SMX(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SRS_SMX() override;
};
