/*
 * Drives a field controller over a text link that takes gauss, while the properties show the
 * configured unit, T or G. Centre and width reach the controller through SetupField, which checks
 * the window, orders the commands, sends them and then updates the properties. In the address
 * algorithm PrepareSweep sets the window and SetFieldValue places addresses inside it; in the
 * central field algorithm SetFieldValue moves the centre for each value. CenterField and Sweep
 * also serve as the memory of what was sent, so an unforced call compares against them and skips
 * what has not changed.
 */
#include "drivers/field/er032m.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/mail_box.h"
#include "core/units.h"
#include "drivers/device_groups.h"
#include "framework/device_interface.h"
#include "framework/text_session.h"

namespace {

constexpr const char* kEr032mDescription = "Bruker magnetic field controller ER032M, B-H15.";
constexpr const char* kEr032mVersion = "1.1";
constexpr SConfigKeyChoice kUnits[] = {{"G", SER032M::kUnitG}, {"T", SER032M::kUnitT}};
constexpr const char* kCorrectionKey = "FldCorrection";
constexpr std::size_t kCorrectionKeyLength = 13;
constexpr const char* kAlgorithmOptions[] = {"Address (min-max)", "Central Field"};

// Commands.
constexpr const char* kRemoteMode = "MO0";
// The session on the "Interface" key's type.
constexpr STextOpening kEr032mOpening = {
    .Interface = "NIVISA", .KeepState = true, .ReportOtherKind = true};
constexpr const char* kCentre = "CF";
constexpr const char* kEr032mWidth = "SW";
constexpr const char* kAddress = "SS";
constexpr const char* kEr032mSweepTime = "TM";
constexpr const char* kStatus = "LE";
constexpr const char* kSeparator = "\r";

// Differences below this are no change.
constexpr double kSame = 1e-6;
// A field this far outside the half width still counts as inside.
constexpr double kWindowSlack = 0.0001;
// A centre step this large (in the unit) waits for the controller.
constexpr double kSettleStep = 0.004;
constexpr double kSettleFloor = 0.0005;

constexpr int32_t kAccessReadWriteSync =
    SPropImage::kAccessRead | SPropImage::kAccessWrite | SPropImage::kAccessSync;
constexpr int32_t kAccessWriteSync = SPropImage::kAccessWrite | SPropImage::kAccessSync;
constexpr double kMaxTime = 100000.0;

constexpr const char* kInfo =
    "Algorithm description:\n"
    "  0 - CenterField and Sweep calculated from the range of sweep, field changing using the "
    "address command\n"
    "  1 (default) - field is changing by setting CenterField, Sweep is 0.; works slightly slower "
    "but more reliable than algorithm 0\n"
    "  2 (not implemented) - like 0, but field is changing using up/down command; no warranty for "
    "correct sweep range"
    "Parameters and corresponding CFG commands\n"
    "Unit = <G/T>\n"
    "IMPORTANT! Reload configuration after changing units and set minimum and maximum again!\n"
    "FieldCorrection0 = [0 G] zero order field correction";

}  // namespace

