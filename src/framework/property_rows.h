#pragma once
// The rows a text instrument's driver is written in, and what runs them:
//   SPropertyRow   a settable property (range or list, command, query); the
//                  one handler keeps the value within the property's range,
//                  writes it without the process locale through the text
//                  link and stores it only when the instrument took the
//                  command, else the property keeps what the instrument
//                  still holds (the link has logged why);
//   SPropertyBlock a run of property rows repeated per channel;
//   SCommandRow    a command or query of a set-up, an opening or a closing,
//                  its values in named places;
//   SReplyField    a field of a record read from a reply of numbers.
// Configuration keys have their rows in config_key_table.h, an instrument's
// opening in text_instrument.h.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "framework/device_prop.h"

class SDevice;
class STextLink;

// A range with the increments a property shows; Step 0 leaves the
// property's own increments: {0, 10} is 0 to 10 as the property steps,
// {1, 32766, 1, 1, 0} whole numbers from 1.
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
//
// A row for a property that a base class owns names the base's kind of
// property and the channels it serves instead (a signal generator's
// modulation depth of channels 0 to 2):
//
//   {.Kind = kKindModDepth, .Channel = 0, .LastChannel = 2, .Set = "AM {}",
//    .Range = {0, 100, 1, 0.1, -1}}
struct SPropertyRow {
  const char* Name = "";
  // The base class's kind of property the row stands for; none: -1.
  int32_t Kind = -1;
  // The channels of that kind the row serves, Channel to LastChannel (none:
  // Channel alone).
  int32_t Channel = 0;
  int32_t LastChannel = -1;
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
// The row of a property among blocks, none past them; repeat takes the
// number its commands' place takes (0 in a block without repeats).
const SPropertyRow* FindBlockRow(std::span<const SPropertyBlock> blocks, int32_t index,
                                 int32_t& repeat);
// The row serving a base class's kind of property on channel, none when no
// row does.
const SPropertyRow* FindKindRow(std::span<const SPropertyRow> rows, int32_t kind, int32_t channel);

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
// A list property's options replaced, through the image's own item; its
// range follows them.
void ReplaceListOptions(SPropImage& prop, std::span<const char* const> options);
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
// The note that a property kept its value because a command of link was
// not taken; none when the link did not log the failure (an instrument that
// stays away is told once an outage).
void LogValueKept(const STextLink& link, const SDeviceProp& prop);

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

// The texts of a command's or a text's named places, each place written
// as it stands in the text: {{"{channel}", "2"}, {"{mode}", "1"}}.
using SPlaceTexts = std::initializer_list<std::pair<std::string_view, std::string>>;
// The text with every named place replaced by its text; a place without a
// text stays as written.
std::string FillPlaces(std::string_view text, SPlaceTexts places);

// A command of a set-up, an opening or a closing; its named places take the
// texts the driver gives for the occasion, and the rows of a set-up stand in
// the order they are sent. A row with When goes out only when every one of
// those condition bits holds; a row that Asks is a query the instrument must
// answer (its reply is not used). An output's settings, the polarity only
// for an output that has one of its own:
//
//   constexpr SCommandRow kOutputCommands[] = {
//       {.Command = "TZ {channel},{impedance};OM {channel},{mode}\n"},
//       {.Command = "OP {channel},{polarity}\n", .When = kOwnPolarity},
//   };
//   SendCommandRows(link, kOutputCommands, {{"{channel}", "2"}, {"{impedance}", "0"}, ...},
//                   SCommandRefusal::kGoOn, kOwnPolarity);
struct SCommandRow {
  const char* Command = nullptr;  // none: nothing is sent
  bool Ask = false;
  uint32_t When = 0;  // bits that must hold; none: always
};
// What a set-up does after a command the instrument did not take (or a
// query it did not answer).
enum class SCommandRefusal : uint8_t {
  kGoOn,  // the rest still goes out (the link logs every failure)
  kStop   // the rest is not sent
};
// Sends the rows whose conditions hold, in order, their places filled; true
// when the instrument took every one sent (a row without a command counts
// as taken).
bool SendCommandRows(STextLink& link, std::span<const SCommandRow> rows, SPlaceTexts places,
                     SCommandRefusal refusal, uint32_t holds = 0);
