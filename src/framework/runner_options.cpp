/*
 * Moves the runner's settings to and from a peer by walking one table that ties an item id and a
 * key to a member and its limits. Serialize visits each row's member and packs it as a text,
 * double or integer item. Deserialize finds the row by id, lets ReadItem check the value and fill
 * a copy, and replaces the settings only when the last item has passed.
 */
#include "framework/runner_options.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <type_traits>

#include "core/serial_block.h"
#include "core/tcpip_serial_block.h"

namespace {

using S = SRunnerSettings;

constexpr size_t kMaxExtLength = 16;

// The ranges are what the runner takes; the options window's fields take
// them from here.
constexpr SRunnerSettingRow kRows[] = {
    {0, "DemonPriorityRun", &S::DemonPriorityRun, 0, S::kPriorityHighest},
    {1, "DemonPriorityTune", &S::DemonPriorityTune, 0, S::kPriorityHighest},
    {2, "DevicePriorityRun", &S::DevicePriorityRun, 0, S::kPriorityHighest},
    {3, "DevicePriorityTune", &S::DevicePriorityTune, 0, S::kPriorityHighest},
    {4, "DemonWaitTime", &S::DemonWaitTime, 1, 1e6},
    {5, "ForceSequenceProgramming", &S::ForceSequenceProgramming},
    {6, "ArmDelay", &S::ArmDelay, -1, 10},
    {7, "DeviceThreadType", &S::DeviceThreadType, S::kDeviceThreadInRunner,
     S::kDeviceThreadPerDevice},
    {8, "TuneVBLength", &S::TuneVBLength, 100, 1000},
    {9, "NormalizeData", &S::NormalizeData},
    {10, "DataBuffering", &S::DataBuffering},
    {11, "DataFormat", &S::DataFormat, 0, 1},
    {12, "ASCIIFileExt", &S::ASCIIFileExt},
    {13, "ASCIIPrintHeader", &S::ASCIIPrintHeader},
    {14, "ASCIIPrintX", &S::ASCIIPrintX},
};

// An extension becomes part of file names on the server: letters, digits
// and '_' only.
bool PlainExtension(const std::string& ext) {
  // "dat" passes; ".dat" fails at the dot, and so does an empty text or one of 17 characters.
  if (ext.empty() || ext.size() > kMaxExtLength) return false;
  for (const char c : ext)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

// Both limits count as inside: TuneVBLength takes 100 and 1000 but not 99. A row without limits
// has 0 for both, so minimum >= maximum lets every value through.
bool InRange(const SRunnerSettingRow& row, double value) {
  return row.minimum >= row.maximum || (value >= row.minimum && value <= row.maximum);
}

// One item into its member; false when it is damaged or out of range.
bool ReadItem(const SSerialBlock& item, const SRunnerSettingRow& row, SRunnerSettings& into) {
  return std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(into.*member)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!PlainExtension(item.GetText())) return false;
          into.*member = item.GetText();
        } else if constexpr (std::is_same_v<T, double>) {
          double d = 0;
          // NaN and infinity are refused on their own, since a row without limits would let them
          // through the range test.
          if (!item.GetDouble(d) || !std::isfinite(d) || !InRange(row, d)) return false;
          into.*member = d;
        } else {
          int32_t n = 0;
          // The range is tested on the full int32_t before the cast: 300 for a priority fails
          // against 6, where the cast alone would make it 44 in an int8_t. A flag takes any
          // nonzero number as true.
          if (!item.GetInt(n) || !InRange(row, n)) return false;
          if constexpr (std::is_same_v<T, bool>)
            into.*member = n != 0;
          else
            into.*member = static_cast<T>(n);
        }
        return true;
      },
      row.member);
}

}  // namespace

std::span<const SRunnerSettingRow> RunnerSettingRows() { return kRows; }

const SRunnerSettingRow* FindRunnerSettingRow(std::string_view key) {
  for (const SRunnerSettingRow& row : kRows)
    if (key == row.key) return &row;
  return nullptr;
}

void SRunnerSettings::Serialize(SSerialBlock& item) const {
  SItemList items;
  for (const SRunnerSettingRow& row : kRows)
    std::visit(
        [&](auto member) {
          const auto& value = this->*member;
          using T = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string>)
            items.push_back(TextItem(row.id, value));
          else if constexpr (std::is_same_v<T, double>)
            items.push_back(DoubleItem(row.id, value));
          else
            items.push_back(IntItem(row.id, value));
        },
        row.member);
  STCPIPSerialBlock::PackItems(item, items);
}

bool SRunnerSettings::Deserialize(const SSerialBlock& item) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(item, items);
  // The items go into a copy, so a bad one in the middle leaves the settings untouched. A setting
  // without an item keeps its current value; an id sent twice ends with the later one.
  SRunnerSettings next = *this;
  for (const SSerialBlock& i : items) {
    const auto row = std::find_if(std::begin(kRows), std::end(kRows),
                                  [&i](const SRunnerSettingRow& r) { return r.id == i.Id; });
    if (row != std::end(kRows)) {
      if (!ReadItem(i, *row, next)) return false;
      continue;
    }
    // A newer peer's item: taken for a whole number, as this runner always has.
    int32_t n = 0;
    // The number is not used, but an unknown item that does not read as a whole number fails the
    // whole read.
    if (!i.GetInt(n)) return false;
  }
  *this = next;
  return true;
}
