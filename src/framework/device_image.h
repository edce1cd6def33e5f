#pragma once
// The public, serialisable state of one instrument: names, state, property
// images, pulse outputs, configuration keys, the interface modules it uses
// and its direct-control texts. On the server the driver (SDevice) derives
// from it; a client holds plain images rebuilt from serial blocks.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/item_states.h"
#include "core/serial_fields.h"
#include "core/tcpip_serial_block.h"
#include "framework/config_key.h"
#include "framework/image_items.h"
#include "framework/prop_image.h"

class SSpecImage;

// A pulse output of a pulse-programming device.
class SOutputImage {
public:
  enum : int32_t { kItemName = 0, kItemCapacity = 1, kItemCount = 2 };
  // Kinds of the last edge.
  static constexpr int8_t kEdgeRising = 1;
  static constexpr int8_t kEdgeFalling = 2;

  explicit SOutputImage(std::string name = {}, int32_t capacity = 0);

  void Serialize(SSerialBlock& block) const;
  // Applies the items packed in block; returns the mask. A short capacity
  // fails and ends the block.
  uint32_t Deserialize(const SSerialBlock& block);
  // The item marks keep their values.
  void ClearChanged() { changeMask_ = 0; }

  const std::string& GetName() const { return name_; }
  int32_t GetCapacity() const { return capacity_; }
  uint32_t GetChangeMask() const { return changeMask_; }
  int32_t GetItemState(int id) const { return states_.Get(id); }

  // Bookkeeping while a sequence is programmed.
  int32_t EdgeCount = 0;
  int8_t LastEdge = 0;

private:
  static std::span<const SItemField<SOutputImage>> ItemFields();

  std::string name_;
  int32_t capacity_ = 0;
  uint32_t changeMask_ = 0;
  SItemStates states_{kItemCount};
};

class SDeviceImage {
public:
  // Serial item ids.
  enum : int32_t {
    kItemName = 0,
    kItemDescription = 1,
    kItemVersion = 2,
    kItemNumber = 3,
    kItemState = 4,
    kItemPropCount = 5,
    kItemPropPosition = 6,
    kItemPropName = 7,
    kItemProp = 8,
    kItemOutputCount = 9,
    kItemOutputPosition = 10,
    kItemOutput = 12,
    kItemKeyCount = 13,
    kItemKeyPosition = 14,
    kItemKeyName = 15,
    kItemKey = 17,
    kItemInfoRequest = 18,
    kItemDirectKeyword = 19,
    kItemDirectCaption = 20,
    kItemFormCommands = 21,
    kItemModules = 22,
    kItemCount = 23,
  };
  // Device states.
  enum : int8_t {
    kStateDisabled = 0,
    kStateCommError = 1,
    kStateDeviceError = 2,
    kStateSuspended = 3,
    kStateIdle = 4,
    kStateIdleRequested = 5,
    kStateTune = 6,
    kStateRun = 7,
  };
  // Kinds of GetInfoText.
  enum : int32_t { kInfoDevice = 0, kInfoProperty = 1, kInfoOutput = 2 };

  SDeviceImage();
  virtual ~SDeviceImage();
  SDeviceImage(const SDeviceImage&) = delete;
  SDeviceImage& operator=(const SDeviceImage&) = delete;

