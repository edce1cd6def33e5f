#include "core/integration_windows.h"

#include <ostream>
#include <vector>

#include "core/ini_file.h"
#include "core/serial_block.h"
#include "core/tdms.h"

namespace {

const char* const kKeys[SIntegrationWindows::kItemCount] = {
    "dfScopeIntWindowPos",  "dfScopeIntWindowWidth", "dfScopeBaselinePos1", "dfScopeBaselineWidth1",
    "dfScopeBaselinePos2",  "dfScopeBaselineWidth2", "dfScopeBaselineOpt",
};

constexpr std::array<int32_t, SIntegrationWindows::kItemCount> kDefaults = {0, 100, -1, 100,
                                                                            -1, 100, -1};

bool ValidItem(int item) { return item >= 0 && item < SIntegrationWindows::kItemCount; }

uint32_t ChangeBitOf(int item) { return item <= 1 ? kChangeStructure : kChangeBinding; }

}  // namespace

SIntegrationWindows::SIntegrationWindows() : values_(kDefaults) { ResetItemStates(); }

const char* SIntegrationWindows::KeyName(int item) { return ValidItem(item) ? kKeys[item] : ""; }

int32_t SIntegrationWindows::GetValue(int item) const { return ValidItem(item) ? values_[item] : 0; }

int32_t SIntegrationWindows::GetItemState(int item) const {
  return itemStates_.Get(item);
}

void SIntegrationWindows::SetValue(int item, int32_t value) {
  if (!ValidItem(item)) return;
  values_[item] = value;
  itemStates_.Mark(item);
  changeFlags_ |= ChangeBitOf(item);
}

void SIntegrationWindows::Serialize(SSerialBlock& block, bool changedOnly) const {
  std::vector<SSerialBlock> items;
  for (int i = 0; i < kItemCount; ++i)
    if (itemStates_.Wanted(i, changedOnly)) items.push_back(IntItem(i, values_[i]));
  STCPIPSerialBlock::PackItems(block, items);
}

uint32_t SIntegrationWindows::Deserialize(const SSerialBlock& block) {
  std::vector<SSerialBlock> items;
  STCPIPSerialBlock::UnpackItems(block, items);
  for (const auto& item : items) {
    const int id = item.Id;
    if (!ValidItem(id)) continue;
    int32_t value = 0;
    if (!item.GetInt(value)) {
      itemStates_.Fail(id, changeFlags_);
      break;
    }
    SetValue(id, value);
  }
  return changeFlags_;
}

void SIntegrationWindows::ResetItemStates() {
  changeFlags_ = 0;
  itemStates_.Reset();
}

void SIntegrationWindows::MarkAllChanged() {
  changeFlags_ = 0;
  itemStates_.MarkAll();
}

std::string SIntegrationWindows::FailedItemsText() const {
  return itemStates_.FailedItemsText();
}

void SIntegrationWindows::ReadIni(const SIniFileEx& ini, const std::string& section) {
  for (int i = 0; i < kItemCount; ++i) values_[i] = ini.ReadInteger(section, kKeys[i], kDefaults[i]);
}

void SIntegrationWindows::WriteText(std::ostream& out) const {
  for (int i = 0; i < kItemCount; ++i) out << kKeys[i] << " = " << std::to_string(values_[i]) << '\n';
}

std::string SIntegrationWindows::TdmsProperties() const {
  std::string out;
  for (int i = 0; i < kItemCount; ++i) out += MakeTdmsInt32Property(kKeys[i], values_[i]);
  return out;
}
