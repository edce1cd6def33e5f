/*
 * Drives a field supply by an 18-bit code. SetField turns a field into a code, limits it, sends
 * three bytes followed by a latch and an idle byte, and records the field once all the writes
 * succeeded; ReadField sends a request exchange and turns the reply back into a field. Both
 * conversions use codeOffset_, which also fixes the range of the Field property. Each exchange
 * holds hardwareMutex_ from its first piece to its last, and every piece is followed by a pause.
 */
#include "drivers/field/fra_fld.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

#include "core/error.h"
#include "core/mail_box.h"
#include "core/units.h"
#include "drivers/device_groups.h"
#include "framework/device_interface.h"
#include "framework/text_session.h"

namespace {

constexpr const char* kFraFldDescription = "Homebuilt magnetic field controller";
constexpr const char* kFraFldVersion = "1.1.4.46";
// The order must match kDegaussOff, kDegaussRunOnly and kDegaussRunAndTune, because PrepareSweep
// compares the list index with them.
constexpr const char* kDegaussOptions[] = {"Off", "Run only", "Run&Tune"};
constexpr double kDegaussRange = 750.0;
// The session on the "Interface" key's type.
constexpr STextOpening kFraFldOpening = {
    .Interface = "COMMON", .ReportOtherKind = true, .TakeUnopened = true};

// The exchanges, as (bytes, pause in ms after them).
struct SPiece {
  // A piece given as a literal must hold no zero byte, since the view would end there.
  std::string_view Bytes;
  int32_t PauseMs;
};
constexpr SPiece kReadExchange[] = {
    {"\xD0", 20}, {"\xC0\xC2", 10}, {"\xC0\xC4", 10}, {"\xC0\xC8", 10}};
constexpr SPiece kRemoteExchange[] = {{"\xC1\xC0", 10}, {"\xC1\xC0", 10}};
constexpr SPiece kLocal = {"\xC0\xC1\xC0", 10};
constexpr int kLocalRepeats = 8;
constexpr int32_t kCodePauseMs = 10;
constexpr std::size_t kCodeBytes = 3;
constexpr uint8_t kAddressLow = 1, kAddressMiddle = 2, kAddressHigh = 0;

}  // namespace

