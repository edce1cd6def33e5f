/*
 * Keeps a list of device images and a few property images of its own, and exchanges them with a
 * peer as nested items. Serialize writes either everything or what is marked as changed, and
 * ResetChanged clears the marks afterwards. Deserialize walks the received items in order: an
 * addressing item selects a device, the device item after it fills that device, and the flags
 * gathered on the way end up in changeMask_. A received device list is built aside and swapped in
 * at its last device. Methods take SImageLock and call each other while holding it, so the mutex
 * has to allow nested locking by one thread.
 */
#include "framework/spectrometer_image.h"

#include "core/mail_box.h"

namespace {

constexpr const char* kSpectrometerImageSource = "SSpecImage";

// Property index of the own image carried in items 3, 4, 5 and 6.
constexpr int32_t kOwnImageIndex[] = {-5, -2, -3, -4};

// IndexOf's -1 for "not found" is refused here, so its result can be passed on without a test of
// its own.
bool ValidImageIndex(int32_t index, std::size_t size) {
  return index >= 0 && static_cast<std::size_t>(index) < size;
}

}  // namespace

// Marks the image busy for as long as the lock lives and remembers what the flag was, because
// locks nest.
SSpecImage::SImageLock::SImageLock(const SSpecImage& image)
    : image_(image), lock_(image.mutex_), wasBusy_(image.busy_.exchange(true)) {}

// Puts back the earlier state instead of false: an inner lock leaves the image busy until the
// outermost one ends. This runs before lock_ is released, so the flag changes with the mutex still
// held.
SSpecImage::SImageLock::~SImageLock() { image_.busy_.store(wasBusy_); }

SSpecImage::SSpecImage() {
  SSpecImage::ResetChanged();
  NoteListChanged();
}

SSpecImage::~SSpecImage() { ClearDevices(); }

void SSpecImage::ListDeviceTypes(std::string_view) {}

// Name and type go unused here. Callers test the result for null and add no device then.
std::unique_ptr<SDeviceImage> SSpecImage::NewDeviceImage(std::string_view, std::string_view) {
  return std::make_unique<SDeviceImage>();
}

void SSpecImage::RemoveDevice(int32_t position) {
  // Declared before the lock so that it is destroyed after it: the device's destructor runs once
  // this lock is released. Within ClearDevices the outer lock is still held at that point.
  std::unique_ptr<SDeviceImage> removed;
  SImageLock lock(*this);
  if (!ValidImageIndex(position, devices_.size())) return;
  removed = std::move(devices_[static_cast<std::size_t>(position)]);
  devices_.erase(devices_.begin() + position);
  NoteListChanged();
}

// The counter is shared by all images, so no two list states, even of different images, get the
// same number; the first is 1. Each change of devices_ has to be followed by this call, or a
// reader comparing versions misses it.
void SSpecImage::NoteListChanged() {
  static std::atomic<uint64_t> versions{0};
  listVersion_.store(versions.fetch_add(1, std::memory_order_relaxed) + 1,
                     std::memory_order_release);
}

void SSpecImage::SetDeviceState(SDeviceImage* device, int8_t state) {
  if (device) device->SetState(state);
}

void SSpecImage::ClearDevices() {
  SImageLock lock(*this);
  while (!devices_.empty()) RemoveDevice(0);
}

// The list takes ownership, and the returned pointer stays good until the device is removed or the
// list replaced. The device must not be null, since the loops over the list use each entry
// unchecked. No change is marked here.
SDeviceImage* SSpecImage::AppendDevice(std::unique_ptr<SDeviceImage> device) {
  SImageLock lock(*this);
  devices_.push_back(std::move(device));
  NoteListChanged();
  return devices_.back().get();
}

int32_t SSpecImage::GetDeviceCount() const {
  SImageLock lock(*this);
  return static_cast<int32_t>(devices_.size());
}

SDeviceImage* SSpecImage::GetDevice(int32_t index) const {
  SImageLock lock(*this);
  return ValidImageIndex(index, devices_.size()) ? devices_[static_cast<std::size_t>(index)].get()
                                                 : nullptr;
}

// Takes no lock itself; the callers here hold one, so the index still fits the list when they use
// it. Of two devices with the same name the first is found.
int32_t SSpecImage::IndexOf(std::string_view name) const {
  for (std::size_t i = 0; i < devices_.size(); ++i)
    if (devices_[i]->GetName() == name) return static_cast<int32_t>(i);
  return -1;
}

