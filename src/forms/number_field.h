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

// The number in text (the "C" form, blanks around allowed); false for an
// empty text, a text with anything more, or a number out of double's range.
bool ParseFieldNumber(const QString& text, double& value);

// Reads field; on refusal shows a message naming name and restores the text
// last set by ShowFieldNumber (or the text the field had when first read).
bool ReadNumberField(QLineEdit& field, const std::string& name, double minimum, double maximum,
                     double& value);
// Shows value and remembers the text as the field's last good one.
void ShowFieldNumber(QLineEdit& field, double value);

// A spin edit's value for a command: text that does not read, or a value
// outside the editor's range, is refused with a message naming name, and the
// editor shows its confirmed value again; a value taken becomes the confirmed
// one.
bool ReadSpinEdit(SSpinEdit& edit, const std::string& name, double& value);
