/*
 * Packs a device image into a serial block of numbered items and applies such a block to an image.
 * Serialize writes each list either whole, as a count followed by its elements, or as single
 * changed elements, each preceded by its position or name. Deserialize walks the items in order
 * and keeps a current index per list, so an addressing item must come before the element it
 * selects. Changes are recorded in item marks and a mask, both under marksMutex_, until
 * ResetChanged clears the mask and resets the marks.
 */
#include "framework/device_image.h"

#include "framework/spectrometer_image.h"

#include "core/mail_box.h"

namespace {

constexpr const char* kSource = "SDeviceImage";

// Indexed by the device state, so the order must follow the kState values: 0 is "disabled", 7 is
// "run mode".
constexpr const char* kStateNames[] = {
    "disabled",  "communication error", "device error", "suspended",
    "idle mode", "idle requested",      "tune mode",    "run mode"};
constexpr const char* kWrongState = "wrong mode";

// Rejects -1, which the find functions and the read positions use for "none", so their results can
// be passed on without a separate test.
bool ValidIndex(int32_t index, std::size_t size) {
  return index >= 0 && static_cast<std::size_t>(index) < size;
}

// A nested item list as the payload of one item.
SSerialBlock& AddNested(SItemList& items, int32_t id) { return items.emplace_back(id); }

}  // namespace

// ---------------------------------------------------------------------------
// SOutputImage

SOutputImage::SOutputImage(std::string name, int32_t capacity)
    : name_(std::move(name)), capacity_(capacity) {}

std::span<const SItemField<SOutputImage>> SOutputImage::ItemFields() {
  static const SItemField<SOutputImage> kFields[] = {
      TextField<SOutputImage>(kItemName, &SOutputImage::name_, kImageRefresh),
      IntField<SOutputImage>(kItemCapacity, &SOutputImage::capacity_, kImageRefresh),
  };
  return kFields;
}

void SOutputImage::Serialize(SSerialBlock& block) const {
  SItemList items;
  // The false asks for all fields, not just changed ones: an output is sent whole even when it
  // goes out as a single changed element.
  WriteItemFields(ItemFields(), *this, states_, false, items);
  STCPIPSerialBlock::PackItems(block, items);
}

uint32_t SOutputImage::Deserialize(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  // Stops at the first failed item; fields read before it keep their new values. The mask is not
  // cleared first, so the result also holds bits left from earlier blocks until ClearChanged.
  for (const auto& item : items)
    if (ReadItemField(ItemFields(), *this, item, states_, changeMask_) == SFieldRead::kFailed)
      break;
  return changeMask_;
}

// ---------------------------------------------------------------------------
// SDeviceImage

SDeviceImage::SDeviceImage() { SDeviceImage::ResetChanged(); }

SDeviceImage::~SDeviceImage() = default;

void SDeviceImage::SetState(int8_t state) {
  // The state is stored before it is marked, so a Serialize that sees the mark reads this state or
  // a newer one. The other order could send the old state under the new mark.
  state_.store(state);
  MarkItem(kItemState, kImageRefresh);
}

void SDeviceImage::MarkItem(int id, uint32_t bits) {
  // marksMutex_ is not recursive, so this method, SetItemState and FailItem must not be called
  // while it is held.
  std::lock_guard lock(marksMutex_);
  states_.Mark(id);
  changeMask_ |= bits;
}

void SDeviceImage::SetItemState(int id, int32_t state) {
  std::lock_guard lock(marksMutex_);
  states_.Set(id, state);
}

uint32_t SDeviceImage::GetChangeMask() const {
  std::lock_guard lock(marksMutex_);
  return changeMask_;
}

void SDeviceImage::SetChangeMask(uint32_t mask) {
  std::lock_guard lock(marksMutex_);
  changeMask_ = mask;
}

int32_t SDeviceImage::GetItemState(int id) const {
  std::lock_guard lock(marksMutex_);
  return states_.Get(id);
}

std::unique_ptr<SPropImage> SDeviceImage::NewPropImage() { return std::make_unique<SPropImage>(); }

void SDeviceImage::ClearProperties() {
  props_.clear();
  std::lock_guard lock(marksMutex_);
  states_.Mark(kItemPropCount);
  // Assigned, not added: bits set earlier are lost here. The marks of other items stay.
  changeMask_ = kImageChangedHere;
}

SConfigKey* SDeviceImage::DefineConfigKey(std::string_view, std::string_view, std::string_view) {
  return nullptr;
}

std::string SDeviceImage::GetInfoText(int32_t, int32_t) { return {}; }

