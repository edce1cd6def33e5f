// The configuration keys of the bus sessions, as a device section gives them.
//
// Input: the key name, a line feed, the value. Sessions are built on modules
// without their libraries or ports, and keys that would connect or open are
// defined without applying, so every key is parsed and normalised but
// nothing reaches a bus.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "core/ini_file.h"
#include "core/units.h"
#include "interfaces/comm_interface.h"
#include "interfaces/em_visa.h"
#include "interfaces/lpt_binary.h"
#include "interfaces/ni_daq.h"
#include "interfaces/ni_visa.h"
#include "interfaces/tcpip_interface.h"

namespace {
constexpr size_t kInterfaceKeysMaxInput = 512;
constexpr std::string_view kInterfaceKeysName = "interface_keys";

// A section whose TCPIP session fails to connect (port 0).
std::unique_ptr<SIniFileEx> TcpipSection() {
  auto ini = std::make_unique<SIniFileEx>("");
  ini->WriteString("Dev", "IP", "127.0.0.1");
  ini->WriteString("Dev", "Port", "0");
  return ini;
}

// A parallel port that opens and answers without touching any hardware.
class SNullPortIo : public IPortIo {
public:
  bool CanRead() const override { return true; }
  bool CanWrite() const override { return true; }
  bool OpenPort(int32_t, uint16_t, std::string&) override { return true; }
  int16_t Inp32(uint16_t) override { return -1; }
  void Out32(uint16_t, uint16_t) override {}
};

std::unique_ptr<SLPTBinaryInterface> NullPortModule() {
  auto previous =
      SLPTBinaryInterface::SetPortIoFactory([] { return std::make_unique<SNullPortIo>(); });
  auto module = std::make_unique<SLPTBinaryInterface>(nullptr);
  SLPTBinaryInterface::SetPortIoFactory(std::move(previous));
  return module;
}

struct SSessions {
  SNIVISAInterface visaModule{nullptr};
  SEMVisaInterface gpibModule{nullptr};
  SCommInterface commModule;
  STCPIPInterface tcpipModule;
  SNIDAQInterface daqModule{nullptr};  // no library: board calls fail without reaching one
  std::unique_ptr<SIniFileEx> tcpipIni = TcpipSection();
  std::mutex lock;
  SNIVISA visa{&visaModule, 0, 1, &lock, "Dev", nullptr};
  SEMVISA gpib{&gpibModule, 1, &lock, "Dev", nullptr};
  SCommIntfSession comm{&commModule, 0, "Dev", nullptr};
  STCPIPSession tcpip{&tcpipModule, 0, "Dev", tcpipIni.get()};
  SNIDAQ daq{&daqModule, 0, "Dev", nullptr};
  std::unique_ptr<SLPTBinaryInterface> lptModule = NullPortModule();
  SLPTBinary lpt{lptModule.get(), 0, "Dev", nullptr};
};

SSessions& Sessions() {
  static SSessions sessions;
  // The session connects at its first transfer: this one, which fails.
  [[maybe_unused]] static const bool connected = sessions.tcpip.Connect();
  return sessions;
}

void CheckVisa(std::string_view key, std::string_view value) {
  SNIVISA& s = Sessions().visa;
  const SConfigKey* k = s.DefineConfigKey(key, value, {}, true);
  FUZZ_CHECK(kInterfaceKeysName, s.GetSyncTimeout() >= 0 && s.GetAsyncTimeout() >= 0);
  FUZZ_CHECK(kInterfaceKeysName, !s.IsOpen());
  if (k && key.find("Time") != std::string_view::npos) {
    // A normalised time reads back as the same milliseconds.
    std::string again;
    std::string normalised;
    const int32_t ms = SNIVISA::TimeKeyToMs(value, normalised);
    FUZZ_CHECK(kInterfaceKeysName, SNIVISA::TimeKeyToMs(normalised, again) == ms);
  }
}

void CheckGpib(std::string_view key, std::string_view value) {
  SEMVISA& s = Sessions().gpib;
  s.DefineConfigKey(key, value, {}, true);
  FUZZ_CHECK(kInterfaceKeysName, s.GetTimeoutCode() >= 0 && s.GetTimeoutCode() <= 17);
  FUZZ_CHECK(kInterfaceKeysName, !s.IsOpen());
  int32_t board = -1, address = -1;
  if (SEMVISA::ParseResource(value, board, address)) {
    FUZZ_CHECK(kInterfaceKeysName, board >= 0 && address >= 0);
    // The normalised name gives the same board and address.
    int32_t b = -1, a = -1;
    const std::string text = "GPIB" + std::to_string(board) + "::" + std::to_string(address);
    FUZZ_CHECK(kInterfaceKeysName,
               SEMVISA::ParseResource(text, b, a) && b == board && a == address);
  }
  const double seconds = static_cast<double>(ParseValueWithUnitOr(value, "s", 0));
  const int code = SEMVISA::TimeoutToCode(seconds);
  FUZZ_CHECK(kInterfaceKeysName, code >= 0 && code <= 17);
  FUZZ_CHECK(kInterfaceKeysName, SEMVISA::TimeoutToCode(SEMVISA::CodeToSeconds(code)) == code);
}
void CheckComm(std::string_view key, std::string_view value) {
  SCommIntfSession& s = Sessions().comm;
  // Never applied: a fuzzed "Resource" must not open anything.
  s.DefineConfigKey(key, value, {}, false);
  s.ParseOptions(value);
  s.ApplyOptions(key, value);
  FUZZ_CHECK(kInterfaceKeysName, !s.IsOpen());
  const DCB& dcb = s.GetDCB();
  FUZZ_CHECK(kInterfaceKeysName, dcb.ByteSize == 0 || (dcb.ByteSize >= 4 && dcb.ByteSize <= 8));
  FUZZ_CHECK(kInterfaceKeysName, dcb.Parity <= 4 && dcb.StopBits <= 2);
  const std::string dump = SCommIntfSession::DumpDCB(dcb);
  FUZZ_CHECK(kInterfaceKeysName, std::count(dump.begin(), dump.end(), '\n') == 28);
}

void CheckTcpip(std::string_view key, std::string_view value) {
  STCPIPSession& s = Sessions().tcpip;
  // Never applied: a fuzzed address must not be connected to.
  const SConfigKey* k = s.DefineConfigKey(key, value, {}, false);
  FUZZ_CHECK(kInterfaceKeysName, !s.IsOpen());
  FUZZ_CHECK(kInterfaceKeysName, s.GetConnectTimeout() > 0 && s.GetReadTimeout() > 0);
  const auto has = [key](std::string_view part) {
    return key.find(part) != std::string_view::npos;
  };
  // The rules go in this order: the time keys, "IP", then "Port".
  if (k && has("Port") && !has("IP") && !has("ConnectTimeOut") && !has("ReadTimeOut"))
    FUZZ_CHECK(kInterfaceKeysName, k->Value == std::to_string(s.GetPort()));
  FUZZ_CHECK(kInterfaceKeysName,
             STCPIPSession::ParsePort(std::to_string(STCPIPSession::ParsePort(value))) ==
                 STCPIPSession::ParsePort(value));
}

void CheckNidaq(std::string_view key, std::string_view value) {
  SNIDAQ& s = Sessions().daq;
  const SConfigKey* k = s.DefineConfigKey(key, value, {}, true);
  FUZZ_CHECK(kInterfaceKeysName,
             s.GetAIChannelCount() >= 0 && s.GetAIChannelCount() <= SNIDAQ::kMaxAIChannels);
  FUZZ_CHECK(kInterfaceKeysName,
             s.GetAOChannelCount() >= 0 && s.GetAOChannelCount() <= SNIDAQ::kMaxAOChannels);
  FUZZ_CHECK(kInterfaceKeysName,
             s.GetDigPortCount() >= 0 && s.GetDigPortCount() <= SNIDAQ::kMaxDigPorts);
  if (k) {
    // The normal form reads back as itself.
    const std::string normal = k->Value;
    const SConfigKey* again = s.DefineConfigKey(key, normal, {}, true);
    FUZZ_CHECK(kInterfaceKeysName, again && again->Value == normal);
  }
  // Any rate gives an interval the board can count, or is refused.
  int16_t timebase = 0;
  uint16_t interval = 0;
  const double rate = static_cast<double>(ParseValueWithUnitOr(value, "", 0));
  if (s.DAQRate(rate, 0, timebase, interval) != SNIDAQ::kInvalidValue)
    FUZZ_CHECK(kInterfaceKeysName, timebase == 2 && interval >= 2);
}

void CheckLpt(std::string_view key, std::string_view value) {
  SLPTBinary& s = Sessions().lpt;
  const SConfigKey* k = s.DefineConfigKey(key, value, {}, true);
  FUZZ_CHECK(kInterfaceKeysName, s.GetPort() >= 0 && s.GetPort() < SLPTBinaryInterface::kPortCount);
  FUZZ_CHECK(kInterfaceKeysName, (s.GetSTATmask() & ~0xF8) == 0);
  FUZZ_CHECK(kInterfaceKeysName, s.IsOpen());
  if (k) {
    // The normal form reads back as itself, and names the same port.
    const int32_t port = s.GetPort();
    const std::string normal = k->Value;
    const SConfigKey* again = s.DefineConfigKey(key, normal, {}, true);
    FUZZ_CHECK(kInterfaceKeysName, again && again->Value == normal && s.GetPort() == port);
  }
  FUZZ_CHECK(kInterfaceKeysName,
             SLPTBinary::ParsePort(value) >= 0 &&
                 SLPTBinary::ParsePort(value) < SLPTBinaryInterface::kPortCount);
}
}  // namespace

int FuzzInterfaceKeys(const uint8_t* data, size_t size) {
  if (size > kInterfaceKeysMaxInput) return 0;
  std::string_view key, value;
  FuzzSplit(FuzzText(data, size), "\n", key, value);
  CheckVisa(key, value);
  CheckGpib(key, value);
  CheckComm(key, value);
  CheckTcpip(key, value);
  CheckNidaq(key, value);
  CheckLpt(key, value);
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("interface_keys", FuzzInterfaceKeys);
