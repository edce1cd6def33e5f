#pragma once
// What one client wants of the server: the broadcasts it takes (its
// subscription mask), its data subscriptions, its windows bound to devices,
// and how its data updates are thinned and packed. Applied from the items of
// tcpPeerThreadConfig and tcpDataUpdateRequest blocks.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/data_transfer.h"

class SDataBlock;
class SSerialBlock;
class SServer;

// Data-update settings; a new configuration gets these values.
struct SServerThreadOptions {
  uint32_t ScopePoints = 200;
  uint32_t VBPoints = 500;
  uint32_t SBPoints = 500;
  uint32_t ArrayPoints = 1000;
  uint32_t ScopeMode = 3;
  uint32_t VBMode = 3;
  uint32_t SBMode = 3;
  uint32_t ArrayMode = 0;
};

// One client window bound to one device.
struct SAssociatedForm {
  enum : int32_t { kItemKind = 0, kItemHandle = 1, kItemDevice = 2 };
  static constexpr int kItemCount = 3;

  uint8_t Kind = 0;
  int32_t WindowHandle = 0;
  int32_t DeviceIndex = 0;
  std::array<int32_t, kItemCount> ItemStates{};

  void Serialize(SSerialBlock& block) const;
  // 2 (and that item's state 2) at the first too-short item, else 0.
  int Deserialize(const SSerialBlock& item);
};

class SThreadConfig : public SServerThreadOptions {
public:
  // Item ids of a configuration block.
  enum : int32_t {
    kItemMask = 0,
    kItemClientId = 1,
    kItemResizeTransfers = 2,
    kItemTransferIndex = 3,
    kItemFindTransfer = 4,
    kItemSelectTransfer = 5,
    kItemRemoveTransfer = 6,
    kItemKeepTransfers = 7,
    kItemTransfer = 8,
    kItemResizeForms = 9,
    kItemFormIndex = 10,
    kItemFindForm = 11,
    kItemRemoveForm = 12,
    kItemAppendForm = 13,
    kItemForm = 14,
    kItemScopeMode = 15,
    kItemVBMode = 16,
    kItemSBMode = 17,
    kItemArrayMode = 18,
    kItemScopePoints = 19,
    kItemVBPoints = 20,
    kItemSBPoints = 21,
    kItemArrayPoints = 22,
  };
  static constexpr int kItemCount = 23;
  // Item states.
  static constexpr int32_t kStateApplied = 1;
  static constexpr int32_t kStateShort = 2;
  // Result bits of Deserialize.
  static constexpr int kResultShort = 2;
  static constexpr int kResultTransfer = 0x10;
  static constexpr int kResultChannel = 0x20;
  // Subscription kind fed by an acquisition channel of the runner.
  static constexpr uint8_t kKindChannel = 1;
  // A peer's numbers never size a list beyond these.
  static constexpr std::size_t kMaxTransfers = 1024;
  static constexpr std::size_t kMaxForms = 1024;

  SThreadConfig() = default;
  SThreadConfig(const SThreadConfig&) = delete;
  SThreadConfig& operator=(const SThreadConfig&) = delete;

  // Applies one configuration block under the lock; see the result bits.
  // server (may be none) binds and releases devices for items 12 and 14.
  int Deserialize(const SDataBlock& block, SServer* server, int32_t peerId);

  // Held while the configuration is read (data updates are built under it).
  [[nodiscard]] std::unique_lock<std::mutex> Lock() { return std::unique_lock(mutex_); }

  SDataTransfer* FindTransfer(int32_t key);
  int IndexOfTransfer(int32_t key) const;
  SAssociatedForm* FindForm(int32_t handle);
  int IndexOfForm(int32_t handle) const;

  // Plain reads for callers outside the lock (a torn value is impossible:
  // each is written under the lock and read as one word). The mask is read
  // for every block sent to all clients: it takes no lock.
  int32_t GetMask() const { return maskSeen_.load(std::memory_order_relaxed); }
  int32_t GetClientId() const;

  int32_t Mask = 0;
  std::vector<SDataTransfer> Transfers;
  std::vector<SAssociatedForm> Forms;
  int32_t ClientId = -1;
  std::array<int32_t, kItemCount> ItemStates{};

private:
  mutable std::mutex mutex_;  // every field of the configuration
  std::atomic<int32_t> maskSeen_{0};  // Mask as last set
};
