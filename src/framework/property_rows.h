#pragma once
// A settable property of a text instrument declared as one row of data, and
// the one handler that sets such a property: the value is kept within the
// property's range, written without the process locale through the text
// link, and stored only when the instrument took the command; otherwise the
// property keeps what the instrument still holds (the link has logged why).
#include <cstdint>
#include <string>
#include <string_view>

class SDevice;
class SDeviceProp;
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
  // The value the instrument can take (whole hertz, a step); none: any.
  double (*Quantize)(double) = nullptr;
  // The value's text; none: the shortest text that reads back.
  std::string (*Format)(double) = nullptr;
};

// The row's property appended to the device, with its range.
SDeviceProp* AddRowProperty(SDevice& device, std::string_view group, const SPropertyRow& row,
                            int32_t access);
// The row's command for a value: its text in place of "{}".
std::string RowCommand(const SPropertyRow& row, double value);
// Sets the row's property: clamped, quantized, written through the link and
// stored; true when the instrument took it.
bool SetRowProperty(STextLink& link, SDeviceProp& prop, const SPropertyRow& row, double value);
// The note that a property kept its value because a command was not taken.
void LogValueKept(const SDevice& device, const SDeviceProp& prop);
