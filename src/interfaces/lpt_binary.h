#pragma once
// "LPTBIN": bit-level access to the data and status lines of PC parallel
// ports. Each device holds an SLPTBinary session on one port with a mask of
// the data lines it owns and of the status lines it reads; sessions on the
// same port share the port's last written value, so each changes only its
// own lines. The registers are those of the standard port: data at the
// port's address, status at the address + 1.
//
// The lines are reached through a port-I/O seam (IPortIo): on Linux the
// ppdev driver (/dev/parport<n-1> for lptn, the paths from the local
// settings, section "Ports", keys "ParPort1" ..); tests install a port of
// their own with SetPortIoFactory.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/interface.h"

class IPortIo {
public:
  virtual ~IPortIo() = default;
  // Whether the read and the write routine exist.
  virtual bool CanRead() const = 0;
  virtual bool CanWrite() const = 0;
  // Makes port index (0 for lpt1) answer at address; false with the reason
  // when it cannot be opened or claimed.
  virtual bool OpenPort(int32_t index, uint16_t address, std::string& reason) = 0;
  // The register at address (data or status of an opened port), taken signed.
  virtual int16_t Inp32(uint16_t address) = 0;
  virtual void Out32(uint16_t address, uint16_t value) = 0;
};

// Linux ppdev: PPCLAIM on open, PPWDATA, PPRDATA and PPRSTATUS, PPRELEASE
// when it goes.
class SPpdevPortIo : public IPortIo {
public:
  SPpdevPortIo();
  ~SPpdevPortIo() override;
  SPpdevPortIo(const SPpdevPortIo&) = delete;
  SPpdevPortIo& operator=(const SPpdevPortIo&) = delete;

  bool CanRead() const override { return true; }
  bool CanWrite() const override { return true; }
  bool OpenPort(int32_t index, uint16_t address, std::string& reason) override;
  int16_t Inp32(uint16_t address) override;
  void Out32(uint16_t address, uint16_t value) override;

private:
  struct SPort {
    int Fd = -1;
    uint16_t Address = 0;
  };
  // The opened port whose data register is at base; none when there is none.
  SPort* Find(uint16_t base);

  std::array<SPort, 10> ports_;
};

class SLPTBinaryInterface : public SInterface {
public:
  static constexpr const char* kTypeName = "LPTBIN";
  static constexpr int32_t kPortCount = 10;
  static constexpr uint16_t kLpt1Address = 0x378;
  static constexpr uint16_t kLpt2Address = 0x278;
  using SPortIoFactory = std::function<std::unique_ptr<IPortIo>()>;

  explicit SLPTBinaryInterface(SIniFileEx* ini);
  ~SLPTBinaryInterface() override;

  void LoadDriver();
  // Every session reads as an empty text.
  std::string GetSessionInfo(int32_t index) override;
  std::unique_ptr<SInterfaceSession> CreateSession(std::string_view deviceName, SIniFileEx* ini,
                                                   int32_t number) override;

  // The port I/O of modules created from now on; returns the one replaced.
  // An empty factory restores ppdev.
  static SPortIoFactory SetPortIoFactory(SPortIoFactory factory);

  // What sessions do, under the module's lock.
  // Selects the port with its standard address and opens it.
  bool ChoosePort(int32_t index, std::string& reason);
  bool SetAddress(int32_t index, uint16_t address, std::string& reason);
  uint16_t GetAddress(int32_t index) const;
  // The port's data lines under mask become value's; the others keep theirs.
  void WritePort(int32_t index, int32_t mask, int32_t value);
  // The register at the port's address + offset; 0 without a read routine.
  int32_t ReadPort(int32_t index, uint16_t offset);
  uint32_t GetShadow(int32_t index) const;

private:
  mutable std::mutex
      mutex_;  // guards io_, address_, shadow_: the shadow's update and its write are one step
  std::unique_ptr<IPortIo> io_;
  std::array<uint16_t, kPortCount> address_{};
  std::array<uint32_t, kPortCount> shadow_{};
};

class SLPTBinary : public SInterfaceSession {
public:
  SLPTBinary(SLPTBinaryInterface* owner, int32_t number, std::string_view deviceName,
             SIniFileEx* ini);

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value, std::string_view help,
                              bool apply) override;

  void WriteData(int32_t value);
  int32_t ReadData();
  int32_t ReadStatus();

  int32_t GetPort() const { return port_; }
  int32_t GetLPTmask() const { return lptMask_; }
  int32_t GetSTATmask() const { return statMask_; }

  // Reads "lpt<hex>" as a port index 0..9 (lpt1 for anything else).
  static int32_t ParsePort(std::string_view text);
  // The first hexadecimal number of text (blanks and "0x" before it allowed).
  static bool ParseHex(std::string_view text, uint32_t& value);

private:
  void Opened(bool open, const std::string& reason);

  SLPTBinaryInterface* module_;
  int32_t port_ = -1;
  int32_t lptMask_ = 0xFF;
  int32_t statMask_ = 0xF8;
};