SER032M::SER032M(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : STextDevice(name, ini, registry, kEr032mOpening) {
  SetDescription(kEr032mDescription);
  SetVersion(kEr032mVersion);
  // The table keys are read first because the unit they set decides how the two correction keys
  // are parsed and which limits and start values the properties get. In G the fields end at 23000
  // and start at 3200; in T the same figures are 2.3 and 0.32.
  ReadTableKeys(*this, KeyRows(), ini);
  ReadConfigKey(ini, "FldCorrection0", "0 G");
  ReadConfigKey(ini, "FldCorrection1", "0 G");
  const double s = Scale();
  const char* unit = unit_ == kUnitT ? "T" : "G";
  const int32_t digits = unit_ == kUnitT ? -8 : -4;
  // Field, CenterField and Sweep differ only in access and start value. The properties are added
  // in the order of the header's enum, whose numbers the rest of the class passes to GetProperty.
  const auto field = [&](const char* propName, int32_t access, double initial) {
    SDeviceProp* p = AddProperty(kGroup, propName, unit, access);
    p->SetRange(0.0, kHighestField / s, true);
    p->SetIncrements(0.001 * s, 1e-5 * s, digits);
    p->SetValue(initial);
  };
  // The initial values are 0.32 T and 0.05 T in the unit.
  field("Field", SPropImage::kAccessRead | SPropImage::kAccessWrite, 0.32 * 10000.0 / s);
  field("CenterField", kAccessReadWriteSync, 0.32 * 10000.0 / s);
  field("Sweep", kAccessReadWriteSync, 0.05 * 10000.0 / s);
  SDeviceProp* time = AddProperty(kGroup, "Time", "s", kAccessReadWriteSync);
  time->SetRange(0.0, kMaxTime, true);
  time->SetIncrements(0.001, 1e-6, -6);
  time->SetValue(0.0);
  SDeviceProp* algorithm = AddProperty(kGroup, "Algorithm", "", kAccessWriteSync);
  for (const char* option : kAlgorithmOptions) algorithm->AddListItem(option);
  algorithm->SetListIndex(kAlgorithmCentralField);
}

// Closes while the members of this class still exist; they are destroyed before the base
// destructor runs.
SER032M::~SER032M() { Close(); }

std::span<const SConfigKeyRow<SER032M>> SER032M::KeyRows() {
  static const SConfigKeyRow<SER032M> kRows[] = {
      InterfaceKeyRow<SER032M>(&SER032M::interfaceType_, "NIVISA", "NIVISA"),
      {.Name = "Unit",
       .Default = "G",
       .Help = "Field Unit <G/T>",
       .Kind = SConfigKeyKind::kChoice,
       .Target = &SER032M::unit_,
       .Choices = kUnits,
       .FallBack = "G"},
  };
  // The rows are static because the returned span only refers to them.
  return kRows;
}

// Tries the table, then the correction keys, then the base class. A correction is parsed in the
// present unit and stored atomically, since the device thread may be reading it; the key's text is
// then rewritten from the number in use.
SConfigKey* SER032M::DefineConfigKey(std::string_view name, std::string_view value,
                                     std::string_view help) {
  if (SConfigKey* key = DefineTableKey(*this, KeyRows(), name, value)) return key;
  const std::string text(value);
  if (name.find(kCorrectionKey) != std::string_view::npos) {
    const std::string_view rest =
        name.size() > kCorrectionKeyLength ? name.substr(kCorrectionKeyLength) : std::string_view();
    // The digits after the key name choose the slot in corrections_, which has two. A missing
    // number, a negative one or one above 1 defines no key, so the store below stays within the
    // array.
    int index = -1;
    const auto r = std::from_chars(rest.data(), rest.data() + rest.size(), index);
    if (r.ec != std::errc() || index < 0 || index > 1) return nullptr;
    SConfigKey* key =
        SDevice::DefineConfigKey(name, value, std::to_string(index) + " order field correction");
    const char* unit = unit_ == kUnitT ? "T" : "G";
    const double v = static_cast<double>(ParseValueWithUnitOr(text, unit, 0.0L));
    corrections_[index].store(v);
    key->Value = FormatWithPrefix(v, unit, 1, unit_ == kUnitT ? -7 : -3, true);
    return key;
  }
  return STextDevice::DefineConfigKey(name, value, help);
}

std::string SER032M::GetInfoText(int32_t kind, int32_t index) {
  std::string text = STextDevice::GetInfoText(kind, index);
  if (kind == kInfoDevice) text += kInfo;
  return text;
}

// WaitWhileBusy copies both values when it starts, so a change made during a wait counts from the
// next wait.
void SER032M::SetStatusPolling(int polls, std::chrono::milliseconds interval) {
  polls_.store(polls);
  pollMs_.store(interval.count());
}

// A first opening succeeds whatever InitController achieved; a repeated one succeeds only if the
// device ended up idle.
bool SER032M::Opened(bool again) {
  InitController();
  return !again || GetState() == kStateIdle;
}

// Remote mode has to be asked for and waited out before the centre and width are sent. The send is
// forced because the properties already hold these values, and an unforced SetupField would find
// no difference and send nothing.
void SER032M::InitController() {
  if (!link_.Send(kRemoteMode)) return;  // the link logged why; the state stays
  std::this_thread::sleep_for(remoteModeWait_);
  // The controller's centre and width become those the properties show.
  SetupField(GetProperty(kCenterField)->GetValue(), GetProperty(kSweep)->GetValue(), true);
  SetState(kStateIdle);
}

double SER032M::ApplyCorrection(double field, bool add) const {
  const double correction = corrections_[0].load();
  return add ? field + correction : field - correction;
}

// Both edges of the sweep must lie strictly inside the limits, compared in gauss. With no width, a
// centre of exactly 50 G or 23000 G is refused.
bool SER032M::InWindow(double centre, double sweep) const {
  const double g = Scale();
  return (centre + sweep / 2) * g < kHighestField && (centre - sweep / 2) * g > kLowestField;
}

// Checks the corrected centre, not the one asked for: with a correction of 20 G, a centre of 22990
// G without width becomes 23010 G and is refused. The properties are read before anything is sent,
// as both the choice of commands and the settling test need the old values.
bool SER032M::SetupField(double centre, double sweep, bool force) {
  if (!link_.Session()) return false;
  const double g = Scale();
  // Sent with the correction; kept without it.
  const double sent = ApplyCorrection(centre, true);
  if (!InWindow(sent, sweep)) {
    SMailBox::Printf(ServerLog, GetName(), mlError, "Wrong CenterField(%f) or Sweep (%f) settings.",
                     sent, sweep);
    return false;
  }
  SDeviceProp* centreProp = GetProperty(kCenterField);
  SDeviceProp* sweepProp = GetProperty(kSweep);
  const double presentCentre = centreProp->GetValue();
  const double presentSweep = sweepProp->GetValue();
  std::vector<std::string> commands;
  bool width = false;
  // The width goes first when the old width would not fit around the new centre. Going from centre
  // 3000 and width 5000 to 200 and 100, the centre alone would span -2300 to 2700 G. In the
  // opposite direction the old width of 100 fits around 3000, so the centre goes first and the
  // wider sweep follows.
  if (!InWindow(sent, presentSweep)) {
    commands.push_back(kEr032mWidth + FormatGeneral(sweep * g));
    width = true;
  }
  const bool move = force || std::fabs(centre - presentCentre) > kSame;
  if (move) commands.push_back(kCentre + FormatGeneral(sent * g));
  // The flag keeps a width that already went ahead of the centre from being sent twice.
  if (!width && (force || std::fabs(sweep - presentSweep) > kSame)) {
    commands.push_back(kEr032mWidth + FormatGeneral(sweep * g));
    width = true;
  }
  if (commands.empty()) return true;
  std::string text;
  for (const std::string& c : commands) text += (text.empty() ? "" : kSeparator) + c;
  if (!link_.Send(text)) return false;  // the link logged why
  // Updated only after the send succeeded and only for what was sent, so a failed send leaves the
  // old values and the next call tries again.
  if (move) centreProp->SetValue(centre);
  if (width) sweepProp->SetValue(sweep);
  // Only a real step of the centre is waited for. A change of width alone, or the forced send at
  // opening that repeats the present centre, has a step of 0 and returns at once.
  if (std::fabs(centre - presentCentre) >= kSettleStep && sent >= kSettleFloor) {
    std::this_thread::sleep_for(settleDelay_);
    return WaitWhileBusy();
  }
  return true;
}

// True as soon as a status without the busy bit arrives. With the default 4000 polls 10 ms apart
// the pauses add up to 40 s, to which the queries add their own time. Every other way out of the
// loop ends in the message and false.
bool SER032M::WaitWhileBusy() {
  const int polls = polls_.load();
  const auto interval = std::chrono::milliseconds(pollMs_.load());
  for (int i = 0; i < polls; ++i) {
    const int32_t status = ReadStatus();
    // A status that did not come is a failure already reported: no more polls.
    if (status < 0) break;
    if (!(status & kStatusBusy)) return true;
    // An idle request or an unloading ends the wait.
    if (IsBeingDeleted() || GetState() == kStateIdleRequested) break;
    std::this_thread::sleep_for(interval);
  }
  SMailBox::Printf(ServerLog, GetName(), mlError, "Can't setup the field.");
  return false;
}

// Each of the four low hexadecimal digits names one status bit: digit 1 sets bit 0, digit 4 sets
// bit 3, and 0 or anything above 4 sets none. "LE0031" holds the digits 1 and 3, which gives 1 + 4
// = 5, and its bit 0 means busy.
int32_t SER032M::ParseStatus(std::string_view reply) {
  if (reply.size() < 3 || reply.substr(0, 2) != kStatus) return 0;
  std::string_view digits = reply.substr(2);
  while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t'))
    digits.remove_prefix(1);
  unsigned int word = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), word, 16);
  if (r.ec != std::errc()) return 0;
  int32_t status = 0;
  for (int shift = 0; shift < 16; shift += 4) {
    const unsigned digit = (word >> shift) & 0xF;
    if (digit >= 1 && digit <= 4) status |= 1 << (digit - 1);
  }
  return status;
}

