#include "framework/device_image.h"

#include "framework/spectrometer_image.h"

#include "core/mail_box.h"

namespace {

constexpr const char* kSource = "SDeviceImage";

constexpr const char* kStateNames[] = {
    "disabled",  "communication error", "device error", "suspended",
    "idle mode", "idle requested",      "tune mode",    "run mode"};
constexpr const char* kWrongState = "wrong mode";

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

void SOutputImage::Serialize(SSerialBlock& block) const {
  const SItemList items{TextItem(kItemName, name_), IntItem(kItemCapacity, capacity_)};
  STCPIPSerialBlock::PackItems(block, items);
}

uint32_t SOutputImage::Deserialize(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  for (const auto& item : items) {
    if (item.Id == kItemName) {
      name_ = item.GetText();
    } else if (item.Id == kItemCapacity) {
      int32_t v;
      if (!item.GetInt(v)) return states_.Fail(kItemCapacity, changeMask_);
      capacity_ = v;
    } else {
      continue;
    }
    states_.Mark(item.Id);
    changeMask_ |= kImageRefresh;
  }
  return changeMask_;
}

// ---------------------------------------------------------------------------
// SDeviceImage

SDeviceImage::SDeviceImage() { SDeviceImage::ResetChanged(); }

SDeviceImage::~SDeviceImage() = default;

void SDeviceImage::SetState(int8_t state) {
  state_.store(state);
  MarkItem(kItemState, kImageRefresh);
}

void SDeviceImage::MarkItem(int id, uint32_t bits) {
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

SPropImage* SDeviceImage::GetPropImage(int32_t index) const {
  return ValidIndex(index, props_.size()) ? props_[static_cast<std::size_t>(index)].get() : nullptr;
}

int32_t SDeviceImage::FindProperty(std::string_view name) const {
  for (std::size_t i = 0; i < props_.size(); ++i)
    if (props_[i]->GetName() == name) return static_cast<int32_t>(i);
  return -1;
}

SPropImage* SDeviceImage::FindPropImage(std::string_view name) const {
  return GetPropImage(FindProperty(name));
}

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
  SItemStates marks{kItemCount};
  {
    std::lock_guard lock(marksMutex_);
    marks = states_;
  }
  auto want = [&](int id) { return marks.Wanted(id, changedOnly); };
  SItemList items;
  if (want(kItemName)) items.push_back(TextItem(kItemName, name_));
  if (want(kItemDescription)) items.push_back(TextItem(kItemDescription, description_));
  if (want(kItemNumber)) items.push_back(IntItem(kItemNumber, deviceNumber_));
  if (want(kItemState)) items.push_back(IntItem(kItemState, state_.load()));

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
    for (const auto& key : keys_) {
      if (key.Mark == 0) continue;
      items.push_back(TextItem(kItemKeyName, key.Name));
      key.Serialize(AddNested(items, kItemKey));
    }
  }

  if (want(kItemDirectKeyword)) items.push_back(TextItem(kItemDirectKeyword, directKeyword_));
  if (want(kItemDirectCaption)) items.push_back(TextItem(kItemDirectCaption, directCaption_));
  if (want(kItemModules)) STCPIPSerialBlock::PackStrings(AddNested(items, kItemModules), modules_);
  STCPIPSerialBlock::PackItems(block, items);
}

uint32_t SDeviceImage::FailItem(int id, uint32_t bits) {
  std::lock_guard lock(marksMutex_);
  changeMask_ |= bits;
  return states_.Fail(id, changeMask_);
}

