#include "framework/property_rows.h"

#include <cmath>

#include "framework/device.h"
#include "framework/device_prop.h"
#include "framework/text_link.h"

namespace {
constexpr std::string_view kValueMark = "{}";
}  // namespace

SDeviceProp* AddRowProperty(SDevice& device, std::string_view group, const SPropertyRow& row) {
  SDeviceProp* prop = device.AddProperty(group, row.Name, row.Unit, SPropImage::kAccessWrite);
  if (!row.Options.empty()) {
    for (const char* option : row.Options) prop->AddListItem(option);
    return prop;
  }
  prop->SetRange(row.Min, row.Max, true);
  prop->SetValue(row.Initial);
  return prop;
}

std::string RowCommand(const SPropertyRow& row, double value) {
  std::string command = row.Set;
  const std::size_t mark = command.find(kValueMark);
  const std::string text = STextLink::FormatNumber(value);
  if (mark == std::string::npos) return command + text;
  return command.replace(mark, kValueMark.size(), text);
}

double RowValue(const SDeviceProp& prop, const SPropertyRow& row, double value) {
  return prop.Clamp(row.Options.empty() ? value : std::floor(value + 0.5));
}

bool SetRowProperty(STextLink& link, SDeviceProp& prop, const SPropertyRow& row, double value) {
  const double sent = RowValue(prop, row, value);
  if (!link.Send(RowCommand(row, sent))) return false;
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