SFraFLD::SFraFLD(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : STextDriver(name, ini, registry, kFraFldOpening) {
  SetDescription(kFraFldDescription);
  SetVersion(kFraFldVersion);
  GetProperty(kField)->SetIncrements(1.0, 0.0, -7);
  GetProperty(kFieldAUX)->SetIncrements(1.0, 0.0, -7);
  GetProperty(kField)->SetValue(0.0);
  SDeviceProp* degauss = AddProperty(kGroup, "Degauss", "", SPropImage::kAccessWrite);
  for (const char* option : kDegaussOptions) degauss->AddListItem(option);
  degauss->SetListIndex(kDegaussOff);
  SDeviceProp* field = AddProperty(kGroup, "DegaussField", "G", SPropImage::kAccessWrite);
  // The limits take the range, so that the initial value stands.
  field->SetRange(-kDegaussRange, kDegaussRange, true);
  field->SetIncrements(1.0, 0.1, -1);
  field->SetValue(kDegaussRange);
  // The offset key has to be read before SetCodeRange works out the field limits from it.
  ReadTableKeys(*this, KeyRows(), ini);
  SetCodeRange();
}

void SFraFLD::SetCodeRange() {
  // Field covers what the codes stand for.
  const double offset = codeOffset_.load();
  const uint8_t unit = GetUnit();
  // A higher code stands for a lower value, so kMaxCode gives the low end in A: with an offset of
  // 800 the codes cover about -23.81 to 23.81 A.
  const double a = ConvertField(kUnitA, ValueOf(kMaxCode, offset), unit);
  const double b = ConvertField(kUnitA, ValueOf(0, offset), unit);
  SDeviceProp* field = GetProperty(kField);
  field->SetRange(std::min(a, b), std::max(a, b), true);
}

SFraFLD::~SFraFLD() {
  // The control thread is stopped while this class's members and overrides still exist; a step
  // running later would find them gone.
  SignalStop();
  StopControlThread(true);
  Close();
}

std::span<const SConfigKeyRow<SFraFLD>> SFraFLD::KeyRows() {
  static const SConfigKeyRow<SFraFLD> kRows[] = {
      InterfaceKeyRow<SFraFLD>(&SFraFLD::interfaceType_, "COMMON", "EMVISA"),
      {.Name = "FieldCodeOffset",
       .Default = "800.",
       .Help = "(800 G)",
       .Kind = SConfigKeyKind::kNumber,
       .Target = &SFraFLD::codeOffset_,
       .MatchPart = true,
       .Unit = "G",
       .FallBackNumber = kDefaultCodeOffset},
  };
  return kRows;
}

SConfigKey* SFraFLD::DefineConfigKey(std::string_view name, std::string_view value,
                                     std::string_view help) {
  if (SConfigKey* key = DefineTableKey(*this, KeyRows(), name, value)) return key;
  return STextDriver::DefineConfigKey(name, value, help);
}

bool SFraFLD::Opened(bool again) {
  if (!again) SetCodeRange();
  return STextDriver::Opened(again);
}

void SFraFLD::Close() {
  SignalStop();
  StopControlThread(true);
  STextDriver::Close();
}

void SFraFLD::DoCommand(SInputCommand& command, bool discard) {
  if (GetState() <= kStateDeviceError) return;
  if (command.Code == kDegauss) {
    if (command.Action == kActionSet) GetProperty(kDegauss)->SetListIndex(command.Value);
    return;
  }
  if (command.Code == kDegaussField) {
    if (command.Action == kActionSet) GetProperty(kDegaussField)->SetValue(command.Value);
    return;
  }
  // Cleared first, so that a failure left by an earlier command is not reported against this one.
  writeFailed_.store(false);
  SFieldFeedbackSetup::DoCommand(command, discard);
  // A ramp on the control thread met a field that is not a number: the
  // set did not happen.
  if (command.Action == kActionSet && writeFailed_.load())
    throw SError(GetProperty(command.Code)->GetName() + ": the field code was not written.");
}

void SFraFLD::PrepareSweep(int32_t index, int32_t count, const double* values,
                           SCounterEvent* counter, int32_t flag) {
  // "Run only" degausses before a run alone, "Run&Tune" before a run or a tune; the comparisons
  // rely on the options being numbered in rising order. In other states the sweep is prepared
  // without touching the field.
  const uint32_t degauss = GetProperty(kDegauss)->GetListIndex();
  const int8_t state = GetState();
  if ((state == kStateRun && degauss >= kDegaussRunOnly) ||
      (state == kStateTune && degauss >= kDegaussRunAndTune))
    SetFieldTarget(GetProperty(kDegaussField)->GetValue(), kUnitG, true);
  SDevice::PrepareSweep(index, count, values, counter, flag);
}

void SFraFLD::SetZeroField() { SetFieldTarget(0.0, kUnitG, false); }

// Moves bit i to bit 7 - i, so 0x05 becomes 0xA0. Applying it twice gives the byte back, which is
// why encoding and decoding share it.
uint8_t SFraFLD::ReverseBits8(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    if (b & (1u << i)) r = static_cast<uint8_t>(r | (0x80u >> i));
  return r;
}

// Rounds to the nearest code by adding a half before the floor. With an offset of 800, 0 A gives
// 131071.500008 + 0.5, hence code 131072. The result stays a double, so that SetField can test it
// for range and for NaN before it becomes an integer.
double SFraFLD::CodeOf(double amperes, double offset) {
  return std::floor(kOffsetScale * offset - kCodesPerUnit * amperes + 0.5);
}

// Inverse of CodeOf up to rounding: code 131072 with an offset of 800 gives about -0.00009 A, half
// a code step from the 0 A that produced it.
double SFraFLD::ValueOf(int32_t code, double offset) {
  return (kOffsetScale * offset - code) * kUnitsPerCode;
}

// Sends the low six bits first, each group shifted above its two address bits and the whole byte
// then reversed. Code 1 gives 0x05, 0x02 and 0x00 before reversal, so the bytes are 0xA0, 0x40,
// 0x00. The string is built from single characters, so a zero byte is kept.
std::string SFraFLD::EncodeCode(int32_t code) {
  const auto piece = [code](int shift, uint8_t address) {
    const auto bits = static_cast<uint8_t>(((code >> shift) & 0x3f) << 2 | address);
    return static_cast<char>(ReverseBits8(bits));
  };
  return {piece(0, kAddressLow), piece(6, kAddressMiddle), piece(12, kAddressHigh)};
}

// Expects the high group first, the opposite of the order EncodeCode produces, and drops the two
// low bits of each reversed byte. The bytes 0x00, 0x40, 0xA0 give 0, 0 and 1, hence code 1.
int32_t SFraFLD::DecodeCode(uint8_t r0, uint8_t r1, uint8_t r2) {
  const auto bits = [](uint8_t r) { return static_cast<int32_t>((ReverseBits8(r) >> 2) & 0x3f); };
  return bits(r0) << 12 | bits(r1) << 6 | bits(r2);
}

// Takes no lock itself: callers hold hardwareMutex_ across the whole exchange, so that pieces of
// two exchanges cannot mix. The pause follows a failed write as well.
bool SFraFLD::WriteBytes(std::string_view what, std::string_view bytes, int32_t pauseMs) {
  const bool ok = link_.SendRaw(what, bytes);
  // The supply latches a code only after a pause; it gives no reply to wait on.
  std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  return ok;
}

void SFraFLD::SetField(double value, uint8_t unit) {
  const SSettings s = Settings();
  if (!GetPropImage(kField)->IsValid(ConvertField(unit, value, s.Unit)))
    SMailBox::Printf(ServerLog, GetName(), mlNotice, "Field exceeds the range.");
  const double offset = codeOffset_.load();
  const double wanted = CodeOf(ConvertField(unit, value, kUnitA), offset);
  // Tested before the range check, because NaN would pass both comparisons there and converting it
  // to an integer is undefined.
  if (!std::isfinite(wanted)) {
    writeFailed_.store(true);
    throw SError("The field is not a number; nothing was written.");
  }
  int32_t code = 0;
  if (wanted < 0.0 || wanted > kMaxCode) {
    code = wanted < 0.0 ? 0 : kMaxCode;
    // The value is replaced by what the limiting code stands for, so that the recorded field is
    // the one sent and not the one asked for.
    value = ConvertField(kUnitA, ValueOf(code, offset), unit);
    SMailBox::Printf(ServerLog, GetName(), mlNotice, "Field code exceeds the range 0-0x3ffff.");
  } else {
    code = static_cast<int32_t>(wanted);
  }
  char what[32];
  std::snprintf(what, sizeof what, "field code 0x%x", code);
  bool ok = false;
  {
    const std::lock_guard lock(hardwareMutex_);
    // The link reports a write that fails, a missing session too.
    ok = WriteBytes(what, EncodeCode(code), kCodePauseMs) &&
         WriteBytes("latch", std::string(1, static_cast<char>(kLatch)), kCodePauseMs) &&
         WriteBytes("idle", std::string(1, static_cast<char>(kIdle)), kCodePauseMs);
  }
  if (!ok) {
    // The link reported it as the device's failure; the field keeps its
    // value, and a ramp ends at the step the supply did not take.
    StopControlThread(false);
    return;
  }
  SFieldController::SetField(value, unit);
  SMailBox::Printf(ServerLog, GetName(), mlNotice, "Field %5.2f code 0x%x.", value, code);
}

double SFraFLD::ReadField(uint8_t unit, bool& valid) {
  valid = false;
  // A controller that never opened is in communication error already.
  if (!link_.Session()) return 0.0;
  std::string reply;
  {
    const std::lock_guard lock(hardwareMutex_);
    bool ok = true;
    // Once a piece fails, the remaining ones are skipped and nothing is read. A full exchange
    // pauses for 50 ms in total with the mutex held.
    for (const SPiece& piece : kReadExchange)
      ok = ok && WriteBytes("field code request", piece.Bytes, piece.PauseMs);
    if (ok) reply = link_.ReadRaw("field code read", kCodeBytes + 1).value_or("");
  }
  const std::size_t length = reply.size();
  if (length > 0 && length < kCodeBytes) link_.Fail("field code read", "a short reply");
  // Padded so that the three bytes can be indexed and logged even when the reply is short or
  // empty; the length kept above still decides validity.
  reply.resize(std::max(length, kCodeBytes), '\0');
  const auto r0 = static_cast<uint8_t>(reply[0]);
  const auto r1 = static_cast<uint8_t>(reply[1]);
  const auto r2 = static_cast<uint8_t>(reply[2]);
  SMailBox::Printf(ServerLog, GetName(), mlNotice, "%d: %x, %x, %x", static_cast<int>(length),
                   static_cast<int>(static_cast<int8_t>(r0)),
                   static_cast<int>(static_cast<int8_t>(r1)),
                   static_cast<int>(static_cast<int8_t>(r2)));
  if (length < kCodeBytes) return 0.0;
  valid = true;
  return ConvertField(kUnitA, ValueOf(DecodeCode(r0, r1, r2), codeOffset_.load()), unit);
}

void SFraFLD::SendRemote(bool remote) {
  if (!link_.Session()) return;
  // The link reports the first piece that fails; the rest would only fail too.
  if (remote) {
    for (const SPiece& piece : kRemoteExchange)
      if (!WriteBytes("remote", piece.Bytes, piece.PauseMs)) return;
  } else {
    for (int i = 0; i < kLocalRepeats; ++i)
      if (!WriteBytes("local", kLocal.Bytes, kLocal.PauseMs)) return;
  }
}

void SFraFLD::ApplyControlMode(bool remote) {
  // SetField locks this mutex again on the same thread, so it has to be recursive. Holding it here
  // keeps other exchanges out between zeroing the field and the remote pieces.
  const std::lock_guard lock(hardwareMutex_);
  if (remote) {
    try {
      SetField(0.0, kUnitG);
    } catch (const std::exception&) {
      // Logged by SetField; the controller still goes remote.
    }
  }
  SendRemote(remote);
}
