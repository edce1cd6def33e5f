#pragma once
// A settable instrument property declared as one row of data: its name, the
// command that sets it ("{}" stands for the value), the query that reads it
// back, its range, unit or list of options. One handler adds the property and
// sets it: clamps, formats without the process locale, writes through the
// text link, and stores the value only when the instrument took the command
// (else the link has logged why and the property keeps what it showed).
#include <optional>
#include <span>
#include <string>
#include <string_view>

class SDevice;
class SDeviceProp;
class STextLink;

struct SPropertyRow {
  const char* Name = "";
  const char* Set = "";       // "{}" is replaced by the value
  const char* Get = nullptr;  // none: the instrument cannot be asked
  double Min = 0;
  double Max = 0;
  const char* Unit = "";
  // A list property: the option index is the instrument's code and the code
  // sent is the nearest option; Min and Max do not apply.
  std::span<const char* const> Options = {};
  double Initial = 0;
};

// Appends the row's property (writable) to device, with its range and
// initial value or its options.
SDeviceProp* AddRowProperty(SDevice& device, std::string_view group, const SPropertyRow& row);

// The row's set command carrying value.
std::string RowCommand(const SPropertyRow& row, double value);

// The value the instrument is sent for a request: clamped into the
// property's range, a list's to the nearest option.
double RowValue(const SDeviceProp& prop, const SPropertyRow& row, double value);

// Sends the set command of RowValue(value); true when the instrument took it
// and the property stores the value.
bool SetRowProperty(STextLink& link, SDeviceProp& prop, const SPropertyRow& row, double value);

// Asks the row's query and stores the number read (clamped like a set);
// none without a query or on a failed or unreadable reply (logged by the
// link), the property keeping its value.
std::optional<double> ReadRowProperty(STextLink& link, SDeviceProp& prop, const SPropertyRow& row);
