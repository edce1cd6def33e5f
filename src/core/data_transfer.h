#pragma once
// One client's subscription to trace data: the request part the client
// sends (SDataTransferRequest) and the values the server extracts for it
// (SDataTransfer).
#include <cstddef>
#include <cstdint>
#include <vector>

class SSerialBlock;

struct SDataTransferRequest {
  // Serial item ids.
  enum : int32_t {
    kItemKey = 0,
    kItemClientWord = 1,
    kItemKind = 2,
    kItemDataIndex = 3,
    kItemDimension = 4,
    kItemPosition = 5,
  };
  // Kinds that select a buffer of a data set; any other kind reads the scan buffer.
  static constexpr uint8_t kKindTrace = 2;
  static constexpr uint8_t kKindSum = 16;
  // Change-word bit: the key or the client word arrived.
  static constexpr int32_t kChangeKey = 0x10;

  uint8_t kind = 0;
  int32_t dataIndex = 0;  // the data set, or the acquisition channel
  uint32_t traceDimension = 0;
  int32_t position[4] = {0, 0, 0, 0};
  int32_t key = 0;         // the client's id of this subscription
  uint8_t fresh = 0;       // 1 after the subscription was applied or copied
  int32_t clientWord = 0;  // echoed, not interpreted
  int32_t changeWord = 0;
  int32_t reserved[6] = {0, 0, 0, 0, 0, 0};
};

// The record that leads every data update on the link: the request part of
// the subscription as 68 little-endian bytes (kind at 0, data index at 4,
// trace dimension at 8, positions at 12, key at 28, fresh at 32, client word
// at 36, change word at 40, reserved words at 44; unused bytes zero).
inline constexpr std::size_t kTransferRecordSize = 68;
void WriteTransferRecord(const SDataTransferRequest& request, char out[kTransferRecordSize]);
// False (request untouched) when fewer than kTransferRecordSize bytes are given.
bool ReadTransferRecord(const char* bytes, std::size_t size, SDataTransferRequest& request);
// Whether a data update (its payload) makes an older one unneeded: both carry
// the whole trace of the same subscription (kind, data set, dimension,
// positions, key, client word), and the older is not the first after the
// subscription was applied. A runner-filled trace is one of many, never
// made unneeded.
bool UpdateSupersedes(const char* newer, std::size_t newerSize, const char* older,
                      std::size_t olderSize);

class SDataTransfer : public SDataTransferRequest {
public:
  SDataTransfer() { Reset(); }
  virtual ~SDataTransfer() = default;
  SDataTransfer(const SDataTransfer&) = default;
  SDataTransfer& operator=(const SDataTransfer&) = default;

  // Copies the request (not the values, the change word or the reserved
  // words) and marks the subscription fresh.
  virtual void Copy(const SDataTransferRequest& source);

  void Reset() {
    fresh = 1;
    Clear();
  }
  void Clear();
  // Room for count values; a count the memory cannot hold gives 0.
  void SetSize(uint32_t count);
  uint32_t GetCount() const { return static_cast<uint32_t>(values.size()); }

  // Packs the request items into block (as a nested item list).
  void Serialize(SSerialBlock& block) const;
  // Applies the request items; returns the change word. A short number
  // leaves its field as it was; a position of other than 16 bytes is ignored.
  uint32_t Deserialize(const SSerialBlock& block);

  uint8_t state = 0;  // run-loop fill state of an acquisition trace
  std::vector<double> values;
};
