#include "controls/spin_edit.h"

#include "controls/not_known.h"
#include "controls/spin_button.h"
#include "controls/take_on_leave.h"
#include "core/decimal_places.h"
#include "core/error.h"
#include "core/text_utils.h"
#include "core/units.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QPointer>
#include <QWindow>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace {

// Values beyond this are shown as 0.
constexpr double kMaxShownValue = 1e100;
constexpr double kTiny = 1e-14;
// A value a resolution gives back differs from a step in its last bits only.
constexpr double kSameValue = 1e-12;
// A value this close to a multiple of the resolution (in steps) lies on it.
constexpr double kOnStep = 1e-6;
// The last step lies this long before construction, so SetValueExt works at once.
constexpr int kInitialStepAgeMs = 360;
constexpr int kKeyEnter = 13;
constexpr int kKeyEscape = 27;

std::string WholeNumberText(double v) {
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("0");
}

std::string HexText(double v) {
  // Only whole numbers within 64 bits have a hexadecimal text.
  if (!(std::fabs(v) < 9.2e18)) return WholeNumberText(v);
  const long long n = static_cast<long long>(v);
  const unsigned long long mag =
      n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, mag, 16);
  std::string digits(buf, r.ptr);
  for (char& c : digits)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return (n < 0 ? "-0x" : "0x") + digits;
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "[-][0x]digits[ unit]": the unit is required as for decimal text.
bool ParseHex(std::string_view text, std::string_view unit, double& value) {
  std::string_view s = Trimmed(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  unsigned long long n = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), n, 16);
  if (r.ec != std::errc() || r.ptr == s.data()) return false;
  if (Trimmed(std::string_view(r.ptr, static_cast<size_t>(s.data() + s.size() - r.ptr))) != unit)
    return false;
  value = negative ? -static_cast<double>(n) : static_cast<double>(n);
  return true;
}

QString Utf8(const std::string& s) { return QString::fromStdString(s); }

// The fewest digits that read back as v.
std::string ShortestText(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// "1,000" or "12,345,678": every comma between digits has three digits after
// it, then no more; such a text may mean a thousand as well as one.
bool LooksGroupedByThousands(std::string_view text) {
  bool any = false;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] != ',' || !IsAsciiDigit(text[i - 1]) || !IsAsciiDigit(text[i + 1])) continue;
    size_t digits = 0;
    while (i + 1 + digits < text.size() && IsAsciiDigit(text[i + 1 + digits])) ++digits;
    const bool endsGroup = i + 1 + digits == text.size() || text[i + 1 + digits] != '.';
    if (digits != 3 || !endsGroup) return false;
    any = true;
  }
  return any;
}

// value + step to the decimals of either, so that a step up and one down
// bring back every digit of the value (4.23456789 + 0.1 - 0.1).
double StepSum(double value, double step) {
  const double sum = value + step;
  if (!std::isfinite(sum)) return sum;
  const int decimals = std::max(DecimalPlaces(value), DecimalPlaces(step));
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, sum, std::chars_format::fixed, decimals);
  double rounded = sum;
  if (r.ec == std::errc()) std::from_chars(buf, r.ptr, rounded);
  return rounded + 0.0;  // no "-0"
}

// A value kept in a float (0.075f is 0.0750000029802322 as a double) is the
// decimal the float was written as; a typed double is never one such.
double FloatDecimal(double v) {
  if (!(std::fabs(v) <= std::numeric_limits<float>::max())) return v;
  const auto single = static_cast<float>(v);
  if (static_cast<double>(single) != v) return v;
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, single);
  double decimal = v;
  std::from_chars(buf, r.ptr, decimal);
  return std::string_view(buf, static_cast<size_t>(r.ptr - buf)).size() < ShortestText(v).size()
             ? decimal
             : v;
}

// A unit that begins with a prefix letter followed by a letter ("mM", "MHz",
// but also "min"; not "T/s") may carry a prefix already: a second one makes
// "700 mmM" of 0.7 mM, and none can be split off safely ("min" is no
// milli-"in").
bool UnitMayCarryPrefix(std::string_view unit) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return unit.size() > 1 && unit[0] != ' ' &&
         kPrefixLetters.find(unit[0]) != std::string_view::npos && letter(unit[1]);
}

