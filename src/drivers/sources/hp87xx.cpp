/*
 * Programs a network analyzer as a swept source through short text commands. One table of rows
 * supplies both the properties built in the constructor and the commands sent for them, so a
 * property code, its row and its enum value share one number. Single settings arrive through
 * DoCommand, while PrepareSweep turns a whole axis into point count, centre, span and trigger.
 */
#include "drivers/sources/hp87xx.h"

#include "core/mail_box.h"
#include "drivers/sources/signal_generator.h"
#include "framework/device_interface.h"
#include "framework/property_rows.h"
#include "framework/text_session.h"

namespace {

constexpr const char* kHp87xxDescription = "Hewlett Packard HP8719ET/ ... 8752ES Network Analyzer";
constexpr const char* kHp87xxVersion = "0.0 alpha";
constexpr const char* kHp87xxGroup = "Frequency";
// The session's write and read variants: the asynchronous GPIB transfers.
constexpr STextOpening kHp87xxOpening = {
    .Interface = "EMVISA", .TransferMode = 1, .FailedState = SDeviceImage::kStateDeviceError};

// Centre and span in hertz; the sweep property only triggers, with the
// centre's range.
constexpr SPropertyRow kHp87xxRows[] = {
    {.Name = "Center",
     .Set = "CENT{}HZ",
     .Range = {1e6, 4e9, 10000, 100, 4},
     .Unit = "Hz",
     .Format = FormatRoundTrip},
    {.Name = "Span",
     .Set = "SPAN{}HZ",
     .Range = {0, 4e9, 10000, 100, 4},
     .Unit = "Hz",
     .Format = FormatRoundTrip},
    {.Name = "Sweep", .Set = "MANTRIG", .Range = {1e6, 4e9, 10000, 100, 4}, .Unit = "Hz"},
};
constexpr const char* kPointsCommand = "POIN";

}  // namespace

SHP87xxEx::SHP87xxEx(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : STextDevice(name, ini, registry, kHp87xxOpening) {
  SetDescription(kHp87xxDescription);
  SetVersion(kHp87xxVersion);
  // Properties are added in table order, which must follow kCenter, kSpan, kSweep: DoCommand and
  // the setters use those numbers as row indexes.
  for (const SPropertyRow& row : kHp87xxRows)
    AddRowProperty(*this, kHp87xxGroup, row, SPropImage::kAccessWrite);
}

SHP87xxEx::~SHP87xxEx() { SHP87xxEx::Close(); }

bool SHP87xxEx::SetCenter(double hz) { return Link().Send(RowCommand(kHp87xxRows[kCenter], hz)); }

bool SHP87xxEx::SetSpan(double hz) { return Link().Send(RowCommand(kHp87xxRows[kSpan], hz)); }

bool SHP87xxEx::TriggerSweep() { return Link().Send(kHp87xxRows[kSweep].Set); }

// The count follows the mnemonic without a separator, so 201 gives "POIN201".
bool SHP87xxEx::SetPoints(uint32_t count) {
  return Link().Send(kPointsCommand + std::to_string(count));
}

void SHP87xxEx::PrepareSweep(int32_t index, int32_t count, const double* values,
                             SCounterEvent* counter, int32_t flag) {
  // Only the first and last axis values are used: 201 values from 1 GHz to 2 GHz give 201 points,
  // centre 1.5 GHz and span 1 GHz. A single value gives span 0. An empty axis, a null array or no
  // session sends nothing.
  if (index == kSweep && Session() && values && count > 0) {
    const double first = values[0], last = values[count - 1];
    if (last < first) {
      // The analyzer takes no negative span; it sweeps upwards only.
      const std::string text = "The sweep axis runs down from " + FormatRoundTrip(first) +
                               " Hz to " + FormatRoundTrip(last) +
                               " Hz; the analyzer sweeps upwards only.";
      NoteCommandFailure(text);
      SMailBox::Print(ServerLog, GetName(), mlError, text);
    } else {
      // The first command not taken ends the preparation; the link has reported it.
      (void)(SetPoints(static_cast<uint32_t>(count)) && SetCenter((first + last) / 2) &&
             SetSpan(last - first) && TriggerSweep());
    }
  }
  // The base class gets the call in both cases, after a refusal too.
  SDevice::PrepareSweep(index, count, values, counter, flag);
}

void SHP87xxEx::DoCommand(SInputCommand& command, bool /*discard*/) {
  if (!Link().IsOpen() || command.Action != kActionSet) return;
  // The pointer is used for centre and span only; other codes do not touch it.
  SDeviceProp* prop = GetProperty(command.Code);
  switch (command.Code) {
    case kCenter:
    case kSpan: SetRowProperty(Link(), *prop, kHp87xxRows[command.Code], command.Value); break;
    case kSweep: TriggerSweep(); break;  // the value stays: the analyzer sweeps itself
    default: break;
  }
}
