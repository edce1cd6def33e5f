#include "framework/property_rows.h"

#include <algorithm>
#include <cmath>

#include "core/mail_box.h"
#include "framework/device.h"
#include "framework/text_link.h"

namespace {
constexpr std::string_view kValueMark = "{}";
}  // namespace

void ApplyRange(SDeviceProp& prop, const SValueRange& range) {
  prop.SetRange(range.Min, range.Max, true);
  if (range.Step > 0) prop.SetIncrements(range.Step, range.MinStep, range.Digits);
}

void ApplyRow(SDeviceProp& prop, const SPropertyRow& row) {
  prop.SetUnit(row.Unit);
  if (!row.Options.empty())
    for (const char* option : row.Options) prop.AddListItem(option);
  else if (row.Range.Min != row.Range.Max)
    ApplyRange(prop, row.Range);
}

SDeviceProp* AddRowProperty(SDevice& device, std::string_view group, const SPropertyRow& row,
                            int32_t access) {
  SDeviceProp* prop = device.AddProperty(group, row.Name, row.Unit, access);
  ApplyRow(*prop, row);
  if (row.Initial != 0) prop->SetValue(row.Initial);
  return prop;
}

std::string RowCommand(const SPropertyRow& row, double value) {
  std::string command = row.Set ? row.Set : "";
  const std::size_t at = command.find(kValueMark);
  if (at == std::string::npos) return command;
  std::string text;
  if (!row.Codes.empty()) {
    // The nearest option's code, whatever the value.
    const double last = static_cast<double>(row.Codes.size() - 1);
    const double option = std::isfinite(value) ? std::clamp(std::floor(value + 0.5), 0.0, last)
                                               : (value > 0 ? last : 0.0);
    text = row.Codes[static_cast<std::size_t>(option)];
  } else {
    text = row.Format ? row.Format(value) : STextLink::FormatNumber(value);
  }
  return command.replace(at, kValueMark.size(), text);
}

double RowValue(const SDeviceProp& prop, const SPropertyRow& row, double value) {
  // Clamped first, so that the instrument gets the value the property shows.
  double sent = prop.Clamp(row.Options.empty() ? value : std::floor(value + 0.5));
  if (row.Quantize) sent = row.Quantize(sent);
  return sent;
}

bool SetRowProperty(STextLink& link, SDeviceProp& prop, const SPropertyRow& row, double value) {
  const double sent = RowValue(prop, row, value);
  // A property without a command is only kept.
  if (row.Set && !link.Send(RowCommand(row, sent))) {
    LogValueKept(link.Device(), prop);
    return false;
  }
  prop.SetValue(sent);
  return true;
}

std::optional<double> ReadRowProperty(STextLink& link, SDeviceProp& prop, const SPropertyRow& row) {
  if (!row.Get) return std::nullopt;
  const std::optional<double> value = link.QueryNumber(row.Get);
  if (!value) return std::nullopt;
  const double shown = RowValue(prop, row, *value);
  prop.SetValue(shown);
  return shown;
}

void LogValueKept(const SDevice& device, const SDeviceProp& prop) {
  // The link has logged the command and the reason at error level.
  SMailBox::Print(ServerLog, device.GetName(), mlWarning,
                  "'" + prop.GetName() + "' is kept at " + prop.FormatValue() + ".");
}
