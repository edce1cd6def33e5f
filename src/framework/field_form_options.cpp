/*
 * Keeps a set of values together with one change mark per item, and carries the marked ones
 * between two records as serial items. On the sending side the setters store and mark, without
 * comparing old and new, and SerializeAndClear packs what is marked. On the receiving side
 * ApplySerialItem takes the items one at a time, and the marks and the summary word tell what
 * arrived or failed until they are cleared. Public methods take the mutex themselves; MarkHeld and
 * SerializeHeld expect it to be held already.
 */
#include "framework/field_form_options.h"

#include <algorithm>

#include "core/serial_block.h"
#include "core/tcpip_serial_block.h"

namespace {

// The order in which a record's items are packed.
constexpr std::array<int32_t, SFieldFormOptions::kItemCount> kPackOrder = {
    SFieldFormOptions::kItemCaption,
    SFieldFormOptions::kItemPolarity,
    SFieldFormOptions::kItemControlsEnabled,
    SFieldFormOptions::kItemState,
    SFieldFormOptions::kItemStatus,
    SFieldFormOptions::kItemCapabilities,
    SFieldFormOptions::kItemDisplayUnit,
    SFieldFormOptions::kItemPresentField,
    SFieldFormOptions::kItemUpperLimit,
    SFieldFormOptions::kItemLowerLimit,
    SFieldFormOptions::kItemDigits,
    SFieldFormOptions::kItemRateUnit,
    SFieldFormOptions::kItemRate,
    SFieldFormOptions::kItemRates,
};

// A packed list has at least its block id and its length.
constexpr std::size_t kListHeaderSize = 8;

// A bit word with the bits of clear cleared, then those of set set.
uint8_t WithBits(uint8_t word, uint8_t set, uint8_t clear) {
  // Clearing comes first, so a bit in both masks ends up set. With word 17 (monitoring and moving
  // down), set 32 and clear 16, the result is 1 | 32 = 33: monitoring and moving up.
  return static_cast<uint8_t>((word & ~clear) | set);
}

}  // namespace

SFieldFormValues SFieldFormOptions::Values() const {
  const Guard lock(mutex_);
  // The copy is complete before the guard lets go, so its fields belong to one moment.
  return values_;
}

void SFieldFormOptions::SetPolarity(int32_t polarity) {
  const Guard lock(mutex_);
  values_.Polarity = polarity;
  MarkHeld(kItemPolarity);
  // Both items are marked in one hold, so a send cannot carry the zero polarity without the
  // disabled controls. A later non-zero polarity does not enable them again; that takes
  // SetControlsEnabled.
  if (polarity == 0) {
    values_.ControlsEnabled = 0;
    MarkHeld(kItemControlsEnabled);
  }
}

void SFieldFormOptions::SetControlsEnabled(bool enabled) {
  const Guard lock(mutex_);
  values_.ControlsEnabled = enabled ? 1 : 0;
  MarkHeld(kItemControlsEnabled);
}

void SFieldFormOptions::SetState(uint8_t state) {
  const Guard lock(mutex_);
  values_.State = state;
  MarkHeld(kItemState);
}

void SFieldFormOptions::SetStatus(uint8_t status) {
  const Guard lock(mutex_);
  values_.Status = status;
  MarkHeld(kItemStatus);
}

void SFieldFormOptions::ChangeStatus(uint8_t set, uint8_t clear) {
  const Guard lock(mutex_);
  // Reading and writing back under one lock keeps a bit changed by another thread; Values followed
  // by SetStatus could overwrite it.
  values_.Status = WithBits(values_.Status, set, clear);
  MarkHeld(kItemStatus);
}

void SFieldFormOptions::SetCapabilities(uint8_t capabilities) {
  const Guard lock(mutex_);
  values_.Capabilities = capabilities;
  MarkHeld(kItemCapabilities);
}

void SFieldFormOptions::ChangeCapabilities(uint8_t set, uint8_t clear) {
  const Guard lock(mutex_);
  values_.Capabilities = WithBits(values_.Capabilities, set, clear);
  MarkHeld(kItemCapabilities);
}

void SFieldFormOptions::SetPresentField(double value) {
  const Guard lock(mutex_);
  values_.PresentField = value;
  MarkHeld(kItemPresentField);
}

