#pragma once
// TFrameDeviceControl: user-built controls, each bound to one device
// property (a value editor, a button that writes a fixed value, or a scroll
// bar stepping between two limits). It keeps its own mirror of the
// configuration, fed by its own link, and sends every change as a block;
// controls whose device or property the mirror lacks are disabled.
#include <QDialog>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "forms/tools/remote_frame.h"
#include "framework/device_control_line.h"
#include "framework/spectrometer_image.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QScrollBar;
class SClientSession;
class SIniFileEx;
class SPropImage;
class SSpinEdit;

struct SDCFrameControl {
  SDCFrameControlLine Line;
  QWidget* Control = nullptr;      // owned by the panel
  QLabel* LabelControl = nullptr;  // owned by the panel
};

class TFrameDeviceControl : public TRemoteFrame1 {
  Q_OBJECT
public:
  static constexpr int32_t kClientKind = 16;
  static constexpr int kRowHeight = 24;
  static constexpr int kColumnWidth = 180;

  // session: the GUI link the panel's own link joins (or whose address it
  // connects to) and the prompts' owner; kept by the caller.
  TFrameDeviceControl(SClientSession& session, QWidget* parent = nullptr);
  ~TFrameDeviceControl() override;

  void AddControl(uint8_t kind, const std::string& label, const std::string& device,
                  const std::string& property);
  void ConnectTo();
  void Disconnect() override;
  void LoadControls(SIniFileEx& ini, std::string_view section, std::string_view prefix);
  void SaveControls(SIniFileEx& ini, std::string_view section, std::string_view prefix) const;
  void ClearControls();
  void ProcessBlock(SDataBlock& block) override;
  // Edits allowed (the access level's rule); without them nothing is sent.
  void SetEditRights(bool editable);

  // The pop-up commands: 0 add, 1 delete all, 2 connect, 3 disconnect.
  void MenuItemClick(int tag);
  void DeleteControlAt(int x, int y);
  void DeleteControlAtMouse() { DeleteControlAt(mouseX_, mouseY_); }

  const std::vector<SDCFrameControl>& Controls() const { return controls_; }
  SSpecImage& Mirror() { return mirror_; }
  // Value handlers, by the control's index.
  void SpinEditValueModified(size_t index);
  void ComboBoxValueModified(size_t index);
  void ActionButtonValueModified(size_t index);
  void ScrollBarValueModified(size_t index);

protected:
  void resizeEvent(QResizeEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

private:
  void RebuildControls();
  void LayoutControls();
  void UpdateComboBoxControl(SDCFrameControl& c, const SPropImage& prop);
  void UpdateSpinEditControl(SDCFrameControl& c, const SPropImage& prop);
  void UpdateScrollBarControl(SDCFrameControl& c, const SPropImage& prop);
  void RefreshEnabled();
  SPropImage* PropertyOf(const SDCFrameControl& c);
  void SendValue(const SDCFrameControl& c, double value);
  void FreeWidgets(SDCFrameControl& c);

  SClientSession& session_;
  SSpecImage mirror_;
  std::vector<SDCFrameControl> controls_;
  bool editable_ = true;
  bool filling_ = false;
};

// TFormDeviceControlOptions: the kind, label and numbers of a new control.
// OK keeps the fields only when every one is valid; Cancel discards.
class TFormDeviceControlOptions : public QDialog {
  Q_OBJECT
public:
  TFormDeviceControlOptions(QWidget* owner, const SPropImage* prop, SDCFrameControlLine& record);
  void ComboControlOptionsChange();
  // Stores the fields into the record; false (the window stays) when one is
  // refused.
  bool BitBtn1Click();
  void done(int result) override;

private:
  SDCFrameControlLine& record_;
  QLineEdit* editLabel_;
  QComboBox* comboControlOptions_;
  SSpinEdit* editValue_;
  SSpinEdit* editMin_;
  SSpinEdit* editMax_;
  SSpinEdit* editSteps_;
};
