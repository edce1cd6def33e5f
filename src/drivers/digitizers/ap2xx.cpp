/*
 * Runs an averager board through the SACQDIG session, reusing the property set and setters of the
 * base class. LoadSettings opens the session and confirms the mode; ConfigureAcquisition then
 * freezes that mode for the run and programs either segment memory or on-board averaging.
 * CheckAcquisition polls for the end, and ReadData picks the matching reader and streams the
 * traces. Configuration must come before reading, because the readers depend on the frozen mode,
 * the buffer size and the read offset set there.
 */
#include "drivers/digitizers/ap2xx.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/mail_box.h"
#include "core/text_utils.h"
#include "drivers/digitizers/acq_dig.h"
#include "framework/device_prop.h"

namespace {

constexpr const char* kModeKey = "Mode";
constexpr const char* kModeHelp = "DIGITIZER / BUFFERED / AVERAGER";
constexpr int32_t kSignalAcqActive = 21;
constexpr int32_t kSignalAcqReady = 22;

}  // namespace

// Copies the base model once and changes two fields. The function is static because the base
// constructor needs the result before this object's own members exist, and the static local keeps
// the returned reference valid.
const SDP2xx::SModel& SAP2xx::AP2xxModel() {
  static const SModel model = [] {
    SModel m = DP2xxModel();
    m.Description = "Acqiris PCI averager AP2xx";
    m.SkipTraces = false;
    return m;
  }();
  return model;
}