// A float's text in unit, automatic: with an SI prefix, else fixed; prefix
// is the letter shown (a blank for none).
std::string FloatText(double v, const std::string& unit, bool automatic, int digit, char& prefix) {
  prefix = ' ';
  if (!automatic) return FormatWithPrefix(v, unit, 0, digit, true);
  if (UnitMayCarryPrefix(unit)) return FormatWithPrefix(v, "", 1, digit, true) + " " + unit;
  const int index = PrefixIndexOf(v);
  if (!unit.empty() && UnitTakesPrefix(unit) && index >= 0 && index <= 8)
    prefix = kPrefixLetters[static_cast<size_t>(index)];
  return FormatWithPrefix(v, unit, 1, digit, true);
}

// A press (mouse, or Space and Enter on a focused button) that makes a
// button act.
bool PressesButton(const QEvent& event) {
  if (event.type() == QEvent::MouseButtonPress || event.type() == QEvent::MouseButtonDblClick)
    return static_cast<const QMouseEvent&>(event).button() == Qt::LeftButton;
  if (event.type() != QEvent::KeyPress) return false;
  const auto& key = static_cast<const QKeyEvent&>(event);
  if (key.isAutoRepeat()) return false;
  return key.key() == Qt::Key_Space || key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter ||
         key.key() == Qt::Key_Select;
}

// Cancel and Close act on no value: what was typed is left to them untaken.
bool LeavesValues(QAbstractButton& button) {
  if (auto* box = qobject_cast<QDialogButtonBox*>(button.parentWidget()))
    if (box->buttonRole(&button) == QDialogButtonBox::RejectRole) return true;
  QString text = button.text();
  text.remove(QLatin1Char('&'));
  return text == QLatin1String("Cancel") || text == QLatin1String("Close");
}

// The button a press is for. A mouse press reaches the window first: there
// it comes before the focus moves, so that a field left by the press is
// still pending (its own leave would act before the button's check).
QAbstractButton* PressedButton(QObject* watched, const QEvent& event) {
  if (auto* button = qobject_cast<QAbstractButton*>(watched)) return button;
  auto* window = qobject_cast<QWindow*>(watched);
  if (!window || event.type() == QEvent::KeyPress) return nullptr;
  const QPoint at = static_cast<const QMouseEvent&>(event).position().toPoint();
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->windowHandle() != window) continue;
    for (QWidget* w = top->childAt(at); w && w != top; w = w->parentWidget())
      if (auto* button = qobject_cast<QAbstractButton*>(w)) return button;
    return nullptr;
  }
  return nullptr;
}

// A button whose press took the focus from a field that then refused its
// text: the press that follows is dropped.
QPointer<QAbstractButton> refusedPress;

// Takes the typed text of a window's fields before a button there acts.
class SPendingTaker final : public QObject {
public:
  using QObject::QObject;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!PressesButton(*event)) return false;
    QAbstractButton* button = PressedButton(watched, *event);
    const QPointer<QAbstractButton> refused = std::exchange(refusedPress, nullptr);
    if (button && button == refused) return true;
    if (!button || !button->isEnabled() || LeavesValues(*button)) return false;
    return !SSpinEdit::TakePendingIn(*button->window(), button);
  }
};

// One taker for the application, made with its first field.
void InstallPendingTaker() {
  static QPointer<SPendingTaker> taker;
  if (taker || !QCoreApplication::instance()) return;
  taker = new SPendingTaker(QCoreApplication::instance());
  QCoreApplication::instance()->installEventFilter(taker);
}

}  // namespace

SSpinEdit::SSpinEdit(QWidget* parent, SControlClock& clock) : QLineEdit(parent), clock_(clock) {
  InstallPendingTaker();
  RecreateButton();
  setText("0");
  connect(this, &QLineEdit::textChanged, this, [this] { Change(); });
  lastSignificantDigit_ = 0;
  tolerance_ = std::pow(10.0, lastSignificantDigit_ - 1);
  lastStepMs_ = clock_.NowMs() - kInitialStepAgeMs;
  deferTimer_ = clock_.NewTimer([this] { OnTimerSetValue(); });
  ApplyTextColour();
  MakeHint();
}

