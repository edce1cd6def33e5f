#include "forms/number_field.h"

#include <QLineEdit>
#include <QVariant>

#include <charconv>
#include <cmath>

#include "controls/spin_edit.h"
#include "forms/prompt_service.h"
#include "framework/device_control_line.h"

namespace {
constexpr const char* kLastGood = "morvaskLastGood";
}

bool ParseFieldNumber(const QString& text, double& value) {
  const std::string s = text.trimmed().toStdString();
  std::string_view v(s);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return false;
  double parsed = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), parsed);
  if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(parsed)) return false;
  value = parsed;
  return true;
}

bool ReadNumberField(QLineEdit& field, const std::string& name, double minimum, double maximum,
                     double& value) {
  double parsed = 0;
  std::string reason;
  if (!ParseFieldNumber(field.text(), parsed)) {
    reason = name + ": \"" + field.text().toStdString() + "\" is not a number.";
  } else if (parsed < minimum || parsed > maximum) {
    reason = name + ": " + FormatControlNumber(parsed) + " is outside " +
             FormatControlNumber(minimum) + " .. " + FormatControlNumber(maximum) + ".";
  }
  if (reason.empty()) {
    value = parsed;
    return true;
  }
  const QVariant last = field.property(kLastGood);
  if (last.isValid()) field.setText(last.toString());
  Prompts().ShowMessage(field.window(), reason);
  return false;
}

void ShowFieldNumber(QLineEdit& field, double value) {
  const QString text = QString::fromStdString(FormatControlNumber(value));
  field.setProperty(kLastGood, text);
  field.setText(text);
}

bool ReadSpinEdit(SSpinEdit& edit, const std::string& name, double& value) {
  const std::string typed = edit.text().toStdString();
  const TValueState state = edit.ValueState();
  const double read = edit.GetValue();  // unreadable: the confirmed value shows again
  if (state == vsValid) {
    edit.SetConfirmedValue(read);
    value = read;
    return true;
  }
  edit.SetValue(edit.ConfirmedValue());
  Prompts().ShowMessage(edit.window(), state == vsError
                                           ? name + ": \"" + typed + "\" is not a number."
                                           : name + ": " + typed + " is outside " +
                                                 FormatControlNumber(edit.MinValue()) + " .. " +
                                                 FormatControlNumber(edit.MaxValue()) + ".");
  return false;
}
