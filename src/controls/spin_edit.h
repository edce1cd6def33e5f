#pragma once
// SSpinEdit is THE control for every numeric setting of the program (device
// properties, experiment parameters, scope settings, options): windows use it
// and never QSpinBox/QDoubleSpinBox, so that units, SI prefixes, limits,
// resolution, modifier-key steps and validity colours behave alike everywhere.
//
// Typed text carries the unit when one is set, with an optional SI prefix
// ("150 ms" in a unit of "s"); vtHex values are shown and typed in
// hexadecimal ("0x1F", the "0x" optional when typed).
//
// Values set from code (SetValue, SetValueExt, setters) raise no user event:
// connect to OnValueModified (Enter, spin steps) or to QLineEdit::textEdited,
// not to textChanged, which also fires for text set by code.
#include "controls/control_clock.h"

#include <QColor>
#include <QLineEdit>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class SSpinButton;

enum TValueType { vtInt = 0, vtFloat = 1, vtHex = 2 };
enum TValueState { vsValid = 0, vsOutOfRange = 1, vsError = 2 };
// Only the diagonal button exists; the kind is kept for stored settings.
enum TSpinButtonKind { bkStandard = 0, bkDiagonal = 1 };

// "<name>: "<text>" is not a number[ in <units>]." and, for a probable
// decimal comma, what to type instead.
std::string NotANumberReason(const std::string& name, const std::string& text,
                             const std::string& units = {});

class SSpinEdit : public QLineEdit {
  Q_OBJECT

public:
  // A value set from outside within this time of the user's last spin step
  // waits until this time after that step.
  static constexpr int kDeferMs = 350;

  explicit SSpinEdit(QWidget* parent = nullptr, SControlClock& clock = SControlClock::System());
  ~SSpinEdit() override;

  // The parsed text; a text that does not parse shows the confirmed value again.
  double GetValue();
  // The parsed text, the text left as it is; false when it does not parse.
  bool TextValue(double& value) const { return ParseText(text(), value); }
  // Shows a value; changes neither the confirmed value nor raises an event.
  // NaN is a value that is not known: an empty field with a grey "not known"
  // placeholder, never a number nobody measured.
  void SetValue(double x);
  // Shows a value an editor opens with and takes it as confirmed, so that Esc
  // and unreadable text bring it back (not 0); raises no event. A float is
  // shown with every digit it has (the look's digits are the least shown),
  // unless the field's resolution or range changes it.
  void SetConfirmedValue(double x);
  // SetConfirmedValue, deferred like SetValueExt while the user is spinning:
  // a value the field is told it holds (a server's report).
  void SetConfirmedValueExt(double x);
  // Empties the field and takes "no value" as confirmed: Esc and refused text
  // bring the empty field back, not a 0 nobody gave.
  void ClearConfirmed();
  // Shows the confirmed value (or the empty field).
  void ShowConfirmed();
  // SetValue, unless the user is spinning: then the value lands kDeferMs after
  // the last step.
  void SetValueExt(double x);
  int GetAsInteger();
  void SetAsInteger(int x) { SetValue(x); }
  // Sets the text and shows its parsed value again (normalised).
  void SetString(const QString& text);
  // Shows a stored or computed text as it stands, off the resolution or the
  // range too, and takes its value as confirmed: a value the lab did not type
  // is never rounded to fit the field. Enter on it, untyped over, takes it as
  // it is; what is typed is checked as ever. A text that does not read is
  // SetString's.
  void SetHeldText(const QString& text);
  // The field shows the held text, nothing typed over it.
  bool ShowsHeld() const { return held_ && !isModified() && text() == heldText_; }
  // Rounds to the resolution and the type and limits to the range.
  double CheckValue(double x) const;
  double ConfirmedValue() const { return confirmed_; }
  // The field shows a value that is not known (and nothing typed over it).
  bool ShowsNotKnown() const { return notKnown_ && text().isEmpty(); }
  TValueState ValueState() const { return valueState_; }
  // On: Enter leaves a text that does not read, or reads outside the range,
  // the type or the resolution (by any amount), as it was typed (not brought
  // to the nearest value), for the window's reader to refuse by name. Off:
  // Enter shows the nearest value.
  void SetRefuseOutside(bool on) { refuseOutside_ = on; }
  bool RefusesOutside() const { return refuseOutside_; }
  // Leaving the field changed (Tab, a click elsewhere, the focus moving on)
  // takes what was typed as Enter does (TakeOnLeave), so that nothing shows
  // a value that was not taken.
  void SetTakeOnLeave();