SSpinEdit::~SSpinEdit() {
  deferTimer_.reset();
  // No validity colouring of a text that dies with the control.
  disconnect(this, &QLineEdit::textChanged, this, nullptr);
  button_.reset();
}

std::string NotANumberReason(const std::string& name, const std::string& text,
                             const std::string& units) {
  std::string reason =
      name + ": \"" + text + "\" is not a number" + (units.empty() ? "" : " in " + units) + ".";
  if (!HasDecimalComma(text)) return reason;
  std::string pointed = text;
  if (LooksGroupedByThousands(text)) {
    // Either reading is likely: name both, choose neither.
    std::string bare = text;
    bare.erase(std::remove(bare.begin(), bare.end(), ','), bare.end());
    std::replace(pointed.begin(), pointed.end(), ',', '.');
    const bool one = std::count(text.begin(), text.end(), ',') == 1;
    return reason + " A number has no thousands separator (\"" + bare + "\")" +
           (one ? " and a decimal point, not a comma (\"" + pointed + "\")." : ".");
  }
  std::replace(pointed.begin(), pointed.end(), ',', '.');
  return reason + " It has a decimal comma: numbers are written with a point (\"" + pointed +
         "\").";
}

bool SSpinEdit::ParseText(const QString& text, double& value) const {
  const std::string t = text.toStdString();
  const std::string u = unit_.toStdString();
  // Read as another number ("2,5" as 2) it would be sent without a word.
  if (HasDecimalComma(t)) return false;
  if (valueType_ == vtHex) return ParseHex(t, u, value);
  try {
    char prefix = 0;
    value = static_cast<double>(ParseValueWithUnitPrefix(t, u, prefix));
    return std::isfinite(value);
  } catch (const SConvertError&) {}
  for (const SOtherUnit& other : otherUnits_) {
    try {
      // A bare number is in the unit shown, with the prefix shown.
      const bool bare = other.Unit.isEmpty() && !u.empty();
      char prefix = bare ? shownPrefix_ : 0;
      const double v = static_cast<double>(ParseValueWithUnitPrefix(
                           t, bare ? u : other.Unit.toStdString(), prefix)) *
                       other.Factor;
      if (!std::isfinite(v)) return false;
      value = v;
      return true;
    } catch (const SConvertError&) {}
  }
  return false;
}

double SSpinEdit::GetValue() {
  double v = 0;
  if (ParseText(text(), v)) return v;
  if (ShowsNotKnown()) return kNotKnownValue;
  ShowConfirmed();
  return valueType_ == vtFloat ? confirmed_ : std::ceil(confirmed_);
}

