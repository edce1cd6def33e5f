#pragma once
// A settable property of a text instrument declared as one row of data, and
// the one handler that sets such a property: the value is kept within the
// property's range (a list's to the nearest option), written without the
// process locale through the text link, and stored only when the instrument
// took the command; otherwise the property keeps what the instrument still
// holds (the link has logged why).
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
};

// The row's unit and its range or its options given to a property made
// elsewhere (by a base class that owns the property list).
void ApplyRow(SDeviceProp& prop, const SPropertyRow& row);
// The row's property appended to the device, with its range or its
// options, and its initial value (a list's option).
SDeviceProp* AddRowProperty(SDevice& device, std::string_view group, const SPropertyRow& row,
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
// Sets the row's property: RowValue written through the link and stored;
// true when the instrument took it.
bool SetRowProperty(STextLink& link, SDeviceProp& prop, const SPropertyRow& row, double value);
// The same with the command's place filled (see RowCommand).
bool SetRowProperty(STextLink& link, SDeviceProp& prop, const SPropertyRow& row, double value,
                    std::initializer_list<std::string_view> place);
// Asks the row's query and stores the number read (clamped like a set);
// none without a query or on a failed or unreadable reply (logged by the
// link), the property keeping its value.
std::optional<double> ReadRowProperty(STextLink& link, SDeviceProp& prop, const SPropertyRow& row);
// The note that a property kept its value because a command was not taken.
void LogValueKept(const SDevice& device, const SDeviceProp& prop);