  // Text typed since the field last took or showed a value.
  bool Pending() const { return isModified() && !isReadOnly(); }
  // Takes pending text as Enter does (the checks and handlers Enter has);
  // false when it was refused (the refusal said why). A field whose Enter
  // nobody acts on keeps its text for the window's own reader.
  bool TakePending();
  // A reader of the field refused its text: a take under way fails.
  void MarkRefused() { ++refusals_; }
  // TakePending on every enabled, shown field of window, in order; false at
  // the first refusal. Fields inside except (a field's own button) wait.
  // A press on any button of a window (OK, Apply, Set, a mode; not Cancel
  // or Close) does this first, and the press is dropped when a field
  // refused, so that the button never acts on a value the lab typed but
  // nobody took.
  static bool TakePendingIn(QWidget& window, const QWidget* except = nullptr);

  double MinValue() const { return minValue_; }
  double MaxValue() const { return maxValue_; }
  void SetMinValue(double v);
  void SetMaxValue(double v);
  QString Unit() const { return unit_; }
  void SetUnit(const QString& unit);
  // A unit typed text may carry besides Unit(), and the factor that turns its
  // values into Unit()'s ("G" and 1e-4 in a field of "T"); an empty unit takes
  // a bare number in the unit the field shows, its prefix included ("345"
  // while "340 mT" shows is 345 mT). The text shown always carries Unit().
  struct SOtherUnit {
    QString Unit;
    double Factor = 1;
  };
  void SetOtherUnits(std::vector<SOtherUnit> units) { otherUnits_ = std::move(units); }
  const std::vector<SOtherUnit>& OtherUnits() const { return otherUnits_; }
  // The text the field shows for x in its unit (no range applied). A unit
  // that may already carry a prefix ("mM", "MHz") gets no second one.
  QString FormatShown(double x) const;
  // x in the field's unit with every digit it has (a limit or a value named
  // in a refusal): never rounded to the field's digits.
  QString ExactText(double x) const;
  // What was typed, as a refusal quotes it: a bare number with the unit it
  // is read in ("5001" while "348 mT" shows: "5001 mT").
  QString QuoteTyped(const QString& typed) const;
  TValueType ValueType() const { return valueType_; }
  void SetValueType(TValueType type);
  double Increment() const { return increment_; }
  void SetIncrement(double v);
  double MinIncrement() const { return minIncrement_; }
  // x is a multiple of the resolution (or the field has none).
  bool OnResolution(double x) const;
  void SetMinIncrement(double v);
  double Modifier() const { return modifier_; }
  void SetModifier(double v) { modifier_ = v; }
  bool UseUpModifiers() const { return useUpModifiers_; }
  void SetUseUpModifiers(bool on) { useUpModifiers_ = on; }
  bool UseDownModifiers() const { return useDownModifiers_; }
  void SetUseDownModifiers(bool on) { useDownModifiers_ = on; }
  int LastSignificantDigit() const { return lastSignificantDigit_; }
  void SetLastSignificantDigit(int digit);
  bool AbsolutePrecision() const { return absolutePrecision_; }
  void SetAbsolutePrecision(bool on) { absolutePrecision_ = on; }
  QColor ErrorColor() const { return errorColor_; }
  void SetErrorColor(const QColor& c);
  QColor CorrectColor() const { return correctColor_; }
  void SetCorrectColor(const QColor& c);
  QColor OutOfRangeColor() const { return outOfRangeColor_; }
  void SetOutOfRangeColor(const QColor& c);
  bool ArrowKeys() const { return arrowKeys_; }
  void SetArrowKeys(bool on) { arrowKeys_ = on; }
  TSpinButtonKind ButtonKind() const { return buttonKind_; }
  void SetButtonKind(TSpinButtonKind) {}
  bool EditorEnabled() const { return editorEnabled_; }
  void SetEditorEnabled(bool on) { editorEnabled_ = on; }
  bool IsValueStored() { return GetValue() != 0; }

