#pragma once
// A settable property of a text instrument declared as one row of data, and
// the one handler that sets such a property: the value is kept within the
// property's range (a list's to the nearest option), written without the
// process locale through the text link, and stored only when the instrument
// took the command; otherwise the property keeps what the instrument still
// holds (the link has logged why). Besides: blocks of rows repeated per
// channel, an instrument's set-up as ordered command steps, and replies of
// separated numbers read into the fields of a record.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/device_prop.h"

class SDevice;
class STextLink;

// A range with the increments a property shows; Step 0 leaves the
// property's own increments.
struct SValueRange {
  double Min = 0;
  double Max = 0;
  double Step = 0;
  double MinStep = 0;
  int32_t Digits = 0;
};
void ApplyRange(SDeviceProp& prop, const SValueRange& range);

// A settable property, e.g. a synthesizer's frequency in whole hertz sent
// as "F<hertz>":
//
//   {.Name = "Frequency", .Set = "F{}", .Range = {100000, 310000000, 10000, 0.1, 4},
//    .Unit = "Hz", .Quantize = Whole, .Format = WholeText}
//
// and a list shown as {"Alternating", "Direct"} and sent as {"AC", "DC"}:
//
//   {.Name = "Coupling", .Set = "CPL {}", .Options = kCouplingNames, .Codes = kCouplingCodes}
struct SPropertyRow {
  const char* Name = "";
  // The command; "{}" stands for the value's text. None: the value is only
  // kept (the instrument has no command for it).
  const char* Set = nullptr;
  // The query that reads the value back; none when it is not read.
  const char* Get = nullptr;
  SValueRange Range{};
  const char* Unit = "";
  // A list property: the option index is the instrument's code and the code
  // sent is the nearest option; Range does not apply.
  std::span<const char* const> Options = {};
  // The value (a list's option index) the property starts with.
  double Initial = 0;
  // The value the instrument can take (whole hertz, a step); none: any.
  double (*Quantize)(double) = nullptr;
  // The value's text; none: the shortest text that reads back.
  std::string (*Format)(double) = nullptr;
  // A list's text the instrument takes for each option, in place of the
  // option index (and of Format).
  std::span<const char* const> Codes = {};
  // A list's number the instrument takes for each option (a scale), written
  // by Format, in place of the option index.
  std::span<const double> Values = {};
  // A value the instrument measures: shown, never set (read access).
  bool ReadOnly = false;
};

// A run of row properties, repeated once for each name of Repeats (a
// channel's settings): the repeat's name comes first in its properties'
// names ("Ch2" + " scale") and its number, from 1, fills the first "{}" of
// their commands ("CH{}:SCAL {}"). Without Repeats the rows stand once, as
// they are. A device's properties are its blocks' rows in order:
//
//   constexpr SPropertyBlock kProperties[] = {
//       {.Rows = kChannelRows, .Repeats = kChannelNames},  // "Ch1 scale", "Ch2 scale", ...
//       {.Rows = kGeneralRows},
//   };
struct SPropertyBlock {
  std::span<const SPropertyRow> Rows;
  std::span<const char* const> Repeats = {};

  constexpr int32_t Count() const {
    return static_cast<int32_t>(Rows.size() * (Repeats.empty() ? 1 : Repeats.size()));
  }
};
constexpr int32_t BlockPropertyCount(std::span<const SPropertyBlock> blocks) {
  int32_t count = 0;
  for (const SPropertyBlock& block : blocks) count += block.Count();
  return count;
}
// The row of a property among blocks and the number its commands' place
// takes (0 in a block without repeats).
struct SBlockRow {
  const SPropertyRow* Row = nullptr;
  int32_t Repeat = 0;
};
std::optional<SBlockRow> FindBlockRow(std::span<const SPropertyBlock> blocks, int32_t index);

// Row formats: printf's "%E" and "%G" (six digits) and a whole number
// (toward zero), never with the process locale's decimal point.
std::string FormatUpperE(double value);
std::string FormatUpperG(double value);
std::string FormatWhole(double value);
// A row's Quantize for an instrument that takes whole numbers (toward zero).
double TruncateWhole(double value);

// The row's unit and its range or its options given to a property made
// elsewhere (by a base class that owns the property list).
void ApplyRow(SDeviceProp& prop, const SPropertyRow& row);
// The row's property appended to the device, with its range or its
// options, and its initial value (a list's option).
SDeviceProp* AddRowProperty(SDevice& device, std::string_view group, const SPropertyRow& row,
                            int32_t access = SPropImage::kAccessWrite);
// The blocks' properties appended to the device in order (read-only rows
// with read access, the others with access).
void AddBlockProperties(SDevice& device, std::string_view group,
                        std::span<const SPropertyBlock> blocks,
                        int32_t access = SPropImage::kAccessWrite);