// Negative values are kept for failures, which lets WaitWhileBusy tell them from status bits. A
// reply without the "LE" prefix is reported to the link as a failure, because ParseStatus would
// turn it into 0 and so into "not busy".
int32_t SER032M::ReadStatus() {
  if (!link_.Session()) return -1;
  const std::optional<std::string> reply = link_.Query(kStatus);
  if (!reply) return -1;  // the link logged why
  if (reply->rfind(kStatus, 0) != 0) {
    link_.Fail(kStatus, "unreadable reply " + STextLink::Quoted(*reply));
    return -1;
  }
  return ParseStatus(*reply);
}

// Maps the sweep range onto 4095 steps around 2048, rounding to the nearest. For centre 3400 and
// width 200, field 3400 gives 2048, 3300 gives 1, and 3500 gives 4096, which is held at 4095 and
// reported as clamped. The negated comparisons also catch a NaN, which becomes address 0.
int32_t SER032M::AddressOf(double field, double centre, double sweep, bool& clamped) {
  const double a = std::floor((field - centre) / sweep * kAddressSteps + 0.5) + kAddressMiddle;
  clamped = !(a >= 0.0 && a <= kAddressSteps);
  if (!(a >= 0.0)) return 0;
  if (a > kAddressSteps) return kAddressSteps;
  return static_cast<int32_t>(a);
}