SAP2xx::SAP2xx(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SDP2xx(name, ini, registry, AP2xxModel()) {
  // The base part is complete here, so a virtual DefineConfigKey call made during this read
  // reaches this class's override; during the base constructor it would not.
  ReadConfigKey(ini, kModeKey, "Averager");
}

SAP2xx::~SAP2xx() = default;

SConfigKey* SAP2xx::DefineConfigKey(std::string_view name, std::string_view value,
                                    std::string_view help) {
  if (name == kModeKey) {
    const std::string upper = UpperCase(value);
    // Matching ignores case, and any unknown text selects DIGITIZER, not the member's initial
    // averager mode. The key is then defined with the canonical spelling, so "averager" is shown
    // as "AVERAGER".
    mode_ = upper == "AVERAGER"   ? kModeAverager
            : upper == "BUFFERED" ? kModeBuffered
                                  : kModeDigitizer;
    const char* shown = mode_ == kModeAverager   ? "AVERAGER"
                        : mode_ == kModeBuffered ? "BUFFERED"
                                                 : "DIGITIZER";
    return SDevice::DefineConfigKey(name, shown, kModeHelp);
  }
  return SDP2xx::DefineConfigKey(name, value, help);
}

std::string SAP2xx::GetInfoText(int32_t kind, int32_t index) {
  std::string text = SDevice::GetInfoText(kind, index) + "\n";
  if (!session_) return text + "Device was not found.";
  if (kind != 0) return text;
  text +=
      "CFG commands:\n  Mode=<Digitizer>/<Averager>/<Buffered>; \n  DeviceName=<AP2xx>\n"
      "  ResourceName=PCI::INSTR<0...n>\n";
  session_->QueryTrigSource(session_->GetTriggerChannel());
  text += session_->GetInfoText() + "\nMultiple triggers supported only with 1 shot per loop\n" +
          std::to_string(session_->QueryInstrumentInfo(SACQDIG::kInfoTemperature)) + " degree.\n";
  // The mode starts at -1 so that a query which leaves it untouched ends in the error text. The 0
  // to 4 test also keeps the index inside the five entries of AcqirisModeNames.
  int32_t mode = -1, modifier = 0, flags = 0;
  session_->QueryMode(mode, modifier, flags);
  if (mode >= 0 && mode <= 4)
    text += std::string("Mode: ") + AcqirisModeNames[mode];
  else
    text += "Mode settings error.";
  return text;
}

void SAP2xx::LoadSettings(SIniFileEx* ini) {
  const bool open = OpenSessionAndKeys(ini);
  if (!session_) return;
  if (open) {
    SetSessionOpen(true);
    session_->ConfigMode(mode_, 0, 0);
    // Reads the mode back from the board. On a mismatch the method returns before the state is
    // set, the connectors are configured or the base settings are loaded.
    int32_t mode = -1, modifier = 0, flags = 0;
    session_->QueryMode(mode, modifier, flags);
    if (mode != mode_) {
      SMailBox::Printf(ServerLog, GetName(), mlError, "Wrong operation mode");
      return;
    }
    SetState(session_->IsOpen() ? kStateIdle : kStateDeviceError);
    ReadScales();
    session_->ConfigConn(1, kSignalAcqActive, 0, 0.0);
    session_->ConfigConn(2, kSignalAcqReady, 0, 0.0);
  }
  SDevice::LoadSettings(ini);
}

void SAP2xx::StopAcquisition() {
  if (!session_) return;
  SMailBox::Printf(ServerLog, GetName(), mlNotice, "StopAcquisition.");
  if (session_->IsAcquisitionDone()) return;
  session_->StopAquisition();
  // "Not running" is accepted because the acquisition can end by itself between the check above
  // and the stop call. Any other non-zero status is logged and thrown to the caller.
  const int32_t status = session_->GetStatus();
  if (status != 0 && status != SACQDIG::kStatusNotRunning) {
    SMailBox::Printf(ServerLog, GetName(), mlError, "StopAcquisition error: %s",
                     session_->GetErrorText().c_str());
    throw std::runtime_error("");
  }
}

// The board has no use for a forced trigger: the tune time-out only logs.
void SAP2xx::ForceTrigger() {}

void SAP2xx::ConfigureAcquisition(const SChannelList& /*channels*/, const uint32_t requested[4]) {
  if (!session_) throw std::runtime_error("Device was not found.");
  // A run still in progress is stopped first; if that throws, nothing of the new configuration has
  // been applied.
  if (!session_->IsAcquisitionDone()) StopAcquisition();
  if (mode_ == kModeAverager && requested[kCycles] > 1) {
    // How the board's records of several cycles map to trace numbers is not
    // known: refuse rather than deliver traces to the wrong places.
    SMailBox::Printf(ServerLog, GetName(), mlError,
                     "Averager mode takes one cycle per point (%u asked).", requested[kCycles]);
    throw std::runtime_error("Averager mode takes one cycle per point.");
  }
  // Freezes the mode for this run. The readers and SetDelay test activeMode_, so a later change of
  // the Mode key cannot make them interpret the data in the wrong layout.
  activeMode_ = mode_;
  session_->ConfigMode(mode_, 0, 0);
  SetSampling(Value(kKindSampling, 0));
  const auto n = static_cast<int32_t>(requested[kSamples]);
  if (activeMode_ == kModeDigitizer) {
    session_->SetReadOffset(0);
    // Each trigger takes one memory segment: 10 waveforms, 4 segments and 2 cycles need 80.
    // Widening the first factor keeps 65536 x 65536 from wrapping to 0 in 32 bits; the result is
    // then capped at INT32_MAX.
    const uint64_t triggers =
        static_cast<uint64_t>(requested[kWaveforms]) * requested[kSegments] * requested[kCycles];
    session_->ConfigMemory(n, static_cast<int32_t>(std::min<uint64_t>(triggers, INT32_MAX)));
    // Sized from the session's memory figure, not from the request; ReadDigitizer checks that it
    // holds the requested samples before summing into it.
    buffer_.assign(static_cast<std::size_t>(std::max(session_->GetMemorySamples(), 0)), 0.0);
  } else if (activeMode_ == kModeAverager) {
    session_->SetAvgGrid(kAverageGrid);
    // ReadAveraged fetches this offset back from the session and skips that many values at the
    // start of the data.
    session_->SetReadOffset(kAverageReadOffset);
    session_->ConfigAvgConfig(SACQDIG::kAvgTrigResync, 1);
    session_->ConfigAvgConfig(SACQDIG::kAvgNbrSamples, n);
    session_->ConfigAvgConfig(SACQDIG::kAvgNbrWaveforms,
                              static_cast<int32_t>(requested[kWaveforms]));
    session_->ConfigAvgConfig(SACQDIG::kAvgNbrSegments, static_cast<int32_t>(requested[kSegments]));
    session_->ConfigAvgConfig(SACQDIG::kAvgNbrRoundRobins,
                              static_cast<int32_t>(requested[kCycles]));
    session_->PrepareAverage();
  }
}

int32_t SAP2xx::CheckAcquisition(int32_t waitMs) {
  if (!session_) return kAcquisitionFailed;
  // The outcome is taken from the stored status. A time-out means the board is still acquiring, so
  // the caller can poll again; every other non-zero status counts as failure.
  session_->WaitForAcquisition(waitMs);
  if (session_->IsStatusOk()) return kAcquisitionReady;
  if (session_->GetStatus() == SACQDIG::kStatusTimeout) return kAcquisitionRunning;
  return kAcquisitionFailed;
}

void SAP2xx::ReadData(const SChannelList& channels) {
  if (!session_) return;
  const double sampling = Value(kKindSampling, 0);
  // Buffered mode matches neither branch, so no trace is streamed.
  for (const SScopeChannel& channel : channels) {
    if (activeMode_ == kModeDigitizer)
      ReadDigitizer(channel, sampling);
    else if (activeMode_ == kModeAverager)
      ReadAveraged(channel, sampling);
  }
}

void SAP2xx::ReadDigitizer(const SScopeChannel& channel, double sampling) {
  const std::vector<char>* data = session_->ReadData(channel.Channel + 1, 0);
  if (!data) return;
  const uint32_t* req = GetRequested();
  const int32_t n = static_cast<int32_t>(req[kSamples]);
  const int64_t w = req[kWaveforms], s = req[kSegments], cycles = req[kCycles];
  const int64_t first = session_->GetDataDescriptor().IndexFirstPoint;
  const int64_t offset = session_->GetReadParameters().SegmentOffset;
  const auto elements = static_cast<int64_t>(data->size());
  // The last element summed: segment W*S*C - 1, sample n - 1.
  int64_t last = 0;
  // Checks the highest element the loops will touch, guarding the offset arithmetic against
  // overflow. With 6 segments in all, offset 132, first 4 and n 100, it is 5 x 132 + 4 + 99 = 763,
  // so at least 764 elements are required. On failure nothing is streamed for this channel.
  const bool fits = n > 0 && first >= 0 && offset >= 0 &&
                    buffer_.size() >= static_cast<std::size_t>(n) &&
                    !__builtin_mul_overflow(w * s * cycles - 1, offset, &last) &&
                    !__builtin_add_overflow(last, first + n - 1, &last) && last < elements;
  if (!fits) {
    SMailBox::Printf(ServerLog, GetName(), mlError,
                     "Channel %c: the data returned do not hold the traces asked for.",
                     ChannelLetter(channel.Channel));
    return;
  }
  const SAqDataDescriptor& desc = session_->GetDataDescriptor();
  const auto* codes = reinterpret_cast<const int8_t*>(data->data());
  const double W = static_cast<double>(w);
  for (int64_t c = 0; c < cycles; ++c) {
    for (int64_t j = 0; j < s; ++j) {
      // Segments lie in trigger order: j runs fastest, then the repeats, then the cycles. Repeats
      // of one trace are therefore s segments apart. With s = 3 and w = 2, c = 1 and j = 1 sums
      // segments 7 and 10, and the result is streamed as trace 2 x (1 + 3) = 8.
      const int64_t pos = first + (c * s * w + j) * offset;
      SumAcqSegments(codes, pos, s * offset, static_cast<int32_t>(w), n, buffer_.data());
      for (int32_t k = 0; k < n; ++k) {
        double& v = buffer_[static_cast<std::size_t>(k)];
        v = IsVolts() ? desc.VGain / W * v - desc.VOffset / W : v / W;
      }
      // Repeats of a trace are the innermost loop of the runner's numbering.
      StreamArrayDouble(channel.Property, w * (j + s * c), buffer_.data(), static_cast<uint32_t>(n),
                        1, sampling);
    }
  }
}

void SAP2xx::ReadAveraged(const SScopeChannel& channel, double sampling) {
  const std::vector<char>* data = session_->ReadDataAver(channel.Channel + 1);
  if (!data || !session_->IsStatusOk()) return;
  const uint32_t* req = GetRequested();
  const int64_t n = req[kSamples], w = req[kWaveforms], s = req[kSegments];
  const int64_t offset = session_->GetReadParameters().SegmentOffset;
  const int64_t from = session_->GetReadOffset();
  const auto values = static_cast<int64_t>(data->size() / sizeof(double));
  std::vector<double> trace(static_cast<std::size_t>(n));
  for (int64_t i = 0; i < s; ++i) {
    // Positions count doubles, not bytes. With read offset 10 and segment offset 128, record 2
    // starts at value 266.
    const int64_t start = from + i * offset;
    // Checked per record, so records before a short one have already been streamed when the method
    // returns.
    if (offset < 0 || start < 0 || start + n > values) {
      SMailBox::Printf(ServerLog, GetName(), mlError,
                       "Channel %c: the averaged record %lld is shorter than asked.",
                       ChannelLetter(channel.Channel), static_cast<long long>(i));
      return;
    }
    // The data is a char array; copying it into a vector of doubles avoids reading it through a
    // mistyped pointer.
    std::memcpy(trace.data(), data->data() + start * sizeof(double),
                static_cast<std::size_t>(n) * sizeof(double));
    // One averaged record stands for w waveforms, so trace numbers advance by w: with w = 100,
    // record 2 becomes trace 200.
    StreamArray(channel.Property, w * i, trace.data(), static_cast<uint32_t>(n), 1, sampling);
  }
}

double SAP2xx::SetDelay(double value) {
  if (!session_) return value;
  // Until the first ConfigureAcquisition the active mode is digitizer, so the delay goes to the
  // horizontal settings. In buffered mode nothing is sent and the value is simply returned.
  if (activeMode_ == kModeDigitizer) {
    session_->ConfigHoriz(Value(kKindSampling, 0), value);
  } else if (activeMode_ == kModeAverager) {
    const double sampling = Value(kKindSampling, 0);
    // The averager takes its start delay in whole samples, rounded to the nearest: 7.4 ns at 2 ns
    // per sample is 3.7, giving 4. A sampling interval of zero or less gives 0 instead of a
    // division by zero, and the clamp below keeps the cast within int32_t.
    const double steps = sampling > 0 ? std::floor(value / sampling + 0.5) : 0.0;
    session_->ConfigAvgConfig(SACQDIG::kAvgStartDelay,
                              static_cast<int32_t>(std::clamp(steps, -1e9, 1e9)));
  }
  return value;
}
