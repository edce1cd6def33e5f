#pragma once
// A named quantity of an experiment that lives on an axis: bound to a device
// property or a pulse-program variable, with unit, display digits, values by
// point index and the current value. Serial items 48-56.
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/integration_windows.h"
#include "core/object.h"
#include "core/value_formatter.h"

class SAxis;

class SVariable : public SObject {
public:
  // Item ids of this level.
  enum Item : int {
    sidSource = 48,
    sidDeviceIndex = 49,
    sidParamIndex = 50,
    sidUnit = 51,
    sidDigits = 52,
    sidDefined = 53,
    sidCurrentValue = 54,
    sidBeforeFaster = 55,
    sidDefinitionText = 56,
  };
  static constexpr int kFirstItem = 48;
  static constexpr int kLastItem = 56;

  // Device index of a pulse-program variable bound by the program binder,
  // and of every axis parameter; anything below -1 is a program variable.
  static constexpr int32_t kPplDevice = -2;
  static constexpr int32_t kAxisParamDevice = -4;

  explicit SVariable(const std::string& name);
  ~SVariable() override;

  // Protocol (ORs received bits into the change flags and returns them).
  uint32_t Deserialize(const SSerialBlock& block) override;
  void ResetItemStates() override;
  void MarkAllChanged() override;
  std::string FailedItemsText() const override;
  void WriteItems(std::vector<SSerialBlock>& items, bool changedOnly) override;
  uint32_t ReadItem(const SSerialBlock& item) override;

  // Definition (the base ignores / stores without parsing).
  virtual void SetDefinitionText(const std::string& text);
  virtual std::string GetDefinitionText() const;
  virtual void Assign(const SVariable& other);
  virtual void SetLength(int count);
  virtual void SetDefinition(const std::string& text);
  virtual std::string GetDefinition(size_t maxLength) const;
  virtual std::string GetTypeLetters() const;
  virtual void SetTypeLetters(const std::string& letters);
  virtual void ParseDefinition();
  virtual bool IsValid() const;
  virtual double GetValueAt(int index) const;
  const std::vector<double>& GetValues() const { return values_; }
  size_t GetValueCount() const { return values_.size(); }

  // Source: "property@device"; clears binding and defined flag.
  void SetSource(const std::string& text);
  const std::string& GetSource() const { return source_; }
  const std::string& GetPropertyName() const { return propertyName_; }
  const std::string& GetDeviceName() const { return deviceName_; }
  // "PPL variable", "Unknown device" or the source text.
  std::string GetDeviceText() const;

  void SetUnit(const std::string& unit);
  const std::string& GetUnit() const { return unit_; }

  int32_t GetDeviceIndex() const { return deviceIndex_; }
  int32_t GetParamIndex() const { return paramIndex_; }
  // Binding, done by the spectrometer or the program binder (no item marked).
  void Bind(int32_t deviceIndex, int32_t paramIndex) {
    deviceIndex_ = deviceIndex;
    paramIndex_ = paramIndex;
    bindRefusal_.clear();
  }
  // Why the binder left it unbound when its source exists (a signal that
  // cannot be read at a point); empty otherwise.
  void RefuseBinding(std::string why) {
    Unbind();
    bindRefusal_ = std::move(why);
  }
  const std::string& BindRefusal() const { return bindRefusal_; }
  void Unbind() { Bind(-1, -1); }
  bool IsPplVariable() const { return deviceIndex_ < -1; }
  bool IsBound() const { return IsPplVariable() || (deviceIndex_ != -1 && paramIndex_ != -1); }
  bool IsActive() const { return defined_ && IsBound(); }

  int32_t GetDigits() const { return digits_; }
  void SetDigits(int32_t digits);

  bool IsDefined() const { return defined_ != 0; }
  bool IsBeforeFasterAxes() const { return beforeFaster_ != 0; }
  void SetBeforeFasterAxes(bool before);
  bool IsSynchronous() const { return synchronous_ != 0; }
  void SetSynchronous(bool synchronous) { synchronous_ = synchronous ? 1 : 0; }

  int32_t GetStreamIndex() const { return streamIndex_; }
  void SetStreamIndex(int32_t index) { streamIndex_ = index; }
  int32_t GetAcquisitionNumber() const { return acquisitionNumber_; }
  void SetAcquisitionNumber(int32_t number) { acquisitionNumber_ = number; }

  // Texts of the parameter tree. "incorrect" without a definition or a
  // property, "-" for an acquired stream; a maximum length of 0 lists all.
  std::string GetValueText(const SValueFormatter* prop) const;
  std::string GetValuesText(const SValueFormatter* prop, size_t maxLength) const;

  double GetCurrentValue() const { return currentValue_; }
  // Stores the current value, marks item 54 and sets the pending flag.
  void SetCurrentValue(double value);

  SIntegrationWindows& GetIntegrationWindows() { return windows_; }
  const SIntegrationWindows& GetIntegrationWindows() const { return windows_; }

  SAxis* GetAxis() const { return axis_; }
  void SetAxis(SAxis* axis) { axis_ = axis; }

protected:
  std::string source_;
  int32_t deviceIndex_ = -1;
  int32_t paramIndex_ = -1;
  std::string bindRefusal_;
  std::string unit_;
  std::string propertyName_;
  std::string deviceName_;
  int32_t digits_ = 0;
  uint8_t beforeFaster_ = 1;
  uint8_t synchronous_ = 1;
  int32_t streamIndex_ = -1;
  int32_t acquisitionNumber_ = -1;
  std::vector<double> values_;
  double currentValue_ = 0.0;
  SIntegrationWindows windows_;
  // Guards values_ and currentValue_ while a parameter rebuilds the list or
  // selects a point.
  mutable std::shared_mutex valueLock_;
  SAxis* axis_ = nullptr;
  uint8_t defined_ = 0;
  std::string definitionText_;
};
