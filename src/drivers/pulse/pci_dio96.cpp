#include "drivers/pulse/pci_dio96.h"

#include <cmath>

#include "drivers/device_groups.h"
#include "framework/device_interface.h"
#include "interfaces/ni_daq.h"

namespace {

constexpr const char* kPciDio96Interface = "NIDAQ";
// Read, write and set at start-up: the board keeps what was written last.
constexpr int32_t kPortAccess = 35;
constexpr char kPortTemplate[] = "PPI__";
constexpr char kPortLetters[] = {'A', 'B', 'C'};
// Every value of an 8-bit port (the range 0..15 of old blocked 16..255).
constexpr double kPortMax = 255.0;
// A value far outside any port pattern; the low 8 bits of it are all that count.
constexpr double kRoundLimit = 1e15;

std::string PortName(int32_t group, char letter) {
  std::string name = kPortTemplate;
  name[3] = static_cast<char>('0' + group);
  name[4] = letter;
  return name;
}

// The value rounded half up, its low 8 bits.
int32_t PortPattern(double value) {
  if (!std::isfinite(value)) return 0;
  const double rounded = std::floor(std::fmod(value, kRoundLimit) + 0.5);
  return static_cast<int32_t>(static_cast<int64_t>(rounded) & 0xFF);
}

}  // namespace

SPCI_DIO96::SPCI_DIO96(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SDevice(name, ini, registry) {
  SetDescription("National Instruments NI-6503/6507/6508 PCI Digital I/O 96 pin board");
  SetVersion("0.8");
  InterfaceModules().emplace_back(kPciDio96Interface);
}

SPCI_DIO96::~SPCI_DIO96() { SPCI_DIO96::Close(); }

void SPCI_DIO96::ReleaseSession() { CloseHeldSession(session_); }

SConfigKey* SPCI_DIO96::DefineConfigKey(std::string_view name, std::string_view value,
                                        std::string_view /*help*/) {
  return DefineSessionKey(session_, name, value);
}

std::string SPCI_DIO96::GetInfoText(int32_t kind, int32_t index) {
  std::string text = SDevice::GetInfoText(kind, index) + "\n";
  if (kind == kInfoDevice) {
    if (session_ && session_->GetBoardCode() >= 0)
      text += "Installed: " + SNIDAQ::BoardName(session_->GetBoardCode()) + "\n";
  } else if (kind == kInfoProperty) {
    text += "8-bit in/out port";
  }
  return text;
}

void SPCI_DIO96::QueueSetValue(int32_t index, double value, uint8_t /*request*/,
                               SCounterEvent* /*counter*/, int32_t /*action*/) {
  SDeviceProp* prop = GetProperty(index);
  if (!session_ || !prop || IsBeingDeleted()) return;
  const int32_t pattern = PortPattern(value);
  // A refused write keeps the value the port still holds.
  if (session_->DigOutPrt(index, pattern) >= 0) prop->SetValue(pattern);
}

void SPCI_DIO96::LoadSettings(SIniFileEx* ini) {
  SetState(kStateCommError);
  ReleaseSession();
  session_ = dynamic_cast<SNIDAQ*>(OpenBusSession(kPciDio96Interface, ini));
  if (!session_) return;
  SetState(kStateDeviceError);
  CopySessionKeys(*session_);
  const int32_t groups = session_->GetBoardCode() == kBoardPCI6503 ? 1 : 4;
  ClearProperties();
  for (int32_t group = 1; group <= groups; ++group) {
    for (char letter : kPortLetters) {
      SDeviceProp* prop = AddProperty(kGroup, PortName(group, letter), "", kPortAccess);
      prop->SetIncrements(1, 1, 0);
      prop->SetRange(0, kPortMax, true);
    }
  }
  // A board that did not initialise is shown as a device error, not idle.
  SetState(session_->IsOpen() ? kStateIdle : kStateDeviceError);
  SDevice::LoadSettings(ini);
}

void SPCI_DIO96::Close() {
  ReleaseSession();
  SDevice::Close();
}