  // When set, decides the validity state of a text instead of the built-in check.
  std::function<void(SSpinEdit&, const QString& text, TValueState& state)> OnValueVerifyEvent;
  // When set, replaces the built-in step entirely (true: up).
  std::function<void(SSpinEdit&, bool up)> OnComputedIncrement;

  SSpinButton* Button() const { return button_.get(); }
  // One step, with the modifier keys held now.
  void CheckIncDec(bool up);

signals:
  // A value confirmed with Enter, and every built-in spin step.
  void OnValueModified();
  // After Enter (key 13) and Esc (key 27).
  void OnEnterPress(int key);

public slots:
  void UpClick();
  void DownClick();

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  // What Enter does to the text before its signals: a value read inside the
  // field's range is confirmed and shown with every digit.
  void TakeTyped();
  void resizeEvent(QResizeEvent* event) override;

private:
  bool ParseText(const QString& text, double& value) const;
  // The float's usual text when it reads back as x, else one with every digit.
  QString TextWithEveryDigit(double x, char& prefix) const;
  // setText, the start of the text in view while the field has no focus.
  void ShowText(const QString& text);
  // Shows x as SetValue does, but a float with every digit it has.
  void ShowEveryDigit(double x);
  bool LimitsActive() const;
  // x as the field holds it: inside the range, of the type and resolution
  // (exactly for a field that refuses, else within its tolerance).
  bool Holds(double x) const;
  QString FormatHintValue(double v) const;
  void MakeHint();
  void Change();
  void ApplyTextColour();
  // Leaves the not-known look: a value or an emptied field follows.
  void ShowKnown();
  void RecreateButton();
  void ResizeButton();
  void OnTimerSetValue();

  SControlClock& clock_;
  double confirmed_ = 0;
  bool confirmedEmpty_ = false;
  bool notKnown_ = false;  // the empty text stands for a value not known
  bool refuseOutside_ = false;
  int refusals_ = 0;   // MarkRefused calls, for TakePending
  bool held_ = false;  // confirmed_ is heldText_'s value, shown as it stands
  QString heldText_;
  double tolerance_ = 0.1;
  double deferred_ = 0;
  bool deferredConfirms_ = false;  // deferred_ lands as the confirmed value
  std::int64_t lastStepMs_ = 0;
  TValueState valueState_ = vsValid;

  double minValue_ = 0;
  double maxValue_ = 0;
  QString unit_;
  std::vector<SOtherUnit> otherUnits_;
  char shownPrefix_ = ' ';  // of the text last set from a value: bare numbers are in it
  TValueType valueType_ = vtInt;
  double increment_ = 1;
  double minIncrement_ = 0;
  double modifier_ = 10;
  bool useUpModifiers_ = true;
  bool useDownModifiers_ = true;
  int lastSignificantDigit_ = 0;
  bool absolutePrecision_ = true;
  QColor errorColor_ = Qt::red;
  QColor correctColor_ = Qt::black;
  QColor outOfRangeColor_ = Qt::blue;
  bool arrowKeys_ = true;
  TSpinButtonKind buttonKind_ = bkStandard;
  bool editorEnabled_ = true;

  std::unique_ptr<SSpinButton> button_;
  std::unique_ptr<SControlTimer> deferTimer_;
};
