#pragma once
// Numeric text fields of the dialogs: a typed number is taken only when it
// is a whole finite number inside the field's range; otherwise the user is
// told which field refused it, the field shows its last good text again and
// the caller sends nothing.
#include <QString>

#include <string>

class QLineEdit;
class QWidget;
class SSpinEdit;

// How a number field shows its value: the step of its spin buttons and arrow
// keys, its unit (typed with an optional SI prefix) and its decimals; a field
// without decimals whose step is whole holds whole numbers.
struct SNumberLook {
  double step = 1;
  const char* unit = "";
  int decimals = 0;
};

// The windows' number field: a spin edit over minimum .. maximum.
SSpinEdit* NewNumberEdit(QWidget* parent, const char* objectName, double minimum, double maximum,
                         const SNumberLook& look = {});

// The number a field holds now, without touching its text (false while the
// text is no number, or a spin edit's is outside its range).
bool PeekFieldNumber(const QLineEdit& field, double& value);

// The number in text (the "C" form, blanks around allowed); false for an
// empty text, a text with anything more, or a number out of double's range.
bool ParseFieldNumber(const QString& text, double& value);

// Reads field; on refusal shows a message naming name and restores the text
// last set by ShowFieldNumber (or the text the field had when first read).
// A spin edit reads its text with its unit and SI prefix and brings back its
// confirmed value; a value taken becomes the confirmed one.
bool ReadNumberField(QLineEdit& field, const std::string& name, double minimum, double maximum,
                     double& value);
// Shows value and remembers the text as the field's last good one (a spin
// edit's confirmed value).
void ShowFieldNumber(QLineEdit& field, double value);

// "<name>: <quoted> is not a whole number." for a field of whole numbers;
// in a field of seconds "... is not a whole number of seconds." (quoted
// carries the unit once, as SSpinEdit::QuoteTyped gives it).
std::string NotWholeReason(const SSpinEdit& edit, const std::string& name,
                           const std::string& quoted);

// A spin edit's value for a command: text that does not read, or a value
// outside the editor's range, is refused with a message naming name, and the
// editor shows its confirmed value again; a value taken becomes the confirmed
// one.
bool ReadSpinEdit(SSpinEdit& edit, const std::string& name, double& value);
