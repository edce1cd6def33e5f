#include "framework/acquisition_engine.h"

#include "core/tcpip_serial_block.h"

// --- SDataChannel -------------------------------------------------------------

void SDataChannel::Serialize(SSerialBlock& block, bool /*update*/) const {
  STCPIPSerialBlock::PackItems(block, {TextItem(kItemName, name_)});
}

uint32_t SDataChannel::Deserialize(const SSerialBlock& item) {
  if (item.Id == kItemName) name_ = item.GetText();
  return changeWord_;
}

int32_t SDataChannel::ApplyBlock(const SSerialBlock& nested) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(nested, items);
  for (const SSerialBlock& item : items) Deserialize(item);
  return changeWord_;
}

// --- SVirtualAcquisitionEngine ------------------------------------------------

void SVirtualAcquisitionEngine::Start() { SetRunning(true); }

void SVirtualAcquisitionEngine::Stop() { SetRunning(false); }

void SVirtualAcquisitionEngine::SetRunning(bool running) {
  const auto lock = LockEngine();
  running_ = running;
}

void SVirtualAcquisitionEngine::AddChannel(const SDataChannel& description) {
  AppendChannel(std::make_unique<SDataChannel>(description));
}

void SVirtualAcquisitionEngine::AddEmptyChannel() {
  AppendChannel(std::make_unique<SDataChannel>());
}

void SVirtualAcquisitionEngine::AppendChannel(std::unique_ptr<SDataChannel> channel) {
  const auto lock = LockEngine();
  channels_.push_back(std::move(channel));
}

SDataChannel* SVirtualAcquisitionEngine::GetChannel(uint32_t index) const {
  const auto lock = LockEngine();
  return ChannelLocked(index);
}

uint32_t SVirtualAcquisitionEngine::GetChannelCount() const {
  const auto lock = LockEngine();
  return static_cast<uint32_t>(channels_.size());
}

void SVirtualAcquisitionEngine::DeleteChannels() {
  const auto lock = LockEngine();
  channels_.clear();
}

void SVirtualAcquisitionEngine::ClearChanges() {
  const auto lock = LockEngine();
  changeWord_ = 0;
  states_.Reset();
  for (const auto& channel : channels_) channel->ClearChanges();
}

void SVirtualAcquisitionEngine::SerializeAndClear(SSerialBlock& block, bool update) {
  const auto lock = LockEngine();
  Serialize(block, update);
  ClearChanges();
}

bool SVirtualAcquisitionEngine::IsRunning() const {
  const auto lock = LockEngine();
  return running_;
}

int32_t SVirtualAcquisitionEngine::GetScopeAverage() const {
  const auto lock = LockEngine();
  return scopeAverage_;
}

uint32_t SVirtualAcquisitionEngine::GetChangeWord() const {
  const auto lock = LockEngine();
  return changeWord_;
}

int32_t SVirtualAcquisitionEngine::GetItemState(int id) const {
  const auto lock = LockEngine();
  return states_.Get(id);
}

void SVirtualAcquisitionEngine::Serialize(SSerialBlock& block, bool update) const {
  const auto lock = LockEngine();
  SItemList items;
  if (states_.Wanted(kItemRunning, update))
    items.push_back(IntItem(kItemRunning, running_ ? 1 : 0));
  if (states_.Wanted(kItemChannelCount, update)) {
    items.push_back(UIntItem(kItemChannelCount, static_cast<uint32_t>(channels_.size())));
    for (const auto& channel : channels_)
      channel->Serialize(items.emplace_back(kItemChannel), update);
  }
  if (states_.Wanted(kItemScopeAverage, update))
    items.push_back(IntItem(kItemScopeAverage, scopeAverage_));
  STCPIPSerialBlock::PackItems(block, items);
}

uint32_t SVirtualAcquisitionEngine::Fail(int id, uint32_t result) {
  changeWord_ |= result;
  states_.Fail(id, changeWord_);
  return result | kChangeFailed;
}

uint32_t SVirtualAcquisitionEngine::Deserialize(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  // A channel count from a peer sizes the list only when that many channel
  // items follow it.
  const SItemCounts counts(items, kItemChannelCount, kItemChannel);
  const auto lock = LockEngine();
  uint32_t result = 0;
  int64_t cursor = -1;
  bool rebuilt = false;
  for (std::size_t at = 0; at < items.size(); ++at) {
    const SSerialBlock& item = items[at];
    switch (item.Id) {
      case kItemRunning: {
        int32_t v = 0;
        if (!item.GetInt(v)) return Fail(item.Id, result);
        running_ = v != 0;
        states_.Mark(item.Id);
        break;
      }
      case kItemChannelCount: {
        uint32_t n = 0;
        if (!item.GetUInt(n) || !counts.Fits(at, n)) return Fail(item.Id, result);
        channels_.clear();
        for (uint32_t i = 0; i < n; ++i) AddEmptyChannel();
        cursor = 0;
        rebuilt = true;
        states_.Mark(item.Id);
        break;
      }
      case kItemChannelIndex: {
        int32_t v = 0;
        if (!item.GetInt(v)) return Fail(item.Id, result);
        if (!rebuilt) cursor = v;
        break;
      }
      case kItemChannelName:
        if (!rebuilt) {
          cursor = -1;
          for (std::size_t i = 0; i < channels_.size(); ++i)
            if (channels_[i]->GetName() == item.GetText()) {
              cursor = static_cast<int64_t>(i);
              break;
            }
        }
        break;
      case kItemChannel:
        if (cursor >= 0 && cursor < static_cast<int64_t>(channels_.size())) {
          channels_[static_cast<std::size_t>(cursor)]->ApplyBlock(item);
          result |= kChannelApplied;
          ++cursor;
        }
        break;
      case kItemScopeAverage: {
        int32_t v = 0;
        if (!item.GetInt(v)) return Fail(item.Id, result);
        scopeAverage_ = v;
        states_.Mark(item.Id);
        break;
      }
      default: break;
    }
  }
  changeWord_ |= result;
  return result;
}
