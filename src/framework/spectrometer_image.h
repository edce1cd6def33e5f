#pragma once
// The spectrometer image: the configuration's title and file name, the
// device images, four spectrometer-wide property images and the device
// types a user may choose. The server's spectrometer derives from it;
// clients hold a plain image kept up to date by the server's blocks.
//
// The image lock guards the device list and serialisation; the image takes
// it inside its own operations, and a deriving spectrometer through
// SImageLock.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/item_states.h"
#include "core/serial_fields.h"
#include "core/tcpip_serial_block.h"
#include "framework/device_image.h"
#include "framework/prop_image.h"

// One device's direct-control panel offered to the main window.
struct SDirectControl {
  int32_t DeviceNumber = -1;
  std::string Keyword;
  std::string Caption;
};

class SSpecImage {
public:
  // Serial item ids.
  enum : int32_t {
    kItemTitle = 0,
    kItemFileName = 1,
    kItemDeviceTypes = 2,
    kItemImageFirst = 3,  // items 3..6: the images -5, -2, -3, -4
    kItemImageLast = 6,
    kItemDeviceCount = 7,
    kItemDevicePosition = 8,
    kItemDeviceName = 9,
    kItemDeviceNumber = 10,
    kItemDevice = 11,
    kItemAddDevice = 12,
    kItemRemoveDevice = 13,
    kItemCount = 16,
  };
  // The device index that selects the spectrometer's own property images.
  static constexpr int32_t kOwnImages = -2;
  // Separates name and type keyword in an added device's item.
  static constexpr std::string_view kTypeSeparator = "@@@";

  SSpecImage();
  virtual ~SSpecImage();
  SSpecImage(const SSpecImage&) = delete;
  SSpecImage& operator=(const SSpecImage&) = delete;

  // The spectrometer fills the device-type list; the base does nothing.
  virtual void ListDeviceTypes(std::string_view text);
  // The base makes an empty image; the spectrometer creates a driver.
  virtual std::unique_ptr<SDeviceImage> NewDeviceImage(std::string_view name,
                                                       std::string_view type);
  virtual void RemoveDevice(int32_t position);
  // The base stores the state; the spectrometer applies its transition rules.
  virtual void SetDeviceState(SDeviceImage* device, int8_t state);
  virtual void Serialize(SSerialBlock& block, bool changedOnly);
  virtual uint32_t Deserialize(const SSerialBlock& block);
  virtual void ResetChanged();

  // Serialize and ResetChanged in one hold of the lock, so no change made in
  // between is lost.
  void SerializeAndReset(SSerialBlock& block, bool changedOnly);
  // The changes and their reset in one hold of the lock, only when the image
  // is marked changed; false (nothing written) when it is not.
  bool SerializeChangesIfMarked(SSerialBlock& block);
  void ClearDevices();

  int32_t GetDeviceCount() const;
  SDeviceImage* GetDevice(int32_t index) const;
  SDeviceImage* FindDevice(std::string_view name) const;
  std::string GetDeviceName(int32_t index) const;
  void GetDeviceNames(std::vector<std::string>& names) const;
  // None past the end.
  const std::string* GetListText(int32_t index) const;
  // Device index kOwnImages with property index -5, -4, -3 or -2 selects the
  // spectrometer's own images.
  SPropImage* GetPropImage(int32_t deviceIndex, int32_t propIndex);
  SPropImage* FindPropImage(std::string_view deviceName, std::string_view propName);
  const std::string& GetDeviceConfigName() const { return fileName_; }
  const std::string& GetConfigTitle() const { return title_; }
  void GetDirectControls(std::vector<SDirectControl>& controls) const;
  // The last device info text that arrived.
  const std::string& GetInfo() const { return infoText_; }
  bool IsBusy() const { return busy_.load(); }

  uint32_t GetChangeMask() const { return changeMask_; }
  int32_t GetItemState(int id) const { return states_.Get(id); }

protected:
  // Whether a whole device list (item 7) from a peer may replace the devices.
  // A client's image answers true; the server's spectrometer answers false:
  // its drivers change only through its own add and remove operations, so
  // a client's list can neither empty it nor free a device a thread uses.
  virtual bool AcceptsDeviceList() const { return true; }

  // Holds the image lock and reports the image busy meanwhile; the holder
  // may take it again.
  class SImageLock {
  public:
    explicit SImageLock(const SSpecImage& image);
    ~SImageLock();
    SImageLock(const SImageLock&) = delete;
    SImageLock& operator=(const SImageLock&) = delete;

  private:
    const SSpecImage& image_;
    std::unique_lock<std::recursive_mutex> lock_;
    bool wasBusy_;
  };

  // The device list as it stands; the caller holds an SImageLock.
  std::span<const std::unique_ptr<SDeviceImage>> LockedDevices() const { return devices_; }
  // Changes whenever the device list does, and differs from every other
  // image's: a copy of the list taken at one value is the list while the
  // value stands.
  uint64_t ListVersion() const { return listVersion_.load(std::memory_order_acquire); }

  // For the spectrometer that builds the image.
  SDeviceImage* AppendDevice(std::unique_ptr<SDeviceImage> device);
  void SetConfigTitle(std::string title) { title_ = std::move(title); }
  void SetConfigFileName(std::string name) { fileName_ = std::move(name); }
  std::vector<std::string>& DeviceTypes() { return deviceTypes_; }
  SItemStates& States() { return states_; }
  void SetChangeMask(uint32_t mask) { changeMask_ = mask; }

private:
  // The device-list positions and the pending list of one Deserialize call.
  struct SReadState;
  static std::span<const SItemField<SSpecImage>> ItemFields();
  // Each answers false when the item failed (the block ends there).
  bool ReadDeviceItem(SReadState& s, const SSerialBlock& item, int32_t n);
  void ReadDeviceEdit(SReadState& s, const SSerialBlock& item);
  void ReadOwnImage(SReadState& s, const SSerialBlock& item);
  uint32_t FailItem(int id, uint32_t bits);
  int32_t IndexOf(std::string_view name) const;
  // Under the image lock, after each change of devices_.
  void NoteListChanged();

  std::string title_;
  std::string fileName_;
  std::vector<std::unique_ptr<SDeviceImage>> devices_;
  std::atomic<uint64_t> listVersion_{0};
  std::array<SPropImage, 4> images_;  // items 3..6
  std::vector<std::string> deviceTypes_;
  mutable std::atomic<bool> busy_{false};
  mutable std::recursive_mutex
      mutex_;  // guards the device list and the whole image while serialised
  std::string infoText_;
  uint32_t changeMask_ = 0;
  SItemStates states_{kItemCount};
};
