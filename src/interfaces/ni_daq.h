#pragma once
// "NIDAQ": National Instruments boards through the legacy NI-DAQ library,
// loaded at run time (libnidaq.so by default; the configuration may name
// another file). Each device gets an SNIDAQ session on one board, addressed
// by its NI-DAQ device number: digital ports, single analog reads and
// writes, and buffered multi-channel analog scans.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/interface.h"
#include "framework/library_binding.h"

// The entries of the legacy NI-DAQ library, each returning an NI-DAQ status
// (0 success, negative error, positive warning).
struct SNIDAQEntries {
  int16_t (*Init_DA_Brds)(int16_t device, int16_t* boardCode) = nullptr;
  int16_t (*DIG_Prt_Config)(int16_t device, int16_t port, int16_t mode,
                            int16_t direction) = nullptr;
  int16_t (*DIG_Line_Config)(int16_t device, int16_t port, int16_t line,
                             int16_t direction) = nullptr;
  int16_t (*DIG_Out_Prt)(int16_t device, int16_t port, int32_t pattern) = nullptr;
  int16_t (*DIG_Out_Line)(int16_t device, int16_t port, int16_t line, int16_t state) = nullptr;
  int16_t (*DIG_In_Prt)(int16_t device, int16_t port, int32_t* pattern) = nullptr;
  int16_t (*DIG_In_Line)(int16_t device, int16_t port, int16_t line, int16_t* state) = nullptr;
  int16_t (*DAQ_Clear)(int16_t device) = nullptr;
  int16_t (*DAQ_Rate)(double rate, int16_t units, int16_t* timebase, uint16_t* interval) = nullptr;
  int16_t (*DAQ_Config)(int16_t device, int16_t startTrigger, int16_t externalClock) = nullptr;
  int16_t (*DAQ_Check)(int16_t device, int16_t* stopped, uint32_t* retrieved) = nullptr;
  int16_t (*SCAN_Setup)(int16_t device, int16_t channels, int16_t* channelList,
                        int16_t* gainList) = nullptr;
  int16_t (*SCAN_Start)(int16_t device, int16_t* buffer, uint32_t count, int16_t sampleTimebase,
                        uint16_t sampleInterval, int16_t scanTimebase,
                        uint16_t scanInterval) = nullptr;
  int16_t (*SCAN_Demux)(int16_t* buffer, uint32_t count, int16_t channels,
                        int16_t muxBoards) = nullptr;
  int16_t (*AI_Read)(int16_t device, int16_t channel, int16_t gain, int16_t* value) = nullptr;
  int16_t (*AI_VRead)(int16_t device, int16_t channel, int16_t gain, double* volts) = nullptr;
  int16_t (*AI_Configure)(int16_t device, int16_t channel, int16_t inputMode, int16_t inputRange,
                          int16_t polarity, int16_t driveAis) = nullptr;
  int16_t (*AO_Calibrate)(int16_t device, int16_t operation, int16_t location) = nullptr;
  int16_t (*AO_Configure)(int16_t device, int16_t channel, int16_t polarity, int16_t reference,
                          double referenceVolts, int16_t updateMode) = nullptr;
  int16_t (*AO_Change_Parameter)(int16_t device, int16_t channel, uint32_t parameter,
                                 uint32_t value) = nullptr;
  int16_t (*AO_Update)(int16_t device) = nullptr;
  int16_t (*AO_Write)(int16_t device, int16_t channel, int16_t value) = nullptr;
  int16_t (*AO_VWrite)(int16_t device, int16_t channel, double volts) = nullptr;
  int16_t (*CTR_Square)(int16_t device, int16_t counter, int16_t timebase, uint16_t period1,
                        uint16_t period2) = nullptr;
};

class SNIDAQInterface : public SInterface {
public:
  static constexpr const char* kTypeName = "NIDAQ";
  static constexpr const char* kDefaultLibrary = "libnidaq.so";
  static constexpr std::size_t kEntryCount = 24;

  explicit SNIDAQInterface(SIniFileEx* ini);
  ~SNIDAQInterface() override;

  void LoadDriver(SIniFileEx* ini);
  void Unload();
  std::unique_ptr<SInterfaceSession> CreateSession(std::string_view deviceName, SIniFileEx* ini,
                                                   int32_t number) override;

  const SNIDAQEntries& Entries() const { return entries_; }

private:
  SNIDAQEntries entries_;
  std::vector<SLibraryEntry> table_;  // the binder's view of entries_
  SBoundLibrary library_;             // last: unloads before the table it points into goes
};

