#pragma once
// The acquisition engine as server and clients share it (a running flag, the
// data channels and the scope average count, with their serial items), and
// the receiver of the arrays devices acquire during a run. The server's
// SAcquisitionManager (runner library) adds the data path; a client's scope
// window keeps a plain SVirtualAcquisitionEngine as its mirror.
//
// It lives beside the device base because a device streams into it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/item_states.h"

class SDataIndex;
class SSerialBlock;

// One data channel: what the run loop describes to AddChannel and what the
// engine's item 4 carries (item 0 the name).
class SDataChannel {
public:
  enum : int32_t { kItemName = 0 };

  SDataChannel() = default;
  SDataChannel(std::string name, int32_t channelIndex)
      : name_(std::move(name)), channelIndex_(channelIndex) {}
  SDataChannel(const SDataChannel&) = default;
  SDataChannel& operator=(const SDataChannel&) = delete;
  virtual ~SDataChannel() = default;

  // Always the name, packed into block.
  virtual void Serialize(SSerialBlock& block, bool update) const;
  // One received item; returns the change word.
  virtual uint32_t Deserialize(const SSerialBlock& item);
  // Every item of a nested block through Deserialize; returns the change word.
  int32_t ApplyBlock(const SSerialBlock& nested);

  const std::string& GetName() const { return name_; }
  int32_t GetChannelIndex() const { return channelIndex_; }
  int32_t GetChangeWord() const { return changeWord_; }
  void ClearChanges() { changeWord_ = 0; }

protected:
  std::string name_;
  int32_t channelIndex_ = 0;  // the data channel number that data indices carry
  int32_t changeWord_ = 0;
};

class SVirtualAcquisitionEngine {
public:
  // Serial items.
  enum : int32_t {
    kItemRunning = 0,
    kItemChannelCount = 1,  // followed by one kItemChannel per channel
    kItemChannelIndex = 2,  // received only: the channel the next kItemChannel updates
    kItemChannelName = 3,   // received only: the same by name
    kItemChannel = 4,
    kItemScopeAverage = 5,
  };
  static constexpr int kItemCount = 6;
  // Result bit of Deserialize: a channel took a kItemChannel (beside kChangeFailed).
  static constexpr uint32_t kChannelApplied = 0x1;

  SVirtualAcquisitionEngine() = default;
  virtual ~SVirtualAcquisitionEngine() = default;
  SVirtualAcquisitionEngine(const SVirtualAcquisitionEngine&) = delete;
  SVirtualAcquisitionEngine& operator=(const SVirtualAcquisitionEngine&) = delete;

  virtual void Start();
  virtual void Stop();
  // Called by devices from their own threads with the data index of the
  // property that received the array; the array may be changed in place.
  // The mirror ignores data.
  virtual void AcceptIntData(SDataIndex& /*index*/, int32_t* /*values*/, uint32_t /*n*/) {}
  virtual void AcceptDoubleData(SDataIndex& /*index*/, double* /*values*/, uint32_t /*n*/) {}
  // Appends a channel with the description's name, index and change word.
  virtual void AddChannel(const SDataChannel& description);
  virtual void AddEmptyChannel();
  virtual void EnableChannel(uint32_t /*index*/) {}
  virtual void DisableChannel(uint32_t /*index*/) {}
  virtual void Serialize(SSerialBlock& block, bool update) const;
  // Returns kChannelApplied and kChangeFailed bits; the item states tell
  // which items were read.
  virtual uint32_t Deserialize(const SSerialBlock& block);

  // None past the end. The pointer is the caller's only while nobody rebuilds
  // the list (a mirror's own thread, or a run without client edits).
  SDataChannel* GetChannel(uint32_t index) const;
  uint32_t GetChannelCount() const;
  void DeleteChannels();
  void ClearChanges();
  // Serialize and ClearChanges in one hold of the lock, so that no change
  // made in between is lost.
  void SerializeAndClear(SSerialBlock& block, bool update);

  bool IsRunning() const;
  int32_t GetScopeAverage() const;
  uint32_t GetChangeWord() const;
  int32_t GetItemState(int id) const;

protected:
  // The lock of the channel list, the channels' contents and the engine's
  // own fields; re-entrant, so that Deserialize can add channels through the
  // virtual slots. Device threads accepting data and server threads applying
  // client blocks meet here.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> LockEngine() const {
    return std::unique_lock(lock_);
  }
  void AppendChannel(std::unique_ptr<SDataChannel> channel);
  // Only under LockEngine.
  SDataChannel* ChannelLocked(uint32_t index) const {
    return index < channels_.size() ? channels_[index].get() : nullptr;
  }
  int32_t ScopeAverageLocked() const { return scopeAverage_; }
  void SetRunning(bool running);

private:
  uint32_t Fail(int id, uint32_t result);

  mutable std::recursive_mutex lock_;  // everything below
  std::vector<std::unique_ptr<SDataChannel>> channels_;
  bool running_ = false;
  int32_t scopeAverage_ = 0;  // traces a scope trace sums before it is complete
  uint32_t changeWord_ = 0;
  SItemStates states_{kItemCount};
};