SDeviceImage* SSpecImage::FindDevice(std::string_view name) const {
  SImageLock lock(*this);
  return GetDevice(IndexOf(name));
}

std::string SSpecImage::GetDeviceName(int32_t index) const {
  const SDeviceImage* device = GetDevice(index);
  return device ? device->GetName() : std::string();
}

// Appends to names without clearing it, unlike GetDirectControls.
void SSpecImage::GetDeviceNames(std::vector<std::string>& names) const {
  SImageLock lock(*this);
  for (const auto& device : devices_) names.push_back(device->GetName());
}

const std::string* SSpecImage::GetListText(int32_t index) const {
  return ValidImageIndex(index, deviceTypes_.size())
             ? &deviceTypes_[static_cast<std::size_t>(index)]
             : nullptr;
}

// With kOwnImages as the device, propIndex is looked up in kOwnImageIndex: -2 stands second there
// and gives images_[1]. The table needs an entry for each element of images_.
SPropImage* SSpecImage::GetPropImage(int32_t deviceIndex, int32_t propIndex) {
  if (deviceIndex == kOwnImages) {
    for (std::size_t i = 0; i < images_.size(); ++i)
      if (kOwnImageIndex[i] == propIndex) return &images_[i];
    return nullptr;
  }
  const SDeviceImage* device = GetDevice(deviceIndex);
  return device ? device->GetPropImage(propIndex) : nullptr;
}

SPropImage* SSpecImage::FindPropImage(std::string_view deviceName, std::string_view propName) {
  const SDeviceImage* device = FindDevice(deviceName);
  return device ? device->FindPropImage(propName) : nullptr;
}

void SSpecImage::GetDirectControls(std::vector<SDirectControl>& controls) const {
  SImageLock lock(*this);
  controls.clear();
  for (const auto& device : devices_)
    if (!device->GetDirectKeyword().empty())
      controls.push_back(
          {device->GetDeviceNumber(), device->GetDirectKeyword(), device->GetDirectCaption()});
}

void SSpecImage::ResetChanged() {
  SImageLock lock(*this);
  changeMask_ = 0;
  states_.Reset();
  // The own images too: a changed-only pass carries them while they are changed.
  for (auto& image : images_) image.ResetChanged();
  for (auto& device : devices_) device->ResetChanged();
}

// One lock spans both steps. A change made under the lock by another thread cannot fall between
// them and lose its mark without having been sent.
void SSpecImage::SerializeAndReset(SSerialBlock& block, bool changedOnly) {
  SImageLock lock(*this);
  Serialize(block, changedOnly);
  ResetChanged();
}

// Only the image's own mask decides. On false nothing is written and the marks of devices and
// properties stay for a later pass.
bool SSpecImage::SerializeChangesIfMarked(SSerialBlock& block) {
  SImageLock lock(*this);
  if (changeMask_ == 0) return false;
  Serialize(block, true);
  ResetChanged();
  return true;
}

void SSpecImage::Serialize(SSerialBlock& block, bool changedOnly) {
  SImageLock lock(*this);
  auto want = [&](int id) { return states_.Wanted(id, changedOnly); };
  SItemList items;
  items.reserve(devices_.size() + 8);
  WriteItemFields(ItemFields(), *this, states_, changedOnly, items);
  for (std::size_t i = 0; i < images_.size(); ++i) {
    const int id = kItemImageFirst + static_cast<int>(i);
    if (!want(id) && images_[i].GetChangeMask() == 0) continue;
    SItemList imageItems;
    images_[i].PackItems(imageItems, changedOnly);
    STCPIPSerialBlock::PackItems(items.emplace_back(id), imageItems);
  }
  // When the count is wanted, each device follows it in full, even in a changed-only pass, because
  // the reader fills newly made devices from them. Otherwise only changed devices go out, each
  // behind an item that addresses it.
  if (want(kItemDeviceCount)) {
    items.push_back(IntItem(kItemDeviceCount, static_cast<int32_t>(devices_.size())));
    for (const auto& device : devices_) device->Serialize(items.emplace_back(kItemDevice), false);
  } else {
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      SDeviceImage& device = *devices_[i];
      // A property changed since the devices were counted goes out now: the
      // reset after this pass clears its mark.
      if (device.GetChangeMask() == 0 && !device.HasChangedProperty()) continue;
      // A renamed device is found by position, the others by name.
      if (device.GetItemState(SDeviceImage::kItemName) != kItemUnchanged)
        items.push_back(IntItem(kItemDevicePosition, static_cast<int32_t>(i)));
      else
        items.push_back(TextItem(kItemDeviceName, device.GetName()));
      device.Serialize(items.emplace_back(kItemDevice), true);
    }
  }
  STCPIPSerialBlock::PackItems(block, items);
}