void SDeviceImage::ApplyFormCommands(const SSerialBlock&) {}

const char* SDeviceImage::GetStateName() const { return StateName(state_.load()); }

const char* SDeviceImage::StateName(int8_t state) {
  return ValidIndex(state, std::size(kStateNames)) ? kStateNames[state] : kWrongState;
}

int32_t SDeviceImage::FindProperty(std::string_view name) const {
  for (std::size_t i = 0; i < props_.size(); ++i)
    if (props_[i]->GetName() == name) return static_cast<int32_t>(i);
  return -1;
}

// An unknown name gives -1, which GetPropImage turns into a null pointer.
SPropImage* SDeviceImage::FindPropImage(std::string_view name) const {
  return GetPropImage(FindProperty(name));
}

// Stops at the first changed property, since one is enough to mark the device. The lock covers
// just the device's own mask, not the walk over the properties.
bool SDeviceImage::HasChangedProperty() {
  for (const auto& prop : props_) {
    if (prop->GetChangeMask() != 0) {
      std::lock_guard lock(marksMutex_);
      changeMask_ |= kImageChangedHere;
      return true;
    }
  }
  return false;
}

const SOutputImage* SDeviceImage::GetOutput(int32_t index) const {
  return ValidIndex(index, outputs_.size()) ? &outputs_[static_cast<std::size_t>(index)] : nullptr;
}

int32_t SDeviceImage::FindOutput(std::string_view name) const {
  for (std::size_t i = 0; i < outputs_.size(); ++i)
    if (outputs_[i].GetName() == name) return static_cast<int32_t>(i);
  return -1;
}

SConfigKey* SDeviceImage::GetConfigKey(int32_t index) {
  // The pointer refers into the deque. It survives keys added at the end, but not a received key
  // count that cuts this key off.
  return ValidIndex(index, keys_.size()) ? &keys_[static_cast<std::size_t>(index)] : nullptr;
}

SConfigKey* SDeviceImage::FindConfigKey(std::string_view name) {
  for (auto& key : keys_)
    if (key.Name == name) return &key;
  return nullptr;
}

const char* SDeviceImage::GetInterfaceModule(int32_t index) const {
  return ValidIndex(index, modules_.size()) ? modules_[static_cast<std::size_t>(index)].c_str()
                                            : nullptr;
}

void SDeviceImage::SetDirectControl(std::string keyword, std::string caption) {
  directKeyword_ = std::move(keyword);
  directCaption_ = std::move(caption);
}

// Clears the device's own marks under the lock, then releases it before visiting the elements,
// whose marks it does not guard.
void SDeviceImage::ResetChanged() {
  {
    std::lock_guard lock(marksMutex_);
    changeMask_ = 0;
    states_.Reset();
  }
  for (auto& prop : props_) prop->ResetChanged();
  for (auto& output : outputs_) output.ClearChanged();
  for (auto& key : keys_) key.ClearChanged();
}

void SDeviceImage::Serialize(SSerialBlock& block, bool changedOnly) {
  // The marks are copied so that the whole block is built from one view of them and the lock is
  // not held while packing. An item marked after the copy does not alter this block.
  SItemStates marks{kItemCount};
  {
    std::lock_guard lock(marksMutex_);
    marks = states_;
  }
  auto want = [&](int id) { return marks.Wanted(id, changedOnly); };
  SItemList items;
  WriteItemFields(ItemFields().first(kHeadFields), *this, marks, changedOnly, items);
  if (want(kItemState)) items.push_back(IntItem(kItemState, state_.load()));

  // A whole list needs no positions, because the reader counts up from 0. Otherwise each changed
  // output gets its own position: if just output 2 of 4 changed, the items are position 2 and that
  // output.
  if (want(kItemOutputCount)) {
    items.push_back(IntItem(kItemOutputCount, GetOutputCount()));
    for (const auto& output : outputs_) output.Serialize(AddNested(items, kItemOutput));
  } else {
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
      if (outputs_[i].GetChangeMask() == 0) continue;
      items.push_back(IntItem(kItemOutputPosition, static_cast<int32_t>(i)));
      outputs_[i].Serialize(AddNested(items, kItemOutput));
    }
  }

  if (want(kItemPropCount)) {
    items.push_back(IntItem(kItemPropCount, GetPropCount()));
    // In a whole list each property is written in full, as the receiver builds it from an empty
    // image; a single property further down is written with its changes only.
    for (const auto& prop : props_) prop->Serialize(AddNested(items, kItemProp), false);
  } else {
    for (std::size_t i = 0; i < props_.size(); ++i) {
      if (props_[i]->GetChangeMask() == 0) continue;
      items.push_back(IntItem(kItemPropPosition, static_cast<int32_t>(i)));
      props_[i]->Serialize(AddNested(items, kItemProp), true);
    }
  }

  if (want(kItemKeyCount)) {
    items.push_back(IntItem(kItemKeyCount, GetConfigKeyCount()));
    for (const auto& key : keys_) key.Serialize(AddNested(items, kItemKey));
  } else {
    // Changed keys are addressed by name where outputs and properties use a position.
    for (const auto& key : keys_) {
      if (key.Mark == 0) continue;
      items.push_back(TextItem(kItemKeyName, key.Name));
      key.Serialize(AddNested(items, kItemKey));
    }
  }

  WriteItemFields(ItemFields().subspan(kHeadFields), *this, marks, changedOnly, items);
  STCPIPSerialBlock::PackItems(block, items);
}

