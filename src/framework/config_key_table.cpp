#include "framework/config_key_table.h"

namespace config_key_table {

bool Matches(std::string_view rowName, bool part, std::string_view name) {
  return part ? name.find(rowName) != std::string_view::npos : name == rowName;
}

const SConfigKeyChoice* Choose(std::span<const SConfigKeyChoice> choices, std::string_view text,
                               std::string_view fallBack) {
  const SConfigKeyChoice* fallBackChoice = nullptr;
  for (const SConfigKeyChoice& choice : choices) {
    if (choice.Text == text) return &choice;
    if (!fallBackChoice && choice.Text == fallBack) fallBackChoice = &choice;
  }
  if (fallBackChoice || !fallBack.empty()) return fallBackChoice;
  return choices.empty() ? nullptr : &choices.front();
}

double ReadNumber(std::string_view text, std::string_view unit, double fallBack, bool absolute,
                  double lowest, double highest) {
  double v =
      static_cast<double>(ParseValueWithUnitOr(text, unit, static_cast<long double>(fallBack)));
  if (absolute) v = std::fabs(v);
  return std::min(std::max(v, lowest), highest);
}

namespace {
// The device's module list is protected: the table acts for the device
// whose key it reads, so it reaches the list as the device would.
struct SModulesOf : SDevice {
  static std::vector<std::string>& Of(SDevice& device) {
    return (device.*(&SModulesOf::InterfaceModules))();
  }
};
}  // namespace

void UseInterfaceModule(SDevice& device, const std::string& type) {
  std::vector<std::string>& modules = SModulesOf::Of(device);
  if (modules.empty())
    modules.push_back(type);
  else
    modules.front() = type;
}

}  // namespace config_key_table