// Items before the failed one have already taken effect, so their flags enter the mask before the
// failure is recorded.
uint32_t SSpecImage::FailItem(int id, uint32_t bits) {
  changeMask_ |= bits;
  return states_.Fail(id, changeMask_);
}

// One table serves both WriteItemFields and ReadItemField, so a field added here is written and
// read alike.
std::span<const SItemField<SSpecImage>> SSpecImage::ItemFields() {
  static const SItemField<SSpecImage> kFields[] = {
      TextField<SSpecImage>(kItemTitle, &SSpecImage::title_, kImageRefresh),
      TextField<SSpecImage>(kItemFileName, &SSpecImage::fileName_),
      TextsField<SSpecImage>(kItemDeviceTypes, &SSpecImage::deviceTypes_),
  };
  return kFields;
}

// A whole device list is built aside and replaces the old one only when
// every device in it was read.
struct SSpecImage::SReadState {
  explicit SReadState(const SItemList& list) : deviceCounts(list, kItemDeviceCount, kItemDevice) {}

  std::size_t at = 0;  // position of the item being read
  uint32_t bits = 0;
  // Index of the device the next device item fills; -1 selects none and such an item is skipped.
  int32_t d = -1;
  // Set by a count item and kept to the end of the pass: later addressing items, additions and
  // removals are then ignored.
  bool deviceList = false;
  std::vector<std::unique_ptr<SDeviceImage>> newDevices;
  // True from the count until the last new device is read. A list still pending when the pass ends
  // is dropped with this state, and the old devices stay.
  bool devicesPending = false;
  const SItemCounts deviceCounts;
};

uint32_t SSpecImage::Deserialize(const SSerialBlock& block) {
  SImageLock lock(*this);
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  SReadState s(items);
  for (; s.at < items.size(); ++s.at) {
    const SSerialBlock& item = items[s.at];
    const int id = item.Id;
    const SFieldRead read = ReadItemField(ItemFields(), *this, item, states_, s.bits);
    if (read == SFieldRead::kFailed) return changeMask_ |= s.bits;
    if (read == SFieldRead::kRead) continue;
    int32_t n = 0;
    if ((id == kItemDeviceCount || id == kItemDevicePosition || id == kItemDeviceNumber) &&
        !item.GetInt(n))
      return FailItem(id, s.bits);
    switch (id) {
      case kItemDeviceCount:
      case kItemDevicePosition:
      case kItemDeviceName:
      case kItemDeviceNumber:
      case kItemDevice:
        if (!ReadDeviceItem(s, item, n)) return FailItem(id, s.bits);
        break;
      case kItemAddDevice:
      case kItemRemoveDevice: ReadDeviceEdit(s, item); break;
      default:
        if (id >= kItemImageFirst && id <= kItemImageLast) ReadOwnImage(s, item);
        break;
    }
  }
  // The answer is the whole mask, including flags from before this call that have not been reset.
  changeMask_ |= s.bits;
  return changeMask_;
}