void SFieldFormOptions::SetLimits(double lower, double upper) {
  // One hold for both limits, so a send never pairs a new lower limit with an old upper one. Their
  // order is not checked.
  const Guard lock(mutex_);
  values_.LowerLimit = lower;
  values_.UpperLimit = upper;
  MarkHeld(kItemLowerLimit);
  MarkHeld(kItemUpperLimit);
}

void SFieldFormOptions::SetDisplayUnit(uint8_t unit) {
  const Guard lock(mutex_);
  values_.DisplayUnit = unit;
  MarkHeld(kItemDisplayUnit);
}

void SFieldFormOptions::SetRateUnit(uint8_t unit) {
  const Guard lock(mutex_);
  values_.RateUnit = unit;
  MarkHeld(kItemRateUnit);
}

void SFieldFormOptions::SetRates(std::vector<double> rates) {
  const Guard lock(mutex_);
  values_.Rates = std::move(rates);
  MarkHeld(kItemRates);
}

bool SFieldFormOptions::SetRatesIfEmpty(std::vector<double> rates) {
  const Guard lock(mutex_);
  // The test and the store share one hold, so of two threads filling an empty list with rates only
  // the first succeeds.
  if (!values_.Rates.empty()) return false;
  values_.Rates = std::move(rates);
  MarkHeld(kItemRates);
  return true;
}

void SFieldFormOptions::SetRate(double rate, bool mark) {
  const Guard lock(mutex_);
  values_.Rate = rate;
  // Without mark an earlier mark is left standing, so a rate change still waiting to be sent goes
  // out with the new value.
  if (mark) MarkHeld(kItemRate);
}

void SFieldFormOptions::SetCaption(std::string caption) {
  const Guard lock(mutex_);
  values_.Caption = std::move(caption);
  MarkHeld(kItemCaption);
}

void SFieldFormOptions::SetDigits(const std::array<int32_t, 3>& digits) {
  const Guard lock(mutex_);
  values_.Digits = digits;
  MarkHeld(kItemDigits);
}

// The caller holds mutex_, which is not recursive, so this must not lock it again. Items marked
// kMarkFailed are skipped like unchanged ones.
void SFieldFormOptions::SerializeHeld(SSerialBlock& block) const {
  SItemList items;
  // An id missing from kPackOrder would never be sent. If kItemCount grew without a new entry
  // there, the array's last element would be 0, which is kItemCaption, and the caption would be
  // packed twice.
  for (const int32_t id : kPackOrder) {
    if (marks_[static_cast<std::size_t>(id)] != kMarkChanged) continue;
    switch (id) {
      case kItemCaption: items.push_back(TextItem(id, values_.Caption)); break;
      case kItemPolarity: items.push_back(IntItem(id, values_.Polarity)); break;
      case kItemControlsEnabled: items.push_back(IntItem(id, values_.ControlsEnabled)); break;
      case kItemState: items.push_back(IntItem(id, values_.State)); break;
      case kItemStatus: items.push_back(IntItem(id, values_.Status)); break;
      case kItemCapabilities: items.push_back(IntItem(id, values_.Capabilities)); break;
      case kItemDisplayUnit: items.push_back(IntItem(id, values_.DisplayUnit)); break;
      case kItemRateUnit: items.push_back(IntItem(id, values_.RateUnit)); break;
      case kItemPresentField: items.push_back(DoubleItem(id, values_.PresentField)); break;
      case kItemUpperLimit: items.push_back(DoubleItem(id, values_.UpperLimit)); break;
      case kItemLowerLimit: items.push_back(DoubleItem(id, values_.LowerLimit)); break;
      case kItemRate: items.push_back(DoubleItem(id, values_.Rate)); break;
      case kItemDigits: {
        // The item is filled in place through the reference, which holds only until the list grows
        // again; the break comes before that.
        SSerialBlock& item = items.emplace_back(id);
        STCPIPSerialBlock::PackInts(
            item, std::vector<int32_t>(values_.Digits.begin(), values_.Digits.end()));
        break;
      }
      case kItemRates: {
        SSerialBlock& item = items.emplace_back(id);
        STCPIPSerialBlock::PackDoubles(item, values_.Rates);
        break;
      }
      default: break;
    }
  }
  STCPIPSerialBlock::PackItems(block, items);
}

void SFieldFormOptions::Serialize(SSerialBlock& block) const {
  const Guard lock(mutex_);
  SerializeHeld(block);
}

