#pragma once
// What a variable needs of the property it is bound to in order to show its
// values. The property images of the device framework provide it; the value
// model stays free of the framework.
#include <string>

class SValueFormatter {
public:
  // The value as the parameter tree shows it: the option text of a list
  // property, else the number with prefix and unit.
  virtual std::string FormatVariableValue(double value) const = 0;

protected:
  ~SValueFormatter() = default;
};
