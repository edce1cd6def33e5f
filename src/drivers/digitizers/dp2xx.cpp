#include "drivers/digitizers/dp2xx.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "core/mail_box.h"
#include "drivers/digitizers/acq_dig.h"
#include "framework/device_interface.h"
#include "framework/device_prop.h"

namespace {

constexpr const char* kInterfaceType = "ACQIRIS";
constexpr const char* kVersion = "1.1.5.46";
constexpr const char* kTriggerNames[3] = {"External", "Channel A", "Channel B"};
constexpr const char* kTriggerCouplings[2] = {"DC", "AC"};
constexpr const char* kTriggerSlopes[2] = {"Positive", "Negative"};
// Source of each Trigger option: the first external input, channel 1, channel 2.
constexpr int32_t kTriggerChannels[3] = {-1, 1, 2};
constexpr int32_t kCouplingAc50 = 4;
constexpr int32_t kSkipMax = 1000;
enum : int32_t { kFieldCoupling, kFieldSlope, kFieldLevel1, kFieldLevel2 };

const SDP2xx::SModel kDP3xx = {
    "Acqiris PCI 12-bit digitizers DP3xx",
    1,
    2,
    {"10 V", "5 V", "2 V", "1 V", "500 mV", "250 mV"},
    {10, 5, 2, 1, 0.5, 0.25},
    1,
    {3, 4},
    {0, 5},
    1e-9,
    1e-9,
    1e-9,
    -9,
    4e-9,
    1e-8,
    1e-9,
    -9,
    2,
    true,
};

int32_t RoundIndex(double x) {
  if (!std::isfinite(x)) return -1;
  return static_cast<int32_t>(std::clamp(std::floor(x + 0.5), -1.0, 1e6));
}

int32_t Truncate(double x, int32_t lo, int32_t hi) {
  if (std::isnan(x)) return lo;
  return static_cast<int32_t>(
      std::clamp(std::trunc(x), static_cast<double>(lo), static_cast<double>(hi)));
}

template <typename T>
void SumRows(const T* data, int64_t pos, int64_t stride, int32_t m, int32_t n, double* sum) {
  // Integer partial sums in short column blocks: the adds vectorise and an
  // int32 holds 65535 rows of 16-bit codes.
  constexpr int32_t kBlock = 512;
  constexpr int32_t kRowsPerFlush = 65535;
  int32_t acc[kBlock];
  for (int32_t j0 = 0; j0 < n; j0 += kBlock) {
    const int32_t w = std::min(kBlock, n - j0);
    for (int32_t j = 0; j < w; ++j) sum[j0 + j] = 0.0;
    for (int32_t i0 = 0; i0 < m; i0 += kRowsPerFlush) {
      const int32_t rows = std::min(kRowsPerFlush, m - i0);
      std::fill(acc, acc + w, 0);
      for (int32_t i = 0; i < rows; ++i) {
        const T* p = data + pos + static_cast<int64_t>(i0 + i) * stride + j0;
        for (int32_t j = 0; j < w; ++j) acc[j] += p[j];
      }
      for (int32_t j = 0; j < w; ++j) sum[j0 + j] += acc[j];
    }
  }
}

}  // namespace

// ------------------------------------------------------------ read plan

SAcqReadPlan ComputeAcqReadout(uint32_t samples, uint32_t waveforms, uint32_t triggers,
                               int32_t blockLength, double skip) {
  SAcqReadPlan plan;
  constexpr auto kMax = std::numeric_limits<int32_t>::max();
  plan.Samples = static_cast<int32_t>(std::min<uint32_t>(samples, kMax));
  plan.Group = static_cast<int32_t>(std::clamp<uint32_t>(waveforms, 1, kMax));
  plan.Triggers = static_cast<int32_t>(std::min<uint32_t>(triggers, kMax));
  plan.Stride = plan.Group;
  const double s = std::isnan(skip) ? 0.0 : skip;
  if (plan.Group == 1) {
    const int32_t c = std::max(blockLength, 1);
    const double first = std::min(s, static_cast<double>(plan.Triggers) / c - 1) * c;
    plan.First = Truncate(first, 0, plan.Triggers);
    plan.Skipped = 0;
  } else {
    plan.First = 0;
    plan.Skipped = Truncate(std::min(s, static_cast<double>(plan.Group - 1)), 0, plan.Group - 1);
  }
  plan.Summed = plan.Group - plan.Skipped;
  plan.Divisor = plan.Summed;
  return plan;
}

