#pragma once
// A property whose value is not known (NaN in the server: a write-only one
// whose stored value was refused) shows as an empty field with a grey
// "not known" placeholder in every window, never as "nan" or as a number
// nobody measured. Typing a value there works as anywhere else.
#include <QColor>
#include <QString>

#include <cmath>
#include <limits>
#include <string_view>

class QComboBox;

inline constexpr double kNotKnownValue = std::numeric_limits<double>::quiet_NaN();
inline const QString kNotKnownText = QStringLiteral("not known");
// The placeholder's grey, for cells the windows draw themselves.
inline const QColor kNotKnownColour(0x80, 0x80, 0x80);

inline bool IsNotKnown(double value) { return std::isnan(value); }
// A text the server wrote for a value not known: "nan", with a sign or a unit.
bool IsNotKnownText(std::string_view text);

// Selects the option value indexes (outside, one that is no option); a value
// not known selects none and shows the placeholder.
void ShowListChoice(QComboBox& combo, double value, int outside = 0);
