/*
 * Shows a list value in a combo box and recognises the text of a value not known.
 */
#include "controls/not_known.h"

#include <QComboBox>

void ShowListChoice(QComboBox& combo, double value, int outside) {
  if (IsNotKnown(value)) {
    combo.setPlaceholderText(kNotKnownText);
    combo.setCurrentIndex(-1);
    return;
  }
  combo.setPlaceholderText({});
  // Truncation goes towards zero, so -0.5 still picks option 0.
  const double v = std::trunc(value);
  combo.setCurrentIndex(v >= 0 && v < combo.count() ? static_cast<int>(v) : outside);
}

bool IsNotKnownText(std::string_view text) {
  if (text.starts_with('-') || text.starts_with('+')) text.remove_prefix(1);
  return text.starts_with("nan") && (text.size() == 3 || text[3] == ' ');
}