bool SSpecImage::ReadDeviceItem(SReadState& s, const SSerialBlock& item, int32_t n) {
  switch (item.Id) {
    case kItemDeviceCount:
      // The count comes from the peer, so it is checked against the received items before that
      // many devices are made.
      if (!s.deviceCounts.Fits(s.at, n)) return false;
      s.deviceList = true;
      if (!AcceptsDeviceList()) {
        // The list and its addressing items are dropped whole.
        SMailBox::Printf(ServerLog, kSpectrometerImageSource, mlWarning,
                         "A device list of %i devices is ignored: devices are added and "
                         "removed one by one.",
                         n);
        // With deviceList set nothing moves d any more, so each device item that follows is
        // skipped.
        s.d = -1;
        return true;
      }
      s.newDevices.clear();
      for (int32_t i = 0; i < n; ++i) {
        std::unique_ptr<SDeviceImage> device = NewDeviceImage({}, {});
        if (!device) return false;
        s.newDevices.push_back(std::move(device));
      }
      s.devicesPending = true;
      s.d = 0;
      states_.Mark(item.Id);
      s.bits |= kImageFlagWord | kImageNames;  // here: devices or properties were added or removed
      // An empty list has no device item that could trigger the swap below, so the old devices go
      // here.
      if (n == 0) {
        ClearDevices();
        s.devicesPending = false;
      }
      return true;
    case kItemDevicePosition:
      if (!s.deviceList) s.d = n;
      return true;
    case kItemDeviceName:
      if (!s.deviceList) s.d = IndexOf(item.GetText());
      return true;
    case kItemDeviceNumber:
      if (!s.deviceList) {
        s.d = -1;
        for (std::size_t i = 0; i < devices_.size() && s.d < 0; ++i)
          if (devices_[i]->GetDeviceNumber() == n) s.d = static_cast<int32_t>(i);
      }
      return true;
    default: break;
  }
  const std::size_t count = s.devicesPending ? s.newDevices.size() : devices_.size();
  if (!ValidImageIndex(s.d, count)) return true;
  const auto at = static_cast<std::size_t>(s.d);
  SDeviceImage& device = s.devicesPending ? *s.newDevices[at] : *devices_[at];
  const uint32_t r = device.Deserialize(item, this);
  // In a pending list one bad device gives up the whole list and the old one stays. Outside a list
  // the failure is only flagged and the pass goes on.
  if ((r & kImageFailed) && s.devicesPending) return false;
  // The flags are added to the answer so far, so one device's result does not overwrite another's.
  states_.SetAnswer(item.Id, states_.Answer(item.Id) | r);
  // A failed device is reported, not hidden.
  if (r & kImageFailed) s.bits |= kImageFailed;
  if (r & kImageNumbers) s.bits |= kImageRefresh | kImageNumbers;
  if (r & kImageRefresh) s.bits |= kImageRefresh;
  if (r & kImageFlagWord) s.bits |= kImageFlagWord;
  if (r & kImageNames) s.bits |= kImageNames;
  // This device's own answer, so an earlier device's info request does
  // not copy another device's text.
  if (r & kImageInfoText) {
    infoText_ = device.GetInfo();
    s.bits |= kImageInfoText;
  }
  // Moves on to the next device, so the items of a list need no addresses. With a count of 2, d
  // goes 0, 1, 2; at 2 the new list replaces the old, and a further device item is out of range.
  ++s.d;
  if (s.devicesPending && static_cast<std::size_t>(s.d) == s.newDevices.size()) {
    ClearDevices();
    devices_ = std::move(s.newDevices);
    NoteListChanged();
    s.devicesPending = false;
  }
  return true;
}

void SSpecImage::ReadDeviceEdit(SReadState& s, const SSerialBlock& item) {
  // A list in the same pass already states which devices exist.
  if (s.deviceList) return;
  const std::string& text = item.GetText();
  if (item.Id == kItemAddDevice) {
    // Split at the first separator; without one the whole text is the name and the type is empty.
    const std::size_t sep = text.find(kTypeSeparator);
    const std::string name = sep == std::string::npos ? text : text.substr(0, sep);
    const std::string type =
        sep == std::string::npos ? std::string() : text.substr(sep + kTypeSeparator.size());
    if (IndexOf(name) < 0) {
      if (std::unique_ptr<SDeviceImage> device = NewDeviceImage(name, type)) {
        device->SetDeviceNumber(static_cast<int32_t>(devices_.size()));
        devices_.push_back(std::move(device));
        NoteListChanged();
      }
    }
  } else {
    const int32_t index = IndexOf(text);
    if (index >= 0) RemoveDevice(index);
    // Removal shifts the positions behind it, so an earlier address could now mean another device.
    // The next device item needs a new one.
    s.d = -1;
  }
  // Raised even if the name already existed or was not found. Marking the count makes the next
  // changed-only pass send the full list, which shows the peer what really exists.
  s.bits |= kImageRefresh | kImageNames;
  states_.Mark(kItemDeviceCount);
}

void SSpecImage::ReadOwnImage(SReadState& s, const SSerialBlock& item) {
  // Deserialize has checked that the id lies within the image items, so the index fits. A failure
  // is recorded but does not end the pass.
  SPropImage& image = images_[static_cast<std::size_t>(item.Id - kItemImageFirst)];
  if (image.Deserialize(item) & kImageFailed)
    states_.Fail(item.Id, s.bits);
  else
    states_.Mark(item.Id);
}