class SNIDAQ : public SInterfaceSession {
public:
  // Digital-port directions as DIG_Prt_Config takes them.
  enum : uint8_t { kDirIn = 0, kDirOut = 1, kDirInOut = 2, kDirOutOC = 3 };
  // Clock modes of ConfigDAQ.
  enum : uint8_t { kClockInternal = 0, kClockSample = 1, kClockScan = 2, kClockBoth = 3 };
  static constexpr int32_t kMaxAIChannels = 16;
  static constexpr int32_t kMaxAOChannels = 4;
  static constexpr int32_t kMaxDigPorts = 96;
  static constexpr int16_t kAnyBoard = -1;
  // Board codes the table names: 0..kBoardCodes-1.
  static constexpr int32_t kBoardCodes = 368;
  // NI-DAQ's "invalidValueError": also the answer to a refused argument.
  static constexpr int16_t kInvalidValue = -10003;
  // The status of a call whose entry is not bound.
  static constexpr int16_t kNotBound = -1;

  struct SAIChannel {
    int16_t Gain = 1;
    bool Enabled = false;
    int32_t ScanPosition = 0;
    bool Unipolar = false;
    bool SingleEnded = false;
    bool Ground = false;
  };
  struct SAOChannel {};
  struct SDIGChannel {
    uint8_t Direction = kDirIn;
  };

  SNIDAQ(SNIDAQInterface* owner, int32_t number, std::string_view deviceName, SIniFileEx* ini);
  ~SNIDAQ() override;

  bool IsOpen() const override;
  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value, std::string_view help,
                              bool apply) override;
  std::string GetInfoText() override;

  int16_t DigPortConfig(int32_t port, uint8_t mode, uint8_t direction);
  int16_t DigLineConfig(int16_t port, int16_t line, uint8_t direction);
  int16_t DigOutPrt(int32_t port, int32_t pattern);
  int16_t DigInPrt(int16_t port, int32_t& pattern);
  int16_t DAQClear();
  int16_t ConfigDAQ(uint8_t startTrigger, uint8_t clockMode);
  int16_t SetSampleRate(float rate);
  int16_t SetScanRate(float rate);
  // units 0: points per second, 1: seconds per point.
  int16_t DAQRate(double rate, int16_t units, int16_t& timebase, uint16_t& interval);
  int16_t ScanSetup(int32_t& channelCount, int32_t points);
  int16_t ScanStart();
  int16_t DAQCheck(int16_t& stopped, uint32_t& retrieved);
  int16_t ScanDemux();
  // The start of the channel's samples in the scan buffer; none when the
  // channel is not scanned.
  const int16_t* GetChannelData(int32_t channel) const;
  int16_t AIVRead(int16_t channel, int16_t gain, double& volts);
  int16_t AOVWrite(int32_t channel, double volts);

  // The published line of an NI-DAQ error code; "Error: <status>" outside the table.
  static std::string GetErrorText(int32_t status);
  // The same for a message: never empty.
  static std::string MessageText(int32_t status);
  // The table name of a board code; empty when it names none.
  static std::string BoardName(int32_t code);

  int32_t GetAIChannelCount() const { return static_cast<int32_t>(ai_.size()); }
  int32_t GetAOChannelCount() const { return static_cast<int32_t>(ao_.size()); }
  int32_t GetDigPortCount() const { return static_cast<int32_t>(dig_.size()); }
  SAIChannel* GetAIChannel(int32_t index);
  SDIGChannel* GetDigPort(int32_t port);

  int16_t GetBoardCode() const { return boardCode_; }
  int16_t GetDeviceNumber() const { return device_; }
  int16_t GetExpectedBoard() const { return expectedBoard_; }
  int16_t GetLastStatus() const { return status_.load(); }
  bool GetHandshake() const { return handshake_; }
  int32_t GetBufferLength() const { return static_cast<int32_t>(buffer_.size()); }
  // The samples of each channel's block in the scan buffer; 0 before a set-up.
  int32_t GetChannelSampleCount() const { return channels_ > 0 ? SamplesPerChannel() : 0; }
  int32_t GetScanChannelCount() const { return channels_; }
  int16_t GetSampleTimebase() const { return sampleTimebase_; }
  uint16_t GetSampleInterval() const { return sampleInterval_; }
  int16_t GetScanTimebase() const { return scanTimebase_; }
  uint16_t GetScanInterval() const { return scanInterval_; }

private:
  void InitBoard();
  void ConfigureInputs();
  // The samples per channel of the buffer (2 when one point was asked).
  int32_t SamplesPerChannel() const { return points_ == 1 ? 2 : points_; }

  int16_t boardCode_ = 0;
  uint8_t startTrigger_ = 0;
  uint8_t clockMode_ = kClockInternal;
  int16_t device_ = -1;
  int16_t expectedBoard_ = kAnyBoard;
  std::atomic<int16_t> status_{0};  // read by IsOpen from other threads
  bool handshake_ = false;
  std::vector<SDIGChannel> dig_;
  std::vector<SAIChannel> ai_;
  std::vector<SAOChannel> ao_;
  std::vector<int16_t> buffer_;
  int32_t points_ = 0;
  int32_t channels_ = 0;
  bool demultiplexed_ = false;
  int16_t sampleTimebase_ = 0;
  int16_t scanTimebase_ = 0;
  uint16_t sampleInterval_ = 0;
  uint16_t scanInterval_ = 0;
  SNIDAQEntries lib_;
};