bool AcqReadFits(const SAcqReadPlan& plan, const SAcqReadGeometry& g) {
  if (plan.Samples <= 0 || plan.Summed <= 0 || plan.Group <= 0) return false;
  if (g.FirstPoint < 0 || g.SegmentStride < 0 || g.Elements < 0) return false;
  // Points per segment must cover the samples asked and fit the array.
  if (g.Points < plan.Samples || g.Points > g.Elements) return false;
  if (plan.First >= plan.Triggers) return true;  // nothing to read
  const int64_t lastGroup =
      plan.First + (static_cast<int64_t>(plan.Triggers) - 1 - plan.First) / plan.Group * plan.Group;
  const int64_t lastSegment = lastGroup + plan.Skipped + plan.Summed - 1;
  int64_t offset = 0, last = 0;
  if (__builtin_mul_overflow(lastSegment, g.SegmentStride, &offset)) return false;
  if (__builtin_add_overflow(offset, g.FirstPoint + plan.Samples - 1, &last)) return false;
  return last < g.Elements;
}

void SumAcqSegments(const int8_t* data, int64_t pos, int64_t stride, int32_t m, int32_t n,
                    double* sum) {
  SumRows(data, pos, stride, m, n, sum);
}

void SumAcqSegments(const int16_t* data, int64_t pos, int64_t stride, int32_t m, int32_t n,
                    double* sum) {
  SumRows(data, pos, stride, m, n, sum);
}

// ------------------------------------------------------------ construction

const SDP2xx::SModel& SDP2xx::DP2xxModel() {
  static const SModel model = {
      "Acqiris PCI digitizer DP2xx",
      2,
      1,
      {"5 V", "2 V", "1 V", "500 mV", "200 mV", "100 mV", "50 mV"},
      {5, 2, 1, 0.5, 0.2, 0.1, 0.05},
      3,
      {0, 3, 4},
      {0, 3, 4},
      5e-10,
      1e-9,
      5e-10,
      -10,
      2e-9,
      1e-9,
      5e-10,
      -10,
      3,
      false,
  };
  return model;
}