// The bits gathered so far go into the mask before the failure is recorded, so the caller still
// learns what changed ahead of the failed item.
uint32_t SDeviceImage::FailItem(int id, uint32_t bits) {
  std::lock_guard lock(marksMutex_);
  changeMask_ |= bits;
  return states_.Fail(id, changeMask_);
}

std::span<const SItemField<SDeviceImage>> SDeviceImage::ItemFields() {
  using D = SDeviceImage;
  // The order matters: Serialize splits this table at kHeadFields, writing the first four before
  // the state and lists and the rest after them. A field added among the first four needs that
  // constant changed too.
  static const SItemField<D> kFields[] = {
      TextField<D>(kItemName, &D::name_, kImageRefresh | kImageNames),
      TextField<D>(kItemDescription, &D::description_, kImageRefresh),
      ReceivedOnly(TextField<D>(kItemVersion, &D::version_, kImageRefresh)),
      IntField<D>(kItemNumber, &D::deviceNumber_, kImageRefresh),
      // kHeadFields ends here.
      TextField<D>(kItemDirectKeyword, &D::directKeyword_),
      TextField<D>(kItemDirectCaption, &D::directCaption_),
      TextsField<D>(kItemModules, &D::modules_, kImageRefresh),
  };
  return kFields;
}

// A whole list is built aside and replaces the old one only when all its
// elements were read, so a damaged list leaves the image as it was. A list
// refused whole is skipped: its addressing items are ignored and its
// elements have no valid index.
struct SDeviceImage::SReadState {
  explicit SReadState(const SItemList& list)
      : items(list),
        propCounts(list, kItemPropCount, kItemProp),
        outputCounts(list, kItemOutputCount, kItemOutput),
        keyCounts(list, kItemKeyCount, kItemKey) {}

  const SItemList& items;
  std::size_t at = 0;  // position of the item being read
  // Collected apart and added at the end: rebuilding the property list
  // stores a mask of exactly 1, which must not drop what came before it.
  uint32_t bits = 0;
  // Current index in the properties, outputs and keys; -1 selects nothing, and elements are then
  // skipped. Each goes up by one after an element is read, so consecutive elements need one
  // position item.
  int32_t p = -1, o = -1, k = -1;
  // Set once a count item was seen; from then on position and name items of that list are ignored
  // for the rest of the block.
  bool propList = false, outputList = false, keyList = false;
  std::vector<std::unique_ptr<SPropImage>> newProps;
  bool propsPending = false;
  std::vector<SOutputImage> newOutputs;
  bool outputsPending = false;
  const SItemCounts propCounts;
  const SItemCounts outputCounts;
  const SItemCounts keyCounts;
};