void SFieldFormOptions::SerializeAndClear(SSerialBlock& block) {
  const Guard lock(mutex_);
  SerializeHeld(block);
  // Reached only after packing has succeeded: if it throws, the marks survive and the items can go
  // out with the next send.
  marks_.fill(kMarkUnchanged);
  summary_ = 0;
}

uint32_t SFieldFormOptions::ApplySerialItem(const SSerialBlock& item) {
  const Guard lock(mutex_);
  const int32_t id = item.Id;
  // Also protects the index into marks_ at the end.
  if (id < 0 || id >= kItemCount) return summary_;
  bool ok = true;
  int32_t i = 0;
  double d = 0.0;
  switch (id) {
    case kItemCaption: values_.Caption = item.GetText(); break;
    case kItemState:
    case kItemStatus:
    case kItemCapabilities:
    case kItemDisplayUnit:
    case kItemControlsEnabled:
    case kItemRateUnit:
      ok = item.GetInt(i);
      if (!ok) break;
      // Only the low eight bits are kept: 258 is stored as 2.
      if (id == kItemState) values_.State = static_cast<uint8_t>(i);
      if (id == kItemStatus) values_.Status = static_cast<uint8_t>(i);
      if (id == kItemCapabilities) values_.Capabilities = static_cast<uint8_t>(i);
      if (id == kItemDisplayUnit) values_.DisplayUnit = static_cast<uint8_t>(i);
      if (id == kItemControlsEnabled) values_.ControlsEnabled = static_cast<uint8_t>(i);
      if (id == kItemRateUnit) values_.RateUnit = static_cast<uint8_t>(i);
      break;
    case kItemPolarity:
      ok = item.GetInt(i);
      // Unlike SetPolarity, a zero here leaves ControlsEnabled alone; the sender marks that as an
      // item of its own.
      if (ok) values_.Polarity = i;
      break;
    case kItemPresentField:
    case kItemUpperLimit:
    case kItemLowerLimit:
    case kItemRate:
      ok = item.GetDouble(d);
      if (!ok) break;
      if (id == kItemPresentField) values_.PresentField = d;
      if (id == kItemUpperLimit) values_.UpperLimit = d;
      if (id == kItemLowerLimit) values_.LowerLimit = d;
      if (id == kItemRate) values_.Rate = d;
      break;
    case kItemDigits: {
      std::vector<int32_t> digits;
      ok =
          item.Bytes.size() >= kListHeaderSize && STCPIPSerialBlock::UnpackInts(item, digits, true);
      if (!ok) break;
      // A list of two replaces the first two digits and keeps the third; entries beyond the third
      // are ignored.
      const std::size_t n = std::min(digits.size(), values_.Digits.size());
      std::copy_n(digits.begin(), n, values_.Digits.begin());
      break;
    }
    case kItemRates: {
      // Unpacked into a local list first, so a failure leaves the stored rates as they were.
      std::vector<double> rates;
      ok = item.Bytes.size() >= kListHeaderSize &&
           STCPIPSerialBlock::UnpackDoubles(item, rates, true);
      if (ok) values_.Rates = std::move(rates);
      break;
    }
    default: break;
  }
  if (ok) {
    // A received item is marked like one that was set, so GetMark shows which arrived, and a
    // Serialize before ClearChangeFlags would pack it again.
    MarkHeld(id);
    summary_ |= kSummaryApplied;
  } else {
    marks_[static_cast<std::size_t>(id)] = kMarkFailed;
    summary_ |= kSummaryFailed;
  }
  // The bits add up until cleared: one good and one bad item give 0x10002, so the result speaks
  // for all items since the last clearing, not just this one.
  return summary_;
}

void SFieldFormOptions::ClearChangeFlags() {
  const Guard lock(mutex_);
  marks_.fill(kMarkUnchanged);
  summary_ = 0;
}

void SFieldFormOptions::MarkAllChanged() {
  const Guard lock(mutex_);
  // The next SerializeAndClear then packs the whole record. The summary word is replaced, not
  // added to, so earlier applied and failed bits are gone.
  marks_.fill(kMarkChanged);
  summary_ = 1;
}

int32_t SFieldFormOptions::GetMark(int32_t id) const {
  const Guard lock(mutex_);
  // An id outside the record reads as unchanged instead of indexing past marks_.
  return id >= 0 && id < kItemCount ? marks_[static_cast<std::size_t>(id)] : kMarkUnchanged;
}

uint32_t SFieldFormOptions::GetSummary() const {
  const Guard lock(mutex_);
  return summary_;
}