bool SER032M::SetAddress(int32_t address) {
  return link_.Session() && link_.Send(kAddress + std::to_string(address));
}

bool SER032M::SetSweepTime(double seconds) {
  return link_.Session() && link_.Send(kEr032mSweepTime + FormatGeneral(seconds));
}

// The Field property changes only when the controller took the value. In address mode the
// correction is not added again: the centre was sent with it, so the whole window is already
// shifted.
bool SER032M::SetFieldValue(double field) {
  if (!link_.Session()) return false;
  const double centre = GetProperty(kCenterField)->GetValue();
  const double sweep = GetProperty(kSweep)->GetValue();
  bool ok = false;
  if (GetProperty(kAlgorithm)->GetListIndex() == kAlgorithmAddress) {
    // Written as negated tests so that a NaN is refused too. A width of zero has no addresses and
    // would be a division by zero in AddressOf.
    if (!(std::fabs(field - centre) <= sweep / 2 + kWindowSlack) || !(sweep > 0.0)) {
      SMailBox::Printf(
          ServerLog, GetName(), mlError,
          "Setting of address is failed. Field %6.2f can not be obtained (CF %6.2f, SW %6.2f).",
          field, centre, sweep);
      return false;
    }
    bool clamped = false;
    const int32_t address = AddressOf(field, centre, sweep, clamped);
    if (clamped)
      SMailBox::Printf(ServerLog, GetName(), mlWarning,
                       "Field %f lies on the edge of the sweep range: address %d is sent.", field,
                       address);
    ok = SetAddress(address);
  } else {
    ok = SetupField(field, 0.0);
  }
  if (ok) GetProperty(kField)->SetValue(field);
  return ok;
}

// The algorithm is switched at once instead of being queued, so a PrepareSweep called afterwards
// already sees the new choice.
void SER032M::QueueSetValue(int32_t index, double value, uint8_t request, SCounterEvent* counter,
                            int32_t action) {
  if (index == kAlgorithm) {
    GetProperty(kAlgorithm)->SetListIndex(value);
    return;
  }
  SDevice::QueueSetValue(index, value, request, counter, action);
}

// In address mode the window must cover the whole sweep before the first field is set. Values from
// 3300 to 3500 in any order give centre 3400 and width 200. The central field algorithm needs no
// preparation, as each value moves the centre.
void SER032M::PrepareSweep(int32_t index, int32_t count, const double* values,
                           SCounterEvent* counter, int32_t flag) {
  if (index == kField && count > 0 && values &&
      GetProperty(kAlgorithm)->GetListIndex() == kAlgorithmAddress) {
    double lo = values[0], hi = values[0];
    for (int32_t i = 1; i < count; ++i) {
      lo = std::min(lo, values[i]);
      hi = std::max(hi, values[i]);
    }
    SMailBox::Printf(ServerLog, GetName(), mlNotice, "Min %f Max %f", lo, hi);
    SetupField((hi + lo) / 2, hi - lo);
  }
  SDevice::PrepareSweep(index, count, values, counter, flag);
}

// Reads are answered from the property without asking the controller. For sets, SetFieldValue and
// SetupField update their own properties; Time is stored here because SetSweepTime only sends.
void SER032M::DoCommand(SInputCommand& command, bool /*discard*/) {
  if (GetState() <= kStateDeviceError) return;
  SDeviceProp* prop = GetProperty(command.Code);
  if (!prop) return;
  if (command.Code == kAlgorithm) {
    prop->SetListIndex(command.Value);
    return;
  }
  if (command.Action == kActionGet) {
    double value = prop->GetValue();
    StreamArray(command.Code, 0, &value, 1, 1, 1.0);
    return;
  }
  bool ok = true;
  switch (command.Code) {
    case kField: ok = SetFieldValue(command.Value); break;
    case kCenterField: ok = SetupField(command.Value, GetProperty(kSweep)->GetValue()); break;
    case kSweep: ok = SetupField(GetProperty(kCenterField)->GetValue(), command.Value); break;
    case kTime:
      ok = SetSweepTime(command.Value);
      if (ok) prop->SetValue(command.Value);
      break;
    default: return;
  }
  // The throw turns a false from the set methods into a failed command for the caller.
  if (!ok) throw SError(prop->GetName() + " " + FormatGeneral(command.Value) + " was not taken.");
}
