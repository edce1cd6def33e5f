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

std::string RowCommand(const SPropertyRow& row, double value) { return RowCommand(row, value, {}); }

std::string RowCommand(const SPropertyRow& row, double value,
                       std::initializer_list<std::string_view> place) {
  std::string command = row.Set ? row.Set : "";
  std::size_t at = 0;
  for (const std::string_view text : place) {
    at = command.find(kValueMark, at);
    if (at == std::string::npos) return command;
    command.replace(at, kValueMark.size(), text);
    at += text.size();
  }
  at = command.find(kValueMark, at);
  if (at == std::string::npos) return command;
  std::string text;
  if (!row.Codes.empty())
    text =
        row.Codes[std::min(static_cast<std::size_t>(RowOption(row, value)), row.Codes.size() - 1)];
  else
    text = row.Format ? row.Format(value) : STextLink::FormatNumber(value);
  return command.replace(at, kValueMark.size(), text);
}

double RowOption(const SPropertyRow& row, double value) {
  const std::size_t count = row.Options.empty() ? row.Codes.size() : row.Options.size();
  const double last = count ? static_cast<double>(count - 1) : 0.0;
  if (!std::isfinite(value)) return value > 0 ? last : 0.0;
  return std::clamp(std::floor(value + 0.5), 0.0, last);
}

double RowValue(const SDeviceProp& prop, const SPropertyRow& row, double value) {
  // Clamped first, so that the instrument gets the value the property shows.
  double sent = prop.Clamp(row.Options.empty() ? value : std::floor(value + 0.5));
  if (row.Quantize) sent = row.Quantize(sent);
  return sent;
}

bool SetRowProperty(STextLink& link, SDeviceProp& prop, const SPropertyRow& row, double value) {
  return SetRowProperty(link, prop, row, value, {});
}

bool SetRowProperty(STextLink& link, SDeviceProp& prop, const SPropertyRow& row, double value,
                    std::initializer_list<std::string_view> place) {
  const double sent = RowValue(prop, row, value);
  // A property without a command is only kept.
  if (row.Set && !link.Send(RowCommand(row, sent, place))) {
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
