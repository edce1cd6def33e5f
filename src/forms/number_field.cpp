#include "forms/number_field.h"

#include <QLineEdit>
#include <QVariant>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "controls/spin_edit.h"
#include "core/units.h"
#include "forms/prompt_service.h"
#include "framework/device_control_line.h"

namespace {
constexpr const char* kLastGood = "morvaskLastGood";

// Every digit of v, without an exponent where a reader expects none: a limit
// or a value named in a refusal is the field's own, not a rounded one.
std::string ExactNumberText(double v) { return ShortestNumberText(v); }
}  // namespace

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

namespace {

// A spin edit read against a range: refused text is named and the confirmed
// value comes back; a value taken becomes the confirmed one.
bool ReadSpinInRange(SSpinEdit& edit, const std::string& name, double minimum, double maximum,
                     double& value) {
  const std::string typed = edit.text().toStdString();
  const std::string quoted = edit.QuoteTyped(edit.text()).toStdString();
  TValueState state = edit.ValueState();
  double read = 0;
  if (!edit.TextValue(read)) state = vsError;
  if (state == vsValid && (read < minimum || read > maximum)) state = vsOutOfRange;
  if (state == vsValid) {
    edit.SetConfirmedValue(read);
    edit.setProperty(kLastGood, edit.text());
    value = read;
    return true;
  }
  edit.ShowConfirmed();
  edit.MarkRefused();
  std::string reason;
  if (state == vsError)
    reason = NotANumberReason(name, typed);
  else if (read >= minimum && read <= maximum && edit.ValueType() != vtFloat)
    reason = NotWholeReason(edit, name, quoted);
  else if (read >= minimum && read <= maximum)
    reason = name + ": " + quoted +
             (edit.MinIncrement() > 0 ? " is not a multiple of " +
                                            edit.ExactText(edit.MinIncrement()).toStdString() + "."
                                      : " is not a step of the field.");
  else
    reason =
        name + ": " + quoted + " is outside " +
        RangeText(edit.ExactText(minimum).toStdString(), edit.ExactText(maximum).toStdString()) +
        ".";
  Prompts().ShowMessage(edit.window(), reason);
  return false;
}

}  // namespace

std::string NotWholeReason(const SSpinEdit& edit, const std::string& name,
                           const std::string& quoted) {
  const bool seconds = edit.Unit() == QStringLiteral("s");
  return name + ": " + quoted +
         (seconds ? " is not a whole number of seconds." : " is not a whole number.");
}

SSpinEdit* NewNumberEdit(QWidget* parent, const char* objectName, double minimum, double maximum,
                         const SNumberLook& look) {
  auto* edit = new SSpinEdit(parent);
  edit->setObjectName(QString::fromLatin1(objectName));
  const bool whole = look.decimals == 0 && look.step == std::floor(look.step);
  edit->SetValueType(whole ? vtInt : vtFloat);
  int digits = look.decimals;
  // A fractional step shows at least its own decimals.
  if (!whole && digits == 0) digits = static_cast<int>(std::ceil(-std::log10(look.step) - 1e-9));
  edit->SetLastSignificantDigit(-digits);
  edit->SetMinValue(minimum);
  edit->SetMaxValue(maximum);
  edit->SetIncrement(look.step);
  edit->SetUnit(QString::fromLatin1(look.unit));
  // A bare number is in the unit the field shows.
  if (*look.unit) edit->SetOtherUnits({{QString(), 1.0}});
  edit->SetConfirmedValue(std::clamp(0.0, minimum, std::max(minimum, maximum)));
  // What is typed is refused with the range by the reader, never brought to it.
  edit->SetRefuseOutside(true);
  return edit;
}

bool PeekFieldNumber(const QLineEdit& field, double& value) {
  if (const auto* spin = qobject_cast<const SSpinEdit*>(&field)) {
    return spin->ValueState() == vsValid && spin->TextValue(value);
  }
  return ParseFieldNumber(field.text(), value);
}

bool ReadNumberField(QLineEdit& field, const std::string& name, double minimum, double maximum,
                     double& value) {
  if (auto* spin = qobject_cast<SSpinEdit*>(&field))
    return ReadSpinInRange(*spin, name, minimum, maximum, value);
  double parsed = 0;
  std::string reason;
  if (!ParseFieldNumber(field.text(), parsed)) {
    reason = NotANumberReason(name, field.text().toStdString());
  } else if (parsed < minimum || parsed > maximum) {
    reason = name + ": " + field.text().trimmed().toStdString() + " is outside " +
             RangeText(ExactNumberText(minimum), ExactNumberText(maximum)) + ".";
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
  if (auto* spin = qobject_cast<SSpinEdit*>(&field)) {
    spin->SetConfirmedValue(value);
    field.setProperty(kLastGood, field.text());
    return;
  }
  const QString text = QString::fromStdString(ExactNumberText(value));
  field.setProperty(kLastGood, text);
  field.setText(text);
}

bool ReadSpinEdit(SSpinEdit& edit, const std::string& name, double& value) {
  // Without limits (both 0) the editor takes any number.
  const bool limited = edit.MinValue() != 0 || edit.MaxValue() != 0;
  return ReadSpinInRange(edit, name, limited ? edit.MinValue() : -HUGE_VAL,
                         limited ? edit.MaxValue() : HUGE_VAL, value);
}