// The row's command for a value: its text in place of "{}".
std::string RowCommand(const SPropertyRow& row, double value);
// The same where the "{}"s before the value's take the texts of place in
// turn (a channel's code): "CH{}:SCAL {}" with {"2"}.
std::string RowCommand(const SPropertyRow& row, double value,
                       std::initializer_list<std::string_view> place);
// A list row's option nearest value, kept in the list (+inf: the last).
double RowOption(const SPropertyRow& row, double value);
// The value the instrument is sent for a request: clamped into the
// property's range, a list's to the nearest option, then quantized.
double RowValue(const SDeviceProp& prop, const SPropertyRow& row, double value);
// Sets the row's property: RowValue written through the link, stored and
// marked chosen (a reopen sends it again); true when the instrument took it.
bool SetRowProperty(STextLink& link, SDeviceProp& prop, const SPropertyRow& row, double value);
// The same with the command's place filled (see RowCommand).
bool SetRowProperty(STextLink& link, SDeviceProp& prop, const SPropertyRow& row, double value,
                    std::initializer_list<std::string_view> place);
// Sets the device's property index through its row among the blocks (the
// repeat's number filling the place); false, nothing sent, for a read-only
// row or an index past the blocks.
bool SetBlockProperty(STextLink& link, std::span<const SPropertyBlock> blocks, int32_t index,
                      double value);
// Asks the row's query and stores the number read (clamped like a set);
// none without a query or on a failed or unreadable reply (logged by the
// link), the property keeping its value.
std::optional<double> ReadRowProperty(STextLink& link, SDeviceProp& prop, const SPropertyRow& row);
// The note that a property kept its value because a command was not taken.
void LogValueKept(const SDevice& device, const SDeviceProp& prop);

// One field of a record T in a reply of numbers that one character
// separates, read as printf's "%e" (Real) or "%d" (Whole) reads it: blanks
// and a '+' may come before the number, the separator right after it. A
// reply "%e;%e;%d" read into a record's fields:
//
//   constexpr SReplyField<SPreamble> kFields[] = {
//       {.Real = &SPreamble::YOff}, {.Real = &SPreamble::YMult}, {.Whole = &SPreamble::PtOff}};
//   ReadReplyFields(reply, ';', std::span(kFields), preamble);
template <class T>
struct SReplyField {
  float T::*Real = nullptr;
  int32_t T::*Whole = nullptr;
};
// The number at the front of text read into value and taken off text, the
// rest left; false, both untouched, when no number is there.
bool ScanReplyNumber(std::string_view& text, float& value);
bool ScanReplyNumber(std::string_view& text, int32_t& value);
// The separator taken off the front of text; false when it is not there.
bool TakeReplySeparator(std::string_view& text, char separator);
// Reads the fields in order; the fields from the first that does not read
// on keep their values. Returns the number of fields read.
template <class T>
int ReadReplyFields(std::string_view reply, char separator, std::span<const SReplyField<T>> fields,
                    T& record) {
  int read = 0;
  for (const SReplyField<T>& field : fields) {
    if (read > 0 && !TakeReplySeparator(reply, separator)) break;
    if (!(field.Real ? ScanReplyNumber(reply, record.*field.Real)
                     : field.Whole && ScanReplyNumber(reply, record.*field.Whole)))
      break;
    ++read;
  }
  return read;
}

// A command whose "{}"s take, in turn, the texts at Fills of a span the
// driver builds for the occasion (its values as the instrument writes them);
// the rows of a set-up stand in the order they are sent. A row with When
// goes out only when every one of those condition bits holds. An output's
// settings, the polarity only for an output that has one of its own:
//
//   enum : uint8_t { kChannel, kImpedance, kMode, kPolarity };  // the texts' places
//   constexpr SCommandRow kOutputCommands[] = {
//       {.Command = "TZ {},{};OM {},{}\n", .Fills = {kChannel, kImpedance, kChannel, kMode}},
//       {.Command = "OP {},{}\n", .Fills = {kChannel, kPolarity}, .When = kOwnPolarity},
//   };
//   SendCommandRows(link, kOutputCommands, texts, SCommandRefusal::kGoOn, kOwnPolarity);
inline constexpr std::size_t kCommandRowFills = 4;
struct SCommandRow {
  const char* Command = nullptr;                  // none: nothing is sent
  std::array<uint8_t, kCommandRowFills> Fills{};  // unnamed: the first text
  uint32_t When = 0;                              // bits that must hold; none: always
};
// What a set-up does after a command the instrument did not take.
enum class SCommandRefusal : uint8_t {
  kGoOn,  // the rest still goes out (the link logs every failure)
  kStop   // the rest is not sent
};
// The row's command with its "{}"s filled; a fill past texts is empty.
std::string FillCommandRow(const SCommandRow& row, std::span<const std::string> texts);
// Sends the rows whose conditions hold, in order; true when the instrument
// took every one sent (a row without a command counts as taken).
bool SendCommandRows(STextLink& link, std::span<const SCommandRow> rows,
                     std::span<const std::string> texts, SCommandRefusal refusal,
                     uint32_t holds = 0);