int SSpinEdit::GetAsInteger() {
  const double v = std::ceil(GetValue());
  // An int cannot hold every double; the ends of its range stand in.
  if (!(v > std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  if (!(v < std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(v);
}

bool SSpinEdit::Holds(double x) const {
  const double change = std::fabs(CheckValue(x) - x);
  // A field that refuses takes no value it would change, however little.
  if (refuseOutside_) return change <= kSameValue * std::max(1.0, std::fabs(x));
  return change <= tolerance_;
}

bool SSpinEdit::LimitsActive() const {
  return std::fabs(maxValue_ - minValue_) + maxValue_ >= kTiny;
}

double SSpinEdit::CheckValue(double x) const {
  if (std::fabs(minIncrement_) > kTiny) x = std::floor(x / minIncrement_ + 0.5) * minIncrement_;
  if (valueType_ != vtFloat) x = std::floor(x + 0.5);
  if (LimitsActive()) {
    if (maxValue_ < minValue_ || x < minValue_) return minValue_;
    return std::min(x, maxValue_);
  }
  return x;
}

void SSpinEdit::SetConfirmedValue(double x) {
  held_ = false;
  if (std::isnan(x)) {
    confirmed_ = x;
    confirmedEmpty_ = true;
    SetValue(x);
    return;
  }
  ShowEveryDigit(x);
  confirmed_ = GetValue();
  confirmedEmpty_ = false;
}

void SSpinEdit::SetConfirmedValueExt(double x) {
  const std::int64_t sinceStep = clock_.NowMs() - lastStepMs_;
  if (sinceStep >= kDeferMs) {
    deferTimer_->Stop();
    SetConfirmedValue(x);
    return;
  }
  deferred_ = x;
  deferredConfirms_ = true;
  if (!deferTimer_->IsActive()) deferTimer_->Start(static_cast<int>(kDeferMs - sinceStep));
}

QString SSpinEdit::TextWithEveryDigit(double x, char& prefix) const {
  x = FloatDecimal(x);
  const std::string u = unit_.toStdString();
  const QString usual = Utf8(FloatText(x, u, absolutePrecision_, lastSignificantDigit_, prefix));
  double back = 0;
  if (ParseText(usual, back) && back == x) return usual;
  // The prefix the usual text chose, with the fewest digits that read back
  // ("8.9 ms", never the scaled double's "8.9000000000000004 ms"); else no prefix.
  if (prefix != ' ') {
    const auto index = static_cast<int>(kPrefixLetters.find(prefix));
    const double scaled = x / std::pow(10.0, PrefixExponent(index));
    for (int precision = 3; precision <= 17; ++precision) {  // 3: no exponent below 1000
      const QString text = Utf8(FormatGeneral(scaled, precision) + " " + prefix + u);
      if (ParseText(text, back) && back == x) return text;
    }
  }
  prefix = ' ';
  return Utf8(ShortestText(x) + (u.empty() ? "" : " " + u));
}

void SSpinEdit::ShowEveryDigit(double x) {
  // A resolution or a limit changes the value itself: that is shown as ever.
  const bool kept = valueType_ == vtFloat && std::isfinite(x) && std::fabs(x) <= kMaxShownValue &&
                    OnResolution(x) && (!LimitsActive() || (x >= minValue_ && x <= maxValue_));
  if (!kept) {
    SetValue(x);
    return;
  }
  ShowKnown();
  char prefix = ' ';
  const QString text = TextWithEveryDigit(x + 0.0, prefix);
  shownPrefix_ = prefix;
  ShowText(text);
}

void SSpinEdit::ShowText(const QString& text) {
  setText(text);
  // setText leaves the cursor at the end, and a field without focus would
  // show the tail of a long number (".23456789 mM" of 1.23456789 mM).
  if (!hasFocus()) setCursorPosition(0);
}

void SSpinEdit::focusOutEvent(QFocusEvent* event) {
  // A press on a button of this window took the focus before the button's
  // own check could run: the take is done here, ahead of the leave.
  if (event->reason() == Qt::MouseFocusReason && Pending()) {
    auto* button = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
    if (button && button->window() == window() && button->isEnabled() && !LeavesValues(*button) &&
        !TakePendingIn(*window(), button))
      refusedPress = button;
  }
  QLineEdit::focusOutEvent(event);
  // A menu or another window opening leaves the typing where it was.
  const Qt::FocusReason reason = event->reason();
  if (reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason) setCursorPosition(0);
}

void SSpinEdit::SetTakeOnLeave() {
  TakeOnLeave(*this, [this] { return TakePending(); });
}

void SSpinEdit::TakeTyped() {
  // Nothing typed: the held value stands as it is.
  if (ShowsHeld()) return;
  double typed = 0;
  const bool reads = ParseText(text(), typed);
  const bool inside = reads && Holds(typed);
  if (reads && (inside || !refuseOutside_)) {
    held_ = false;
    confirmed_ = typed;
    confirmedEmpty_ = false;
  }
  // What was typed keeps every digit; only a value the field changes
  // (a limit, a resolution, a whole number) shows as changed.
  if (reads && inside)
    ShowEveryDigit(typed);
  else if (!refuseOutside_)
    ShowConfirmed();
}

bool SSpinEdit::TakePending() {
  if (!Pending()) return true;
  // Where nothing acts on Enter the window reads the text itself, as typed.
  if (!isSignalConnected(QMetaMethod::fromSignal(&SSpinEdit::OnValueModified)) &&
      !isSignalConnected(QMetaMethod::fromSignal(&SSpinEdit::OnEnterPress)))
    return true;
  const int before = refusals_;
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(this, &enter);
  // Taken, refused, or left as typed for the window's reader: not pending.
  setModified(false);
  return refusals_ == before;
}

bool SSpinEdit::TakePendingIn(QWidget& window, const QWidget* except) {
  std::vector<QPointer<SSpinEdit>> fields;
  for (SSpinEdit* edit : window.findChildren<SSpinEdit*>())
    if (edit->window() == &window && !(except && edit->isAncestorOf(except)))
      fields.emplace_back(edit);
  // A take may close an editor or change which fields are shown.
  for (const QPointer<SSpinEdit>& edit : fields)
    if (edit && edit->isEnabled() && edit->isVisible() && !edit->TakePending()) return false;
  return true;
}

void SSpinEdit::ClearConfirmed() {
  held_ = false;
  confirmed_ = 0;
  confirmedEmpty_ = true;
  ShowKnown();
  clear();
}

void SSpinEdit::ShowConfirmed() {
  if (confirmedEmpty_)
    clear();
  else if (held_)
    ShowText(heldText_);
  else
    ShowEveryDigit(confirmed_);
  // After a refusal the field keeps the focus: with the cursor left at the
  // end, a narrow field would show the value held without its first digits.
  setCursorPosition(0);
}

void SSpinEdit::ShowKnown() {
  if (!notKnown_) return;
  notKnown_ = false;
  setPlaceholderText({});
}

void SSpinEdit::SetValue(double x) {
  if (std::isnan(x)) {
    notKnown_ = true;
    setPlaceholderText(kNotKnownText);
    shownPrefix_ = ' ';
    clear();
    return;
  }
  ShowKnown();
  if (!std::isfinite(x) || std::fabs(x) > kMaxShownValue) x = 0;
  const double v = CheckValue(x) + 0.0;  // no "-0"
  const std::string u = unit_.toStdString();
  std::string t;
  char prefix = ' ';  // a float's only
  switch (valueType_) {
    case vtFloat: t = FloatText(v, u, absolutePrecision_, lastSignificantDigit_, prefix); break;
    case vtHex:
      t = HexText(v);
      if (!u.empty()) t += " " + u;
      break;
    case vtInt:
      t = WholeNumberText(v);
      if (!u.empty()) t += " " + u;
      break;
  }
  shownPrefix_ = prefix;
  ShowText(Utf8(t));
}

void SSpinEdit::SetValueExt(double x) {
  const std::int64_t sinceStep = clock_.NowMs() - lastStepMs_;
  if (sinceStep >= kDeferMs) {
    // An older deferred value must not land after this one.
    deferTimer_->Stop();
    SetValue(x);
    return;
  }
  deferred_ = x;
  deferredConfirms_ = false;
  if (!deferTimer_->IsActive()) deferTimer_->Start(static_cast<int>(kDeferMs - sinceStep));
}

void SSpinEdit::OnTimerSetValue() {
  deferTimer_->Stop();
  if (deferredConfirms_)
    SetConfirmedValue(deferred_);
  else
    SetValue(deferred_);
  deferredConfirms_ = false;
}

void SSpinEdit::SetString(const QString& text) {
  setText(text);
  ShowEveryDigit(GetValue());
}

void SSpinEdit::SetHeldText(const QString& text) {
  double v = 0;
  const QString trimmed = text.trimmed();
  if (valueType_ == vtHex || !ParseText(trimmed, v)) {
    held_ = false;
    SetString(text);
    confirmed_ = GetValue();
    confirmedEmpty_ = false;
    return;
  }
  ShowKnown();
  // A bare number typed later is in the prefix this text carries.
  char prefix = ' ';
  try {
    ParseValueWithUnitPrefix(trimmed.toStdString(), unit_.toStdString(), prefix);
  } catch (const SConvertError&) {}
  shownPrefix_ = prefix == 0 ? ' ' : prefix;
  confirmed_ = v;
  confirmedEmpty_ = false;
  held_ = true;
  heldText_ = trimmed;
  ShowText(trimmed);
}

bool SSpinEdit::OnResolution(double x) const {
  if (std::fabs(minIncrement_) <= kTiny) return true;
  const double steps = x / minIncrement_;
  return std::fabs(steps - std::round(steps)) <= kOnStep;
}

void SSpinEdit::CheckIncDec(bool up) {
  const Qt::KeyboardModifiers mods = QGuiApplication::keyboardModifiers();
  if (OnComputedIncrement) {
    OnComputedIncrement(*this, up);
  } else {
    const bool shift = mods & Qt::ShiftModifier;
    double factor = 1;
    if ((mods & Qt::ControlModifier) && useUpModifiers_)
      factor = shift ? modifier_ * modifier_ : modifier_;
    else if ((mods & Qt::AltModifier) && useDownModifiers_)
      factor = shift ? 1 / (modifier_ * modifier_) : 1 / modifier_;
    const double step = increment_ * factor;
    // A value not known has nothing to step from: the user types one.
    if (ShowsNotKnown()) {
      QApplication::beep();
      return;
    }
    ShowEveryDigit(StepSum(GetValue(), up ? step : -step));
    held_ = false;
    confirmed_ = GetValue();
    confirmedEmpty_ = false;
    emit OnValueModified();
  }
  lastStepMs_ = clock_.NowMs();
  if (deferTimer_->IsActive()) deferTimer_->Start(kDeferMs);
}

void SSpinEdit::UpClick() {
  if (isReadOnly())
    QApplication::beep();
  else
    CheckIncDec(true);
}

void SSpinEdit::DownClick() {
  if (isReadOnly())
    QApplication::beep();
  else
    CheckIncDec(false);
}

void SSpinEdit::SetMinValue(double v) {
  minValue_ = v;
  MakeHint();
}

void SSpinEdit::SetMaxValue(double v) {
  maxValue_ = v;
  MakeHint();
}

void SSpinEdit::SetIncrement(double v) {
  increment_ = v;
  MakeHint();
}

void SSpinEdit::SetMinIncrement(double v) {
  minIncrement_ = v;
  MakeHint();
}

void SSpinEdit::SetUnit(const QString& unit) {
  unit_ = unit;
  SetValue(ShowsNotKnown() ? kNotKnownValue : confirmed_);
  MakeHint();
}

void SSpinEdit::SetLastSignificantDigit(int digit) {
  if (digit != lastSignificantDigit_) {
    lastSignificantDigit_ = digit;
    tolerance_ = std::pow(10.0, digit - 1);
    SetValue(GetValue());
  }
  MakeHint();
}

void SSpinEdit::SetValueType(TValueType type) {
  if (type == valueType_) return;
  // The old type reads the text; the new one writes it.
  const double v = GetValue();
  valueType_ = type;
  SetValue(v);
  if (type == vtInt || type == vtHex) {
    increment_ = std::floor(increment_ + 0.5);
    if (increment_ == 0) increment_ = 1;
  }
}

void SSpinEdit::SetErrorColor(const QColor& c) {
  errorColor_ = c;
  ApplyTextColour();
}

void SSpinEdit::SetCorrectColor(const QColor& c) {
  correctColor_ = c;
  ApplyTextColour();
}

void SSpinEdit::SetOutOfRangeColor(const QColor& c) {
  outOfRangeColor_ = c;
  ApplyTextColour();
}

void SSpinEdit::Change() {
  TValueState state = vsValid;
  if (OnValueVerifyEvent) {
    OnValueVerifyEvent(*this, text(), state);
  } else if (ShowsNotKnown()) {
    // Nothing typed that could be wrong.
  } else {
    double v = 0;
    if (!ParseText(text(), v))
      state = vsError;
    else if (!Holds(v))
      state = vsOutOfRange;
  }
  valueState_ = state;
  ApplyTextColour();
}

void SSpinEdit::ApplyTextColour() {
  const QColor& c = valueState_ == vsError        ? errorColor_
                    : valueState_ == vsOutOfRange ? outOfRangeColor_
                                                  : correctColor_;
  // A disabled field keeps the style's disabled text, so that it looks read-only.
  QPalette pal = palette();
  if (pal.color(QPalette::Active, QPalette::Text) == c &&
      pal.color(QPalette::Inactive, QPalette::Text) == c)
    return;
  pal.setColor(QPalette::Active, QPalette::Text, c);
  pal.setColor(QPalette::Inactive, QPalette::Text, c);
  setPalette(pal);
}

QString SSpinEdit::FormatShown(double x) const {
  char prefix = ' ';
  return Utf8(FloatText(x, unit_.toStdString(), absolutePrecision_, lastSignificantDigit_, prefix));
}

QString SSpinEdit::ExactText(double x) const {
  const std::string u = unit_.toStdString();
  if (valueType_ == vtHex && x == std::floor(x))
    return Utf8(HexText(x) + (u.empty() ? "" : " " + u));
  if (valueType_ != vtFloat || !std::isfinite(x))
    return Utf8(ShortestNumberText(x) + (u.empty() ? "" : " " + u));
  char prefix = ' ';
  return TextWithEveryDigit(x + 0.0, prefix);
}

QString SSpinEdit::QuoteTyped(const QString& typed) const {
  const QString text = typed.trimmed();
  if (unit_.isEmpty() || valueType_ == vtHex) return text;
  const std::string t = text.toStdString();
  double v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) return text;
  const bool prefixed = shownPrefix_ != ' ' && valueType_ == vtFloat;
  return text + ' ' + (prefixed ? QString(QChar::fromLatin1(shownPrefix_)) : QString()) + unit_;
}

QString SSpinEdit::FormatHintValue(double v) const { return FormatShown(v); }

void SSpinEdit::MakeHint() {
  if (!button_) return;
  QString hint;
  if (LimitsActive())
    hint = QString("Min %1\nMax %2").arg(FormatHintValue(minValue_), FormatHintValue(maxValue_));
  if (std::fabs(minIncrement_) > kTiny) {
    if (!hint.isEmpty()) hint += '\n';
    hint += "Resolution " + FormatHintValue(minIncrement_);
  }
  if (std::fabs(increment_) > kTiny &&
      std::fabs(minIncrement_ - increment_) > std::fabs(increment_) * kTiny) {
    if (!hint.isEmpty()) hint += '\n';
    hint += "Increment " + FormatHintValue(increment_);
  }
  button_->setToolTip(hint);
}

void SSpinEdit::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    TakeTyped();
    emit OnEnterPress(kKeyEnter);
    emit OnValueModified();
    event->accept();
    return;
  }
  if (key == Qt::Key_Escape) {
    ShowConfirmed();
    selectAll();
    emit OnEnterPress(kKeyEscape);
    event->accept();
    return;
  }
  if (arrowKeys_ && (key == Qt::Key_Up || key == Qt::Key_Down)) {
    if (key == Qt::Key_Up)
      UpClick();
    else
      DownClick();
    event->accept();
    return;
  }
  // Numbers, units and prefixes are plain ASCII ("u" for micro).
  for (QChar c : event->text()) {
    if (c.unicode() > 127) {
      event->accept();
      return;
    }
  }
  QLineEdit::keyPressEvent(event);
}

void SSpinEdit::RecreateButton() {
  button_.reset();
  button_ = std::make_unique<SSpinButton>(this, clock_);
  button_->SetFocusControl(this);
  button_->setCursor(Qt::ArrowCursor);
  connect(button_.get(), &SSpinButton::OnTopClick, this, &SSpinEdit::UpClick);
  connect(button_.get(), &SSpinButton::OnBottomClick, this, &SSpinEdit::DownClick);
  button_->show();
  ResizeButton();
  MakeHint();
}

void SSpinEdit::ResizeButton() {
  if (!button_) return;
  const int border = hasFrame() ? 2 : 0;
  const int a = std::max(1, height() - 2 * border);
  button_->setGeometry(width() - border - a, border, a, a);
  // Text never runs under the button.
  setTextMargins(0, 0, a + 1, 0);
}

void SSpinEdit::resizeEvent(QResizeEvent* event) {
  QLineEdit::resizeEvent(event);
  ResizeButton();
}
