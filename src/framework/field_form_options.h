#pragma once
// The record that mirrors a field controller into its field window, and the
// numbers both sides share: the record's item ids, the window's command
// items, the state, status and capability values and the window status
// codes. The controller keeps one record and sends its changed items to the
// window; the window applies what it receives to a record of its own.
//
// The record is written by the dispatching thread, the device thread and the
// control thread, so every field is read and written under its own lock,
// and packing the marked items and clearing the marks happen in one hold of
// it: a mark set meanwhile goes out with the next send.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class SSerialBlock;

// The values of the record, as a plain copy.
struct SFieldFormValues {
  int32_t Polarity = 0;  // +1, -1, 0 none chosen
  uint8_t ControlsEnabled = 0;
  uint8_t State = 0;
  uint8_t Status = 0;
  uint8_t Capabilities = 0;
  double PresentField = 0.0;  // in DisplayUnit
  double UpperLimit = 0.0;    // of the field, in DisplayUnit
  double LowerLimit = 0.0;
  uint8_t DisplayUnit = 0;  // 0 T, 1 G, 2 A
  uint8_t RateUnit = 0;     // of Rate and Rates, per second
  std::vector<double> Rates;
  double Rate = 0.0;
  std::string Caption;
  std::array<int32_t, 3> Digits{};  // precision of the field figure per unit T, G, A
};

class SFieldFormOptions {
public:
  // Item ids of the record.
  enum : int32_t {
    kItemCaption = 0,
    kItemState = 1,
    kItemStatus = 2,
    kItemCapabilities = 3,
    kItemPresentField = 4,
    kItemDisplayUnit = 5,
    kItemControlsEnabled = 6,
    kItemPolarity = 7,
    kItemLowerLimit = 8,
    kItemUpperLimit = 9,
    kItemDigits = 10,
    kItemRate = 11,
    kItemRateUnit = 12,
    kItemRates = 13,
    kItemCount = 14,
  };
  // Command items the window sends (wrapped in a device image's item 21).
  enum : int32_t {
    kCommandPolarity = 0,      // int32 polarity
    kCommandStop = 4,          // releasing the set, centre or move buttons
    kCommandZero = 5,          // the centre button
    kCommandMoveRight = 7,     // the right move button
    kCommandMoveLeft = 8,      // the left move button
    kCommandGoToField = 10,    // double set point in DisplayUnit
    kCommandMonitorOff = 12,   //
    kCommandMonitorOn = 13,    //
    kCommandRate = 14,         // double charge rate in RateUnit
    kCommandDisplayUnit = 15,  // int32 unit
    kCommandRefresh = 18,      // a window that opens asks for everything
  };
  // Units of the figures.
  enum : uint8_t { kUnitT = 0, kUnitG = 1, kUnitA = 2, kUnitCount = 3 };
  // Capabilities bits.
  static constexpr uint8_t kCapabilityPolarity = 1;
  static constexpr uint8_t kCapabilityHeater = 2;
  static constexpr uint8_t kCapabilityMonitoring = 4;
  // Status bits.
  static constexpr uint8_t kStatusMonitoring = 1;
  static constexpr uint8_t kStatusNotValid = 4;
  static constexpr uint8_t kStatusMovingDown = 16;
  static constexpr uint8_t kStatusMovingUp = 32;
  // States shown by the window (5 is drawn by the window but never set).
  enum : uint8_t {
    kStateIdle = 0,
    kStatePolarity = 1,
    kStateZeroing = 2,
    kStateMovingUp = 3,
    kStateMovingDown = 4,
    kStateSetting = 6,
  };
  // Window status codes of a running control.
  static constexpr int16_t kCodeZeroing = -3005;
  static constexpr int16_t kCodeStopped = -3003;
  static constexpr int16_t kCodeMovingDown = -3002;
  static constexpr int16_t kCodeMovingUp = -3001;
  // Summary word bits.
  static constexpr uint32_t kSummaryApplied = 0x10000;
  static constexpr uint32_t kSummaryFailed = 2;
  // Change marks.
  static constexpr int32_t kMarkUnchanged = 0;
  static constexpr int32_t kMarkChanged = 1;
  static constexpr int32_t kMarkFailed = 2;

  SFieldFormOptions() = default;
  SFieldFormOptions(const SFieldFormOptions&) = delete;
  SFieldFormOptions& operator=(const SFieldFormOptions&) = delete;

  SFieldFormValues Values() const;

  // Each setter stores and marks its item.
  // A polarity of 0 also disables the controls.
  void SetPolarity(int32_t polarity);
  void SetControlsEnabled(bool enabled);
  void SetState(uint8_t state);
  void SetStatus(uint8_t status);
  // Sets and clears status bits in one step; marked.
  void ChangeStatus(uint8_t set, uint8_t clear);
  void SetCapabilities(uint8_t capabilities);
  void ChangeCapabilities(uint8_t set, uint8_t clear);
  void SetPresentField(double value);
  void SetLimits(double lower, double upper);
  void SetDisplayUnit(uint8_t unit);
  void SetRateUnit(uint8_t unit);
  void SetRates(std::vector<double> rates);
  // Fills Rates only when it is empty; false when it was not.
  bool SetRatesIfEmpty(std::vector<double> rates);
  // The window's own choice is stored without a mark.
  void SetRate(double rate, bool mark);
  void SetCaption(std::string caption);
  void SetDigits(const std::array<int32_t, 3>& digits);

  // Packs one item per field marked 1, in the order of ids 0, 7, 6, 1, 2, 3,
  // 5, 4, 9, 8, 10, 12, 11, 13, into block's bytes.
  void Serialize(SSerialBlock& block) const;
  // Serialize, then the marks and the summary word are cleared, in one step.
  void SerializeAndClear(SSerialBlock& block);
  // Reads one item by its id; the summary word after it (0x10000 applied,
  // 2 too short or not unpacked: mark 2). Other ids change nothing. Never throws.
  uint32_t ApplySerialItem(const SSerialBlock& item);
  void ClearChangeFlags();
  void MarkAllChanged();
  int32_t GetMark(int32_t id) const;
  uint32_t GetSummary() const;

private:
  using Guard = std::lock_guard<std::mutex>;
  void MarkHeld(int32_t id) { marks_[static_cast<std::size_t>(id)] = kMarkChanged; }
  void SerializeHeld(SSerialBlock& block) const;

  mutable std::mutex mutex_;  // a leaf lock guarding every field below
  SFieldFormValues values_;
  uint32_t summary_ = 0;
  std::array<int32_t, kItemCount> marks_{};
};
