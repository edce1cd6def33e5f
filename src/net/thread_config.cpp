/*
 * Applies a peer's block of tagged items to a client's configuration, and packs and unpacks the
 * form records nested in it. SThreadConfig::Deserialize walks the items in order under mutex_,
 * with one cursor into Transfers and one into Forms: some items place a cursor, and the nested
 * items after them fill the entry under it and step on. The order of items within a block
 * therefore matters. Lists grow only as far as the filling items still to come and fixed maxima
 * allow, so a short block cannot demand a huge list.
 */
#include "net/thread_config.h"

#include <algorithm>

#include "core/data_block.h"
#include "core/tcpip_serial_block.h"
#include "net/server.h"

// ---------------------------------------------------------------------------
// SAssociatedForm

void SAssociatedForm::Serialize(SSerialBlock& block) const {
  // The ids are those Deserialize switches on: a field added here needs its case there, or the
  // reader passes over it.
  SItemList items;
  items.push_back(IntItem(kItemKind, Kind));
  items.push_back(IntItem(kItemHandle, WindowHandle));
  items.push_back(IntItem(kItemDevice, DeviceIndex));
  STCPIPSerialBlock::PackItems(block, items);
}

// Changes only the fields whose items are present. Returns 0, or 2 at the first item without a
// readable integer; fields set before it keep their new values.
int SAssociatedForm::Deserialize(const SSerialBlock& item) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(item, items);
  for (const SSerialBlock& i : items) {
    if (i.Id < 0 || i.Id >= kItemCount) continue;
    int32_t v = 0;
    if (!i.GetInt(v)) {
      ItemStates[static_cast<std::size_t>(i.Id)] = SThreadConfig::kStateShort;
      return 2;
    }
    switch (i.Id) {
      // Only the low eight bits are kept: 257 becomes 1.
      case kItemKind: Kind = static_cast<uint8_t>(v); break;
      case kItemHandle: WindowHandle = v; break;
      case kItemDevice: DeviceIndex = v; break;
      default: break;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// SThreadConfig

namespace {

int CountItems(const SItemList& items, int32_t id) {
  return static_cast<int>(std::count_if(items.begin(), items.end(),
                                        [id](const SSerialBlock& i) { return i.Id == id; }));
}

// The size a list may take for a peer's number n: shrinking is free, growing
// is bounded by the entries the block can still fill and by the maximum.
std::size_t CappedSize(int64_t n, std::size_t current, int fillers, std::size_t maximum) {
  // Zero or a negative number empties the list. To grow: with 2 entries, 3 fillers and a maximum
  // above 5, n = 1000 gives a room of 5, so the list gets 5 entries.
  if (n <= 0) return 0;
  const auto wanted = static_cast<uint64_t>(n);
  if (wanted <= current) return static_cast<std::size_t>(wanted);
  const uint64_t room = std::min<uint64_t>(current + static_cast<uint64_t>(fillers), maximum);
  // The outer max keeps a request to grow from cutting a list that is already longer than the
  // maximum.
  return static_cast<std::size_t>(std::max<uint64_t>(current, std::min(wanted, room)));
}

// Whether an entry at index may exist: inside the list, or within reach of
// the filling items still to come and below the maximum.
bool MayGrowTo(int64_t index, std::size_t current, int fillers, std::size_t maximum) {
  // A negative index passes this test, so callers must drop it first.
  if (index < static_cast<int64_t>(current)) return true;
  return index < static_cast<int64_t>(
                     std::min<uint64_t>(current + static_cast<uint64_t>(fillers), maximum));
}

}  // namespace

int SThreadConfig::Deserialize(const SDataBlock& block, SServer* server, int32_t peerId) {
  SItemList items;
  if (block.Payload() != nullptr && block.PayloadLength() > 0)
    STCPIPSerialBlock::UnpackItems(std::string_view(block.Payload(), block.PayloadLength()), items);
  int result = 0;
  // Below zero no entry is chosen, and nested items are dropped until another item places the
  // cursor.
  int64_t transfer = -1;
  int64_t form = -1;
  // Set by a resize: the list is then filled by position, and items that would move the cursor
  // elsewhere or remove transfers are ignored for the rest of the block.
  bool transfersGiven = false;
  bool formsGiven = false;
  // The filling items still to come (this one included), counted once per
  // block: a count per resizing item made a long block quadratic.
  int transfersLeft = CountItems(items, kItemTransfer);
  int formsLeft = CountItems(items, kItemForm);

  // Held to the end, through the calls into server as well, so whatever those lock is taken after
  // mutex_.
  std::lock_guard lock(mutex_);
  for (std::size_t n = 0; n < items.size(); ++n) {
    const SSerialBlock& item = items[n];
    // Counted down before the item is applied, whatever becomes of it.
    const int transfersAfter = item.Id == kItemTransfer ? --transfersLeft : transfersLeft;
    const int formsAfter = item.Id == kItemForm ? --formsLeft : formsLeft;
    if (item.Id < 0 || item.Id >= kItemCount) continue;
    const auto state = static_cast<std::size_t>(item.Id);
    // These are not read as integers: two are handed whole to a nested Deserialize, and an append
    // needs no value.
    const bool isNested =
        item.Id == kItemTransfer || item.Id == kItemForm || item.Id == kItemAppendForm;
    int32_t v = 0;
    if (!isNested && !item.GetInt(v)) {
      ItemStates[state] = kStateShort;
      // Nothing is rolled back: items before the short one stay applied with their result bits,
      // and those after it are not looked at.
      return result | kResultShort;
    }
    const auto u = static_cast<uint32_t>(v);
    switch (item.Id) {
      case kItemMask:
        Mask = v;
        // The atomic copy can be read without mutex_; relaxed order promises nothing about the
        // other fields.
        maskSeen_.store(v, std::memory_order_relaxed);
        break;
      case kItemClientId: ClientId = v; break;
      case kItemResizeTransfers:
        Transfers.resize(CappedSize(v, Transfers.size(), transfersAfter, kMaxTransfers));
        transfer = 0;
        transfersGiven = true;
        break;
      case kItemTransferIndex:
        if (!transfersGiven) transfer = v;
        break;
      case kItemFindTransfer:
        if (!transfersGiven) transfer = IndexOfTransfer(v);
        break;
      case kItemSelectTransfer: {
        if (transfersGiven) break;
        transfer = IndexOfTransfer(v);
        if (transfer < 0) {
          // With the list full the cursor stays at -1, so the transfer items that follow cannot
          // overwrite another entry.
          if (Transfers.size() >= kMaxTransfers) break;
          Transfers.emplace_back();
          transfer = static_cast<int64_t>(Transfers.size()) - 1;
        }
        result |= kResultTransfer;
        break;
      }
      case kItemRemoveTransfer:
        if (transfersGiven) break;
        if (const int i = IndexOfTransfer(v); i >= 0) {
          // The kind must be read before the erase, which destroys the entry.
          result |= Transfers[static_cast<std::size_t>(i)].kind == kKindChannel ? kResultChannel
                                                                                : kResultTransfer;
          Transfers.erase(Transfers.begin() + i);
        }
        transfer = -1;
        break;
      case kItemKeepTransfers: {
        if (transfersGiven) break;
        // Both bounds are exclusive, the upper half signed and the lower unsigned: 0xFFFF000A
        // gives high = -1 and low = 10, which keeps keys 0 to 9.
        const int32_t low = static_cast<int32_t>(u & 0xFFFFu);
        const int32_t high = static_cast<int16_t>(static_cast<uint16_t>(u >> 16));
        std::erase_if(Transfers,
                      [&](const SDataTransfer& t) { return !(high < t.key && t.key < low); });
        transfer = -1;
        break;
      }
      case kItemTransfer: {
        if (transfer < 0) break;
        const std::size_t size = Transfers.size();
        if (transfer >= static_cast<int64_t>(size)) {
          // The current item counts as a filler too, hence the + 1: with 2 entries and 2 more
          // transfers to come, the reach is 5, so index 4 is allowed and 5 is dropped.
          if (transfersGiven || !MayGrowTo(transfer, size, transfersAfter + 1, kMaxTransfers))
            break;
          Transfers.resize(static_cast<std::size_t>(transfer) + 1);
        }
        SDataTransfer& t = Transfers[static_cast<std::size_t>(transfer)];
        // The kind is looked at after the item is applied, so a changed key is reported under the
        // entry's new kind.
        if (t.Deserialize(item) & SDataTransferRequest::kChangeKey)
          result |= t.kind == kKindChannel ? kResultChannel : kResultTransfer;
        ++transfer;
        break;
      }
      case kItemResizeForms:
        Forms.resize(CappedSize(v, Forms.size(), formsAfter, kMaxForms));
        form = 0;
        formsGiven = true;
        break;
      case kItemFormIndex:
        if (!formsGiven) form = v;
        break;
      case kItemFindForm:
        if (!formsGiven) form = IndexOfForm(v);
        break;
      case kItemRemoveForm:
        if (const int i = IndexOfForm(v); i >= 0) {
          // Released before the erase, while the entry still holds its device index.
          if (server != nullptr)
            server->ReleaseFormDevice(Forms[static_cast<std::size_t>(i)].DeviceIndex);
          Forms.erase(Forms.begin() + i);
        }
        break;
      case kItemAppendForm:
        if (formsGiven || Forms.size() >= kMaxForms) break;
        Forms.emplace_back();
        form = static_cast<int64_t>(Forms.size()) - 1;
        break;
      case kItemForm: {
        if (form < 0) break;
        const std::size_t size = Forms.size();
        if (form >= static_cast<int64_t>(size)) {
          if (formsGiven || !MayGrowTo(form, size, formsAfter + 1, kMaxForms)) break;
          Forms.resize(static_cast<std::size_t>(form) + 1);
        }
        SAssociatedForm& f = Forms[static_cast<std::size_t>(form)];
        f.Deserialize(item);
        // Must follow the nested Deserialize, which may have just set the device and the handle.
        if (server != nullptr) server->BindFormDevice(f.DeviceIndex, peerId, f.WindowHandle);
        ++form;
        break;
      }
      case kItemScopeMode: ScopeMode = u; break;
      case kItemVBMode: VBMode = u; break;
      case kItemSBMode: SBMode = u; break;
      case kItemArrayMode: ArrayMode = u; break;
      case kItemScopePoints: ScopePoints = u; break;
      case kItemVBPoints: VBPoints = u; break;
      case kItemSBPoints: SBPoints = u; break;
      case kItemArrayPoints: ArrayPoints = u; break;
      default: break;
    }
    if (item.Id >= kItemScopeMode) ItemStates[state] = kStateApplied;
  }
  return result;
}

// Takes no lock, and the pointer goes into the list: a later Deserialize that resizes or erases
// can leave it dangling.
SDataTransfer* SThreadConfig::FindTransfer(int32_t key) {
  const int i = IndexOfTransfer(key);
  return i < 0 ? nullptr : &Transfers[static_cast<std::size_t>(i)];
}

// With duplicate keys the first entry wins. It does not lock, as Deserialize calls it with mutex_
// held.
int SThreadConfig::IndexOfTransfer(int32_t key) const {
  for (std::size_t i = 0; i < Transfers.size(); ++i)
    if (Transfers[i].key == key) return static_cast<int>(i);
  return -1;
}

SAssociatedForm* SThreadConfig::FindForm(int32_t handle) {
  const int i = IndexOfForm(handle);
  return i < 0 ? nullptr : &Forms[static_cast<std::size_t>(i)];
}

int SThreadConfig::IndexOfForm(int32_t handle) const {
  for (std::size_t i = 0; i < Forms.size(); ++i)
    if (Forms[i].WindowHandle == handle) return static_cast<int>(i);
  return -1;
}

// Locks, since Deserialize may be writing ClientId on another thread.
int32_t SThreadConfig::GetClientId() const {
  std::lock_guard lock(mutex_);
  return ClientId;
}