uint32_t SDeviceImage::Deserialize(const SSerialBlock& block, SSpecImage* owner) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  // Collected apart and added at the end: rebuilding the property list
  // stores a mask of exactly 1, which must not drop what came before it.
  uint32_t bits = 0;
  int32_t p = -1, o = -1, k = -1;
  bool propList = false, outputList = false, keyList = false;
  // A whole list is built aside and replaces the old one only when all its
  // elements were read, so a damaged list leaves the image as it was.
  std::vector<std::unique_ptr<SPropImage>> newProps;
  bool propsPending = false;
  std::vector<SOutputImage> newOutputs;
  bool outputsPending = false;

  auto propCount = [&] { return propsPending ? newProps.size() : props_.size(); };
  auto outputCount = [&] { return outputsPending ? newOutputs.size() : outputs_.size(); };
  auto commitProps = [&] {
    ClearProperties();
    props_ = std::move(newProps);
    propsPending = false;
  };
  auto commitOutputs = [&] {
    outputs_ = std::move(newOutputs);
    outputsPending = false;
  };

  const SItemCounts propCounts(items, kItemPropCount, kItemProp);
  const SItemCounts outputCounts(items, kItemOutputCount, kItemOutput);
  const SItemCounts keyCounts(items, kItemKeyCount, kItemKey);
  // A refused list is skipped whole: its addressing items are ignored and
  // its elements have no valid index.
  auto refuseList = [&](const char* what, int32_t count) {
    SMailBox::Printf(ServerLog, kSource, mlWarning,
                     "Device %s: a list of %i %s from a peer is ignored.", GetName().c_str(),
                     count, what);
  };
  for (std::size_t at = 0; at < items.size(); ++at) {
    const SSerialBlock& item = items[at];
    const int id = item.Id;
    int32_t n = 0;
    const bool numberItem = id == kItemNumber || id == kItemState || id == kItemPropCount ||
                            id == kItemPropPosition || id == kItemOutputCount ||
                            id == kItemOutputPosition || id == kItemKeyCount ||
                            id == kItemKeyPosition || id == kItemInfoRequest;
    if (numberItem && !item.GetInt(n)) return FailItem(id, bits);

    switch (id) {
      case kItemName:
        name_ = item.GetText();
        bits |= kImageRefresh | kImageNames;
        MarkItem(id, 0);
        break;
      case kItemDescription:
        description_ = item.GetText();
        bits |= kImageRefresh;
        MarkItem(id, 0);
        break;
      case kItemVersion:
        version_ = item.GetText();
        bits |= kImageRefresh;
        MarkItem(id, 0);
        break;
      case kItemNumber:
        deviceNumber_ = n;
        bits |= kImageRefresh;
        MarkItem(id, 0);
        break;
      case kItemState: {
        const auto state = static_cast<int8_t>(n & 0xFF);
        if (owner)
          owner->SetDeviceState(this, state);
        else
          SetState(state);
        break;
      }
      case kItemPropCount:
        if (!propCounts.Fits(at, n)) return FailItem(id, bits);
        if (!AcceptsWholeLists()) {
          refuseList("properties", n);
          propList = true;
          p = -1;
          break;
        }
        newProps.clear();
        for (int32_t i = 0; i < n; ++i) newProps.push_back(NewPropImage());
        propsPending = true;
        propList = true;
        p = 0;
        MarkItem(id, 0);
        if (n == 0) commitProps();
        break;
      case kItemPropPosition:
        if (!propList) p = n;
        break;
      case kItemPropName:
        if (!propList) p = FindProperty(item.GetText());
        break;
      case kItemProp: {
        if (!ValidIndex(p, propCount())) break;
        SPropImage& prop = propsPending ? *newProps[static_cast<std::size_t>(p)]
                                        : *props_[static_cast<std::size_t>(p)];
        const uint32_t r = prop.Deserialize(item);
        if (r & kImageFailed) return FailItem(id, bits);
        SetItemState(id, static_cast<int32_t>(r));
        if (r & kImageNames) bits |= kImageNames;
        if (r & (kImageNumbers | kImageRefresh)) bits |= kImageRefresh;
        if (r & kImageFlagWord) bits |= kImageRefresh | kImageFlagWord;
        ++p;
        if (propsPending && static_cast<std::size_t>(p) == newProps.size()) commitProps();
        break;
      }
      case kItemOutputCount:
        if (!outputCounts.Fits(at, n)) return FailItem(id, bits);
        if (!AcceptsWholeLists()) {
          refuseList("outputs", n);
          outputList = true;
          o = -1;
          break;
        }
        newOutputs = outputs_;
        newOutputs.resize(static_cast<std::size_t>(n));
        outputsPending = true;
        outputList = true;
        o = 0;
        MarkItem(id, 0);
        if (n == 0) commitOutputs();
        break;
      case kItemOutputPosition:
        if (!outputList) o = n;
        break;
      case kItemOutput: {
        if (!ValidIndex(o, outputCount())) break;
        SOutputImage& output = outputsPending ? newOutputs[static_cast<std::size_t>(o)]
                                              : outputs_[static_cast<std::size_t>(o)];
        const uint32_t r = output.Deserialize(item);
        if (r & kImageFailed) return FailItem(id, bits);
        SetItemState(id, static_cast<int32_t>(r));
        if (r & kImageRefresh) bits |= kImageRefresh;
        ++o;
        if (outputsPending && static_cast<std::size_t>(o) == newOutputs.size()) commitOutputs();
        break;
      }
      case kItemKeyCount:
        if (!keyCounts.Fits(at, n)) return FailItem(id, bits);
        if (!AcceptsWholeLists()) {
          refuseList("keys", n);
          keyList = true;
          k = -1;
          break;
        }
        keys_.resize(static_cast<std::size_t>(n));
        keyList = true;
        k = 0;
        MarkItem(id, 0);
        bits |= kImageRefresh;
        break;
      case kItemKeyPosition:
        if (!keyList) k = n;
        break;
      case kItemKeyName:
        if (!keyList) {
          k = -1;
          for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (keys_[i].Name == item.GetText()) {
              k = static_cast<int32_t>(i);
              break;
            }
          }
        }
        break;
      case kItemKey: {
        if (!ValidIndex(k, keys_.size())) break;
        SConfigKey& key = keys_[static_cast<std::size_t>(k)];
        SetItemState(id, GetItemState(id) | key.Deserialize(item));
        // Copies: a device's definition may rewrite the key it is given.
        const std::string name = key.Name, value = key.Value, help = key.Help;
        DefineConfigKey(name, value, help);
        if (GetItemState(id) != kItemUnchanged) bits |= kImageRefresh;
        ++k;
        break;
      }
      case kItemInfoRequest:
        if (n == kItemProp) {
          if (ValidIndex(p, props_.size())) infoText_ = GetInfoText(kInfoProperty, p);
        } else if (n == kItemOutput) {
          if (ValidIndex(o, outputs_.size())) infoText_ = GetInfoText(kInfoOutput, o);
        } else if (n == kItemInfoRequest) {
          infoText_ = GetInfoText(kInfoDevice, 0);
        } else {
          infoText_.clear();
        }
        bits |= kImageInfoText;
        break;
      case kItemDirectKeyword: directKeyword_ = item.GetText(); break;
      case kItemDirectCaption: directCaption_ = item.GetText(); break;
      case kItemFormCommands: ApplyFormCommands(item); break;
      case kItemModules:
        if (!ReadTextList(item, modules_)) return FailItem(id, bits);
        MarkItem(id, 0);
        bits |= kImageRefresh;
        break;
      default: break;
    }
  }
  std::lock_guard lock(marksMutex_);
  changeMask_ |= bits;
  return changeMask_;
}