SDP2xx::SDP2xx(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SDP2xx(name, ini, registry, DP2xxModel()) {}

SDP2xx::SDP2xx(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry,
               const SModel& model)
    : SDigitalScope(name, ini, registry), model_(model) {
  static std::once_flag installed;
  std::call_once(installed, [] { SACQDIG::Install(); });
  SetDescription(model_.Description);
  SetVersion(kVersion);
  SetDeviceMaxima(1000000, 65535, 1024, 65535);
  BuildProperties(model_.Channels);
}

SDP2xx::~SDP2xx() {
  try {
    Close();
  } catch (...) {}
}

SDP3xx::SDP3xx(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SDP2xx(name, ini, registry, kDP3xx) {}

// ------------------------------------------------------------ keys, info, open

SConfigKey* SDP2xx::DefineConfigKey(std::string_view name, std::string_view value,
                                    std::string_view help) {
  if (SConfigKey* key = SDigitalScope::DefineConfigKey(name, value, help)) return key;
  return DefineSessionKey(session_, name, value, SSessionKeyState::kAlways);
}

std::string SDP2xx::GetInfoText(int32_t kind, int32_t index) {
  std::string text = SDevice::GetInfoText(kind, index) + "\n";
  if (!session_) return text + "Device was not found.";
  if (kind == 0) {
    text += session_->GetInfoText() +
            "\nT = " + std::to_string(session_->QueryInstrumentInfo(SACQDIG::kInfoTemperature)) +
            " degree.";
  }
  return text;
}

bool SDP2xx::OpenSessionAndKeys(SIniFileEx* ini) {
  Close();
  SetState(kStateCommError);
  session_ = OpenSessionOf<SACQDIG>(kInterfaceType, ini);
  return session_ && session_->IsOpen();
}

void SDP2xx::ReadScales() {
  std::vector<int32_t> scales;
  GetKindProperties(kKindScale, scales);
  for (uint32_t c = 0; c < model_.Channels && c < 2; ++c) {
    const SACQDIG::SAcqVertical v = session_->QueryVertical(static_cast<int32_t>(c));
    if (c < scales.size()) GetProperty(scales[c])->SetValue(FullScaleToIndex(v.FullScale));
  }
}

void SDP2xx::LoadSettings(SIniFileEx* ini) {
  const bool open = OpenSessionAndKeys(ini);
  if (!session_) return;
  if (open) {
    SetSessionOpen(true);
    session_->ConfigMode(0, 0, 0);
    int32_t mode = -1, modifier = 0, flags = 0;
    session_->QueryMode(mode, modifier, flags);
    if (mode != 0) {
      SMailBox::Printf(ServerLog, GetName(), mlError, "Wrong operation mode");
      return;
    }
    SetState(session_->IsOpen() ? kStateIdle : kStateDeviceError);
    ReadScales();
  }
  SDevice::LoadSettings(ini);
}

void SDP2xx::Close() {
  SetSessionOpen(false);
  if (session_) {
    if (SDeviceInterface* registry = GetDeviceInterface()) registry->CloseSession(session_);
    session_ = nullptr;
  }
  SDevice::Close();
}

// ------------------------------------------------------------ properties

void SDP2xx::BuildProperties(uint32_t count) {
  SDigitalScope::BuildProperties(count);
  InitProperty(AddProperty("Trigger", "T_Level2", "%", SPropImage::kAccessWrite), kKindExtra,
               kExtraLevel2);
  if (model_.SkipTraces)
    InitProperty(AddProperty("General", "Skip traces", "", SPropImage::kAccessWrite), kKindExtra,
                 kExtraSkip);
}

void SDP2xx::InitProperty(SDeviceProp* prop, int16_t kind, int32_t channel) {
  SDigitalScope::InitProperty(prop, kind, channel);
  auto list = [prop](const auto& names, int32_t def) {
    prop->SetUnit("");
    for (const char* n : names) prop->AddListItem(n);
    prop->SetListIndex(def);
  };
  auto range = [prop](double lo, double hi, double step, double minStep, int32_t digits,
                      double value) {
    prop->SetRange(lo, hi, true);
    prop->SetIncrements(step, minStep, digits);
    prop->SetValue(value);
  };
  switch (kind) {
    case kKindScale: list(model_.ScaleNames, model_.ScaleDefault); break;
    case kKindOffset: range(-2, 2, 0.1, 0.001, -3, 0); break;
    case kKindCoupling: {
      std::vector<const char*> names;
      for (int32_t code : model_.Couplings) names.push_back(AcqirisCouplingNames[code]);
      list(names, 1);
      break;
    }
    case kKindBandwidth: {
      std::vector<const char*> names;
      for (int32_t code : model_.Bandwidths) names.push_back(AcqirisBandwidthNames[code]);
      list(names, 0);
      break;
    }
    case kKindSampling:
      range(model_.SamplingMin, 0.1, model_.SamplingStep, model_.SamplingMinStep,
            model_.SamplingDigits, model_.SamplingValue);
      break;
    case kKindDelay:
      range(-0.001, 0.001, model_.DelayStep, model_.DelayMinStep, model_.DelayDigits, 0);
      break;
    case kKindTrigger: list(kTriggerNames, 0); break;
    case kKindTriggerCoupling: list(kTriggerCouplings, 0); break;
    case kKindTriggerSlope: list(kTriggerSlopes, 0); break;
    case kKindTriggerLevel: range(10, 90, 10, 1, 0, 10); break;
    case kKindExtra:
      if (channel == kExtraLevel2) {
        range(10, 90, 10, 1, 0, 10);
      } else if (channel == kExtraSkip) {
        prop->SetRange(0, kSkipMax, true);
        prop->SetValue(0);
        prop->SetFlagWord(SPropImage::kLoadSafeValue);
        prop->SetSafeValue(0);
      }
      break;
    default: break;
  }
}

double SDP2xx::Value(int16_t kind, int32_t channel) const {
  const int32_t index = FindProperty(kind, channel);
  const SDeviceProp* prop = index >= 0 ? GetProperty(index) : nullptr;
  return prop ? prop->GetValue() : 0.0;
}

int32_t SDP2xx::FullScaleToIndex(double f) const {
  const std::vector<double>& fs = model_.FullScales;
  for (std::size_t i = 1; i < fs.size(); ++i)
    if (f > fs[i]) return static_cast<int32_t>(i - 1);
  return static_cast<int32_t>(fs.size() - 1);
}

double SDP2xx::IndexToFullScale(double index) const {
  const int32_t i = RoundIndex(index);
  if (i < 0 || static_cast<std::size_t>(i) >= model_.FullScales.size())
    return model_.FullScales.front();
  return model_.FullScales[static_cast<std::size_t>(i)];
}

int32_t SDP2xx::SweepBlockLength(int32_t property) const {
  const SBoundShape* shape = GetBoundShape(property);
  if (!shape) return 1;
  int64_t c = 1;
  for (int d = 0; d < SAcquisitionSlice::kDimensions - 1 && shape->Repeats[d] == 1;) {
    ++d;
    c *= std::max(shape->Sizes[d], 1);
    if (c > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(c);
}

// ------------------------------------------------------------ the cycle

void SDP2xx::StopAcquisition() {
  if (!session_ || session_->IsAcquisitionDone()) return;
  if (session_->StopAquisition() != 0) {
    SMailBox::Printf(ServerLog, GetName(), mlError, "StopAcquisition error.");
    throw std::runtime_error("StopAcquisition error.");
  }
}

void SDP2xx::ForceTrigger() {
  if (session_) session_->ForceTrig();
}

void SDP2xx::StartAcquisition() {
  if (session_) session_->StartAquisition();
}

void SDP2xx::ConfigureAcquisition(const SChannelList& /*channels*/, const uint32_t requested[4]) {
  if (!session_) throw std::runtime_error("Device was not found.");
  if (!session_->IsAcquisitionDone()) StopAcquisition();
  const uint64_t triggers =
      static_cast<uint64_t>(requested[kWaveforms]) * requested[kSegments] * requested[kCycles];
  const int32_t sampling = FindProperty(kKindSampling, 0);
  if (sampling < 0) throw std::runtime_error("SetupScope");
  SetSampling(GetProperty(sampling)->GetValue());
  session_->ConfigMemory(static_cast<int32_t>(requested[kSamples]),
                         static_cast<int32_t>(std::min<uint64_t>(triggers, INT32_MAX)));
  // One trace's sums: the buffer lives from here to the next configuration.
  const auto n = static_cast<std::size_t>(std::max(session_->GetMemorySamples(), 0));
  buffer_.assign(n, 0.0);
  ints_.assign(n, 0);
}

int32_t SDP2xx::CheckAcquisition(int32_t waitMs) {
  if (!session_) return kAcquisitionFailed;
  session_->WaitForAcquisition(waitMs);
  if (session_->IsStatusOk()) return kAcquisitionReady;
  const int32_t status = session_->GetStatus();
  if (status == SACQDIG::kStatusOverload) {
    SMailBox::Printf(ServerLog, GetName(), mlError, "ACQIRIS_ERROR_OVERLOAD");
    return kAcquisitionFailed;
  }
  if (status == SACQDIG::kStatusTimeout) return kAcquisitionRunning;
  return kAcquisitionFailed;
}

void SDP2xx::ReadData(const SChannelList& channels) {
  if (!session_) return;
  const double sampling = Value(kKindSampling, 0);
  for (const SScopeChannel& channel : channels) {
    if (model_.ElementBytes == 1)
      ReadChannel<int8_t>(channel, sampling);
    else
      ReadChannel<int16_t>(channel, sampling);
  }
}

template <typename T>
void SDP2xx::ReadChannel(const SScopeChannel& channel, double sampling) {
  const std::vector<char>* data = session_->ReadData(channel.Channel + 1, sizeof(T) == 1 ? 0 : 1);
  if (!data) return;
  const int32_t skip = FindProperty(kKindExtra, kExtraSkip);
  const uint32_t* req = GetRequested();
  if (skip >= 0) {
    const uint64_t triggers =
        static_cast<uint64_t>(req[kWaveforms]) * req[kSegments] * req[kCycles];
    plan_ = ComputeAcqReadout(req[kSamples], req[kWaveforms],
                              static_cast<uint32_t>(std::min<uint64_t>(triggers, INT32_MAX)),
                              SweepBlockLength(channel.Property), GetProperty(skip)->GetValue());
  }
  const SAqDataDescriptor& desc = session_->GetDataDescriptor();
  SAcqReadGeometry geometry;
  geometry.FirstPoint = desc.IndexFirstPoint;
  geometry.SegmentStride = session_->GetReadParameters().SegmentOffset;
  geometry.Points = desc.ReturnedSamplesPerSeg;
  geometry.Elements = static_cast<int64_t>(data->size() / sizeof(T));
  if (!AcqReadFits(plan_, geometry) || buffer_.size() < static_cast<std::size_t>(plan_.Samples)) {
    SMailBox::Printf(ServerLog, GetName(), mlError,
                     "Channel %c: the data returned do not hold the traces asked for "
                     "(first point %lld, segment offset %lld, points %lld, size %lld).",
                     ChannelLetter(channel.Channel), static_cast<long long>(geometry.FirstPoint),
                     static_cast<long long>(geometry.SegmentStride),
                     static_cast<long long>(geometry.Points),
                     static_cast<long long>(geometry.Elements));
    return;
  }
  const T* elements = reinterpret_cast<const T*>(data->data());
  const SBoundShape* shape = GetBoundShape(channel.Property);
  const bool ints = shape && shape->DataType == SAcquisitionSlice::kIntData;
  const bool volts = IsVolts();
  const int32_t n = plan_.Samples;
  const double N = plan_.Divisor;
  const int64_t base =
      geometry.FirstPoint + static_cast<int64_t>(plan_.Skipped) * geometry.SegmentStride;
  for (int64_t g = plan_.First; g < plan_.Triggers; g += plan_.Group) {
    const int64_t pos = g * geometry.SegmentStride + base;
    SumAcqSegments(elements, pos, geometry.SegmentStride, plan_.Summed, n, buffer_.data());
    for (int32_t j = 0; j < n; ++j) {
      double& v = buffer_[static_cast<std::size_t>(j)];
      if (volts) {
        v = desc.VGain / N * v - desc.VOffset / N;
        if (ints) ints_[static_cast<std::size_t>(j)] = static_cast<int32_t>(std::trunc(v));
      } else if (ints) {
        ints_[static_cast<std::size_t>(j)] = static_cast<int32_t>(v) / plan_.Divisor;
      } else {
        v /= N;
      }
    }
    if (ints)
      StreamArrayInt(channel.Property, g, ints_.data(), static_cast<uint32_t>(n), 1, sampling);
    else
      StreamArrayDouble(channel.Property, g, buffer_.data(), static_cast<uint32_t>(n), 1, sampling);
  }
}

void SDP2xx::ReadSingleValue(int32_t channel, int32_t property) {
  if (!session_) return;
  session_->StartAquisition();
  session_->ForceTrig();
  session_->WaitForAcquisition(100);
  const std::vector<char>* data = session_->ReadData(channel + 1, model_.ElementBytes == 1 ? 0 : 1);
  if (!data || data->size() < static_cast<std::size_t>(model_.ElementBytes)) return;
  double value = 0;
  if (model_.ElementBytes == 1) {
    value = static_cast<int8_t>((*data)[0]);
  } else {
    int16_t v = 0;
    std::memcpy(&v, data->data(), sizeof v);
    value = v;
  }
  StreamArray(property, 0, &value, 1, 1, 1.0);
}

// ------------------------------------------------------------ vertical

double SDP2xx::SetScale(int32_t channel, double value) {
  if (!session_) return value;
  session_->QuerySettings(false);
  SACQDIG::SAcqVertical v = session_->CachedVertical(channel);
  v.Channel = channel;
  v.FullScale = IndexToFullScale(value);
  if (model_.AcForcesScale && v.Coupling == kCouplingAc50) v.FullScale = kAcFullScale;
  session_->ConfigVertical(v);
  return value;
}

double SDP2xx::SetOffset(int32_t channel, double value) {
  if (!session_) return value;
  session_->QuerySettings(false);
  SACQDIG::SAcqVertical v = session_->CachedVertical(channel);
  v.Channel = channel;
  v.Offset = value;
  session_->ConfigVertical(v);
  return value;
}

double SDP2xx::SetCoupling(int32_t channel, double value) {
  if (!session_) return value;
  const int32_t option = RoundIndex(value);
  session_->QuerySettings(false);
  SACQDIG::SAcqVertical v = session_->CachedVertical(channel);
  if (option >= 0 && static_cast<std::size_t>(option) < model_.Couplings.size()) {
    v.Channel = channel;
    v.Coupling = static_cast<uint8_t>(model_.Couplings[static_cast<std::size_t>(option)]);
    if (model_.AcForcesScale && v.Coupling == kCouplingAc50) v.FullScale = kAcFullScale;
    session_->ConfigVertical(v);
  }
  return FindValueIndex(v.Coupling, model_.Couplings.data(),
                        static_cast<int32_t>(model_.Couplings.size()));
}

double SDP2xx::SetBandwidth(int32_t channel, double value) {
  if (!session_) return value;
  const int32_t option = RoundIndex(value);
  if (option < 0 || static_cast<std::size_t>(option) >= model_.Bandwidths.size()) return value;
  session_->QuerySettings(false);
  SACQDIG::SAcqVertical v = session_->CachedVertical(channel);
  v.Channel = channel;
  v.Bandwidth = static_cast<uint8_t>(model_.Bandwidths[static_cast<std::size_t>(option)]);
  session_->ConfigVertical(v);
  return value;
}

// ------------------------------------------------------------ horizontal

double SDP2xx::SetSampling(double value) {
  const int32_t delay = FindProperty(kKindDelay, 0);
  if (delay < 0) throw std::runtime_error("SetDwellTime");
  if (!session_) return value;
  if (session_->GetSamplingInterval() != value)
    session_->ConfigHoriz(value, GetProperty(delay)->GetValue());
  return session_->GetSamplingInterval();
}

double SDP2xx::SetDelay(double value) {
  if (!session_) return value;
  if (session_->GetDelay() != value) session_->ConfigHoriz(Value(kKindSampling, 0), value);
  return session_->GetDelay();
}

// ------------------------------------------------------------ trigger

int32_t SDP2xx::SelectedSlot() const {
  const int32_t option = RoundIndex(Value(kKindTrigger, 0));
  if (option < 0 || option >= model_.TriggerSources) return 0;
  return session_->TriggerSlot(kTriggerChannels[option]);
}

double SDP2xx::SetTrigger(double value) {
  const int32_t option = RoundIndex(value);
  if (option < 0 || option >= model_.TriggerSources) {
    // A one-channel board has no second channel to trigger on.
    SMailBox::Printf(ServerLog, GetName(), mlError, "Trigger source %d is not available.",
                     static_cast<int>(option));
    return Value(kKindTrigger, 0);
  }
  if (!session_) return value;
  const int32_t channel = kTriggerChannels[option];
  const int32_t slot = session_->TriggerSlot(channel);
  SACQDIG::SAcqTrigger t = session_->CachedTrigger(slot);
  t.Channel = static_cast<int8_t>(channel);
  session_->ConfigTrigSource(t);
  return slot;
}

double SDP2xx::ApplyTrigger(int32_t field, double value) {
  if (!session_) return value;
  const int32_t slot = SelectedSlot();
  SACQDIG::SAcqTrigger t = session_->CachedTrigger(slot);
  const int32_t option = RoundIndex(value);
  t.Channel = static_cast<int8_t>(kTriggerChannels[std::clamp(RoundIndex(Value(kKindTrigger, 0)), 0,
                                                              model_.TriggerSources - 1)]);
  switch (field) {
    case kFieldCoupling:
      if (option >= 0 && option <= 4) t.Coupling = static_cast<int8_t>(option);
      break;
    case kFieldSlope:
      if (option >= 0 && option <= 4) t.Slope = static_cast<int8_t>(option);
      break;
    case kFieldLevel1: t.Level1 = value; break;
    default: t.Level2 = value; break;
  }
  session_->ConfigTrigSource(t);
  const SACQDIG::SAcqTrigger now = session_->CachedTrigger(slot);
  switch (field) {
    case kFieldCoupling: return now.Coupling;
    case kFieldSlope: return now.Slope;
    case kFieldLevel1: return now.Level1;
    default: return now.Level2;
  }
}

double SDP2xx::SetTriggerCoupling(double value) { return ApplyTrigger(kFieldCoupling, value); }
double SDP2xx::SetTriggerSlope(double value) { return ApplyTrigger(kFieldSlope, value); }
double SDP2xx::SetTriggerLevel(double value) { return ApplyTrigger(kFieldLevel1, value); }

double SDP2xx::SetExtraProperty(int32_t index, double value) {
  if (index == kExtraLevel2) return ApplyTrigger(kFieldLevel2, value);
  if (index == kExtraSkip) return std::isfinite(value) ? std::max(value, 0.0) : 0.0;
  return value;
}

// ------------------------------------------------------------ read-backs

double SDP2xx::GetScale(int32_t channel) {
  return session_ ? FullScaleToIndex(session_->CachedVertical(channel).FullScale)
                  : SDigitalScope::GetScale(channel);
}
double SDP2xx::GetCoupling(int32_t channel) {
  if (!session_) return SDigitalScope::GetCoupling(channel);
  return FindValueIndex(session_->CachedVertical(channel).Coupling, model_.Couplings.data(),
                        static_cast<int32_t>(model_.Couplings.size()));
}
double SDP2xx::GetDelay() { return session_ ? session_->GetDelay() : SDigitalScope::GetDelay(); }
double SDP2xx::GetTrigger() { return session_ ? SelectedSlot() : SDigitalScope::GetTrigger(); }
double SDP2xx::GetTriggerCoupling() {
  return session_ ? session_->CachedTrigger(SelectedSlot()).Coupling
                  : SDigitalScope::GetTriggerCoupling();
}
double SDP2xx::GetTriggerSlope() {
  return session_ ? session_->CachedTrigger(SelectedSlot()).Slope
                  : SDigitalScope::GetTriggerSlope();
}
double SDP2xx::GetTriggerLevel() {
  return session_ ? session_->CachedTrigger(SelectedSlot()).Level1
                  : SDigitalScope::GetTriggerLevel();
}