// Flat fields are tried first, then the item goes to the reader of its list. The first failure
// ends the block: what was applied before stays, and a list still pending is dropped together with
// s.
uint32_t SDeviceImage::Deserialize(const SSerialBlock& block, SSpecImage* owner) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  SReadState s(items);
  for (; s.at < items.size(); ++s.at) {
    const SSerialBlock& item = items[s.at];
    const int id = item.Id;
    SFieldRead read;
    {
      // ReadItemField changes states_, so it runs under the lock. The scope ends before the switch
      // because the list readers and FailItem take the same lock themselves.
      std::lock_guard lock(marksMutex_);
      read = ReadItemField(ItemFields(), *this, item, states_, s.bits);
      if (read == SFieldRead::kFailed) return changeMask_ |= s.bits;
    }
    if (read == SFieldRead::kRead) continue;
    const bool numberItem = id == kItemState || id == kItemPropCount || id == kItemPropPosition ||
                            id == kItemOutputCount || id == kItemOutputPosition ||
                            id == kItemKeyCount || id == kItemKeyPosition || id == kItemInfoRequest;
    int32_t n = 0;
    // Just the items listed above carry a plain number; for names and nested elements n stays 0
    // and is not used.
    if (numberItem && !item.GetInt(n)) return FailItem(id, s.bits);
    bool ok = true;
    switch (id) {
      case kItemState: ApplyReceivedState(n, owner); break;
      case kItemPropCount:
      case kItemPropPosition:
      case kItemPropName:
      case kItemProp: ok = ReadPropItem(s, item, n); break;
      case kItemOutputCount:
      case kItemOutputPosition:
      case kItemOutput: ok = ReadOutputItem(s, item, n); break;
      case kItemKeyCount:
      case kItemKeyPosition:
      case kItemKeyName:
      case kItemKey: ok = ReadKeyItem(s, item, n); break;
      case kItemInfoRequest: ReadInfoRequest(s, n); break;
      case kItemFormCommands: ApplyFormCommands(item); break;
      // Ids without a case are passed over without failing the block.
      default: break;
    }
    if (!ok) return FailItem(id, s.bits);
  }
  std::lock_guard lock(marksMutex_);
  changeMask_ |= s.bits;
  return changeMask_;
}

void SDeviceImage::ApplyReceivedState(int32_t n, SSpecImage* owner) {
  // Only the low byte counts, read as signed: 260 becomes 4, the idle state, and 255 becomes -1,
  // which StateName reports as "wrong mode".
  const auto state = static_cast<int8_t>(n & 0xFF);
  if (owner)
    owner->SetDeviceState(this, state);
  else
    SetState(state);
}

namespace {

void RefuseList(const SDeviceImage& device, const char* what, int32_t count) {
  SMailBox::Printf(ServerLog, kSource, mlWarning,
                   "Device %s: a list of %i %s from a peer is ignored.", device.GetName().c_str(),
                   count, what);
}

}  // namespace

bool SDeviceImage::ReadPropItem(SReadState& s, const SSerialBlock& item, int32_t n) {
  // ClearProperties is virtual, so a derived image can react before the old properties go. Once
  // the pending flag is off, later items of the block address the new list.
  auto commit = [&] {
    ClearProperties();
    props_ = std::move(s.newProps);
    s.propsPending = false;
  };
  switch (item.Id) {
    case kItemPropCount:
      // The count has to pass before it is used to create any images.
      if (!s.propCounts.Fits(s.at, n)) return false;
      s.propList = true;
      if (!AcceptsWholeLists()) {
        RefuseList(*this, "properties", n);
        s.p = -1;
        return true;
      }
      s.newProps.clear();
      for (int32_t i = 0; i < n; ++i) s.newProps.push_back(NewPropImage());
      s.propsPending = true;
      s.p = 0;
      MarkItem(item.Id, 0);
      // An empty list has no last element to trigger the commit below, so it is committed here.
      if (n == 0) commit();
      return true;
    case kItemPropPosition:
      if (!s.propList) s.p = n;
      return true;
    case kItemPropName:
      if (!s.propList) s.p = FindProperty(item.GetText());
      return true;
    default: break;
  }
  // While a list is pending, the index refers to the new list and not to the one still in use.
  const std::size_t count = s.propsPending ? s.newProps.size() : props_.size();
  if (!ValidIndex(s.p, count)) return true;
  const auto at = static_cast<std::size_t>(s.p);
  SPropImage& prop = s.propsPending ? *s.newProps[at] : *props_[at];
  const uint32_t r = prop.Deserialize(item);
  if (r & kImageFailed) return false;
  SetItemState(item.Id, static_cast<int32_t>(r));
  // Translates the property's mask into the device's: new names stay names, numbers or a refresh
  // become a refresh, and a flag word gives both a refresh and its own bit.
  if (r & kImageNames) s.bits |= kImageNames;
  if (r & (kImageNumbers | kImageRefresh)) s.bits |= kImageRefresh;
  if (r & kImageFlagWord) s.bits |= kImageRefresh | kImageFlagWord;
  ++s.p;
  // With a count of 3 the index runs 0, 1, 2 and reaches 3 after the last element, which commits.
  // A fourth element then has index 3 in a list of 3 and is skipped.
  if (s.propsPending && static_cast<std::size_t>(s.p) == s.newProps.size()) commit();
  return true;
}

