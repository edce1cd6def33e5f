#include "framework/property_rows.h"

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

SDeviceProp* AddRowProperty(SDevice& device, std::string_view group, const SPropertyRow& row,
                            int32_t access) {
  SDeviceProp* prop = device.AddProperty(group, row.Name, row.Unit, access);
  if (row.Range.Min != row.Range.Max) ApplyRange(*prop, row.Range);
  return prop;
}

std::string RowCommand(const SPropertyRow& row, double value) {
  std::string command = row.Set ? row.Set : "";
  const std::size_t at = command.find(kValueMark);
  if (at == std::string::npos) return command;
  const std::string text = row.Format ? row.Format(value) : STextLink::FormatNumber(value);
  return command.replace(at, kValueMark.size(), text);
}

bool SetRowProperty(STextLink& link, SDeviceProp& prop, const SPropertyRow& row, double value) {
  // Clamped first, so that the instrument gets the value the property shows.
  double sent = prop.Clamp(value);
  if (row.Quantize) sent = row.Quantize(sent);
  // A property without a command is only kept.
  if (row.Set && !link.Send(RowCommand(row, sent))) {
    LogValueKept(link.Device(), prop);
    return false;
  }
  prop.SetValue(sent);
  return true;
}

void LogValueKept(const SDevice& device, const SDeviceProp& prop) {
  // The link has logged the command and the reason at error level.
  SMailBox::Print(ServerLog, device.GetName(), mlWarning,
                  "'" + prop.GetName() + "' is kept at " + prop.FormatValue() + ".");
}