  virtual void SetState(int8_t state);
  // A new empty property image, used while a list is rebuilt from a block.
  virtual std::unique_ptr<SPropImage> NewPropImage();
  // Deletes every property; the mask becomes exactly kImageChangedHere.
  virtual void ClearProperties();
  // The base defines nothing; a device defines and applies its keys.
  virtual SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                                      std::string_view help);
  virtual std::string GetInfoText(int32_t kind, int32_t index);
  // Commands of a driver's own remote window (item 21); the base ignores them.
  virtual void ApplyFormCommands(const SSerialBlock& item);
  virtual void Serialize(SSerialBlock& block, bool changedOnly);
  // owner applies received states with its transition rules; none: SetState.
  virtual uint32_t Deserialize(const SSerialBlock& block, SSpecImage* owner);
  virtual void ResetChanged();
  // Whether a received block may replace whole property, output and key
  // lists. A driver's lists are its own and its thread streams into them, so
  // a device takes values from a peer but never a list.
  virtual bool AcceptsWholeLists() const { return true; }

  const std::string& GetName() const { return name_; }
  const std::string& GetDescription() const { return description_; }
  const std::string& GetVersion() const { return version_; }
  int32_t GetDeviceNumber() const { return deviceNumber_; }
  void SetDeviceNumber(int32_t number) { deviceNumber_ = number; }
  int8_t GetState() const { return state_.load(); }
  // "disabled" ... "run mode"; "wrong mode" for any other state.
  const char* GetStateName() const;
  static const char* StateName(int8_t state);

  int32_t GetPropCount() const { return static_cast<int32_t>(props_.size()); }
  // Inline: a point detector looks a property up for every value it delivers.
  SPropImage* GetPropImage(int32_t index) const {
    return index >= 0 && static_cast<std::size_t>(index) < props_.size()
               ? props_[static_cast<std::size_t>(index)].get()
               : nullptr;
  }
  int32_t FindProperty(std::string_view name) const;
  SPropImage* FindPropImage(std::string_view name) const;
  // Whether a property has a non-zero mask; then the device is marked changed too.
  bool HasChangedProperty();

  int32_t GetOutputCount() const { return static_cast<int32_t>(outputs_.size()); }
  const SOutputImage* GetOutput(int32_t index) const;
  int32_t FindOutput(std::string_view name) const;

  int32_t GetConfigKeyCount() const { return static_cast<int32_t>(keys_.size()); }
  SConfigKey* GetConfigKey(int32_t index);
  SConfigKey* FindConfigKey(std::string_view name);

  int32_t GetInterfaceModuleCount() const { return static_cast<int32_t>(modules_.size()); }
  // None past the end.
  const char* GetInterfaceModule(int32_t index) const;
  const std::string& GetDirectKeyword() const { return directKeyword_; }
  const std::string& GetDirectCaption() const { return directCaption_; }
  // The info text the last info request computed.
  const std::string& GetInfo() const { return infoText_; }

  uint32_t GetChangeMask() const;
  void SetChangeMask(uint32_t mask);
  int32_t GetItemState(int id) const;

protected:
  // For the device that builds the image.
  void SetName(std::string name) { name_ = std::move(name); }
  void SetDescription(std::string text) { description_ = std::move(text); }
  void SetVersion(std::string text) { version_ = std::move(text); }
  void SetDirectControl(std::string keyword, std::string caption);
  std::vector<std::unique_ptr<SPropImage>>& Properties() { return props_; }
  std::vector<SOutputImage>& Outputs() { return outputs_; }
  std::deque<SConfigKey>& ConfigKeys() { return keys_; }
  std::vector<std::string>& InterfaceModules() { return modules_; }
  // Marks item id and adds bits to the mask.
  void MarkItem(int id, uint32_t bits);
  // Marks item id failed (2) and adds the failed bit to the mask: a driver's
  // window command that it could not read.
  void MarkItemFailed(int id) { FailItem(id, 0); }

private:
  // The list positions and pending lists of one Deserialize call.
  struct SReadState;
  // The flat items: the first kHeadFields are written before the state and
  // the lists, the others after them.
  static constexpr std::size_t kHeadFields = 4;
  static std::span<const SItemField<SDeviceImage>> ItemFields();
  // Each answers false when the item failed (the block ends there).
  bool ReadPropItem(SReadState& s, const SSerialBlock& item, int32_t n);
  bool ReadOutputItem(SReadState& s, const SSerialBlock& item, int32_t n);
  bool ReadKeyItem(SReadState& s, const SSerialBlock& item, int32_t n);
  void ReadInfoRequest(SReadState& s, int32_t n);
  void ApplyReceivedState(int32_t n, SSpecImage* owner);
  uint32_t FailItem(int id, uint32_t bits);
  void SetItemState(int id, int32_t state);

  std::string name_;
  std::string description_;
  std::string version_;
  int32_t deviceNumber_ = -1;
  std::vector<std::unique_ptr<SPropImage>> props_;
  std::vector<SOutputImage> outputs_;
  std::deque<SConfigKey> keys_;  // a deque: key pointers stay valid as keys are added
  std::vector<std::string> modules_;
  std::string directKeyword_;
  std::string directCaption_;
  // Read by the device thread while the spectrometer changes it.
  std::atomic<int8_t> state_{kStateDisabled};
  std::string infoText_;
  // A leaf lock guarding changeMask_ and states_: the runner's and device
  // threads change a device's state while the image is sent.
  mutable std::mutex marksMutex_;
  uint32_t changeMask_ = 0;
  SItemStates states_{kItemCount};
};