bool SDeviceImage::ReadOutputItem(SReadState& s, const SSerialBlock& item, int32_t n) {
  auto commit = [&] {
    outputs_ = std::move(s.newOutputs);
    s.outputsPending = false;
  };
  switch (item.Id) {
    case kItemOutputCount:
      if (!s.outputCounts.Fits(s.at, n)) return false;
      s.outputList = true;
      if (!AcceptsWholeLists()) {
        RefuseList(*this, "outputs", n);
        s.o = -1;
        return true;
      }
      // Starts from a copy, unlike the property list, so an output keeps its old values where the
      // block sends none. Going from 3 outputs to 5 copies three and adds two default ones.
      s.newOutputs = outputs_;
      s.newOutputs.resize(static_cast<std::size_t>(n));
      s.outputsPending = true;
      s.o = 0;
      MarkItem(item.Id, 0);
      if (n == 0) commit();
      return true;
    case kItemOutputPosition:
      if (!s.outputList) s.o = n;
      return true;
    default: break;
  }
  const std::size_t count = s.outputsPending ? s.newOutputs.size() : outputs_.size();
  if (!ValidIndex(s.o, count)) return true;
  const auto at = static_cast<std::size_t>(s.o);
  SOutputImage& output = s.outputsPending ? s.newOutputs[at] : outputs_[at];
  const uint32_t r = output.Deserialize(item);
  if (r & kImageFailed) return false;
  SetItemState(item.Id, static_cast<int32_t>(r));
  if (r & kImageRefresh) s.bits |= kImageRefresh;
  ++s.o;
  if (s.outputsPending && static_cast<std::size_t>(s.o) == s.newOutputs.size()) commit();
  return true;
}

bool SDeviceImage::ReadKeyItem(SReadState& s, const SSerialBlock& item, int32_t n) {
  switch (item.Id) {
    case kItemKeyCount:
      if (!s.keyCounts.Fits(s.at, n)) return false;
      s.keyList = true;
      if (!AcceptsWholeLists()) {
        RefuseList(*this, "keys", n);
        s.k = -1;
        return true;
      }
      // Keys are resized and read in place, without a pending list, so there is no commit and a
      // later failure leaves the keys already read changed. Shrinking removes keys from the end.
      keys_.resize(static_cast<std::size_t>(n));
      s.k = 0;
      MarkItem(item.Id, 0);
      s.bits |= kImageRefresh;
      return true;
    case kItemKeyPosition:
      if (!s.keyList) s.k = n;
      return true;
    case kItemKeyName:
      if (!s.keyList) {
        // Reset first, so that an unknown name selects nothing and the key item after it is
        // skipped instead of landing on the previous key.
        s.k = -1;
        for (std::size_t i = 0; i < keys_.size() && s.k < 0; ++i)
          if (keys_[i].Name == item.GetText()) s.k = static_cast<int32_t>(i);
      }
      return true;
    default: break;
  }
  if (!ValidIndex(s.k, keys_.size())) return true;
  SConfigKey& key = keys_[static_cast<std::size_t>(s.k)];
  // Results are combined with the state already held, so an unchanged key does not hide an earlier
  // changed one.
  SetItemState(item.Id, GetItemState(item.Id) | key.Deserialize(item));
  // Copies: a device's definition may rewrite the key it is given.
  const std::string name = key.Name, value = key.Value, help = key.Help;
  // Called for each key read, whether or not it changed. The reference key is not used after this
  // call, as an override may alter the key list.
  DefineConfigKey(name, value, help);
  if (GetItemState(item.Id) != kItemUnchanged) s.bits |= kImageRefresh;
  ++s.k;
  return true;
}

// n is the id of the item kind asked about, and the index is the one currently selected. Position
// 2 followed by a request for kItemProp describes property 2; had a property element been read in
// between, the index would already be 3. An invalid index keeps the previous text, an unknown kind
// clears it, and the info bit is set in each case.
void SDeviceImage::ReadInfoRequest(SReadState& s, int32_t n) {
  s.bits |= kImageInfoText;
  if (n == kItemProp) {
    if (ValidIndex(s.p, props_.size())) infoText_ = GetInfoText(kInfoProperty, s.p);
  } else if (n == kItemOutput) {
    if (ValidIndex(s.o, outputs_.size())) infoText_ = GetInfoText(kInfoOutput, s.o);
  } else if (n == kItemInfoRequest) {
    infoText_ = GetInfoText(kInfoDevice, 0);
  } else {
    infoText_.clear();
  }
}
