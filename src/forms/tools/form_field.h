#pragma once
// TFormField: the direct-control window of one field controller. It never
// touches the controller: it registers its window id with the server for
// the controller's device, sends command items wrapped in that device's
// image, and shows only what the controller's form options say back (the
// indicator, state pictures, unit caption and rate list change from the
// answers, never from the command sent).
#include <QTimer>

#include <array>
#include <cstdint>
#include <string>

#include "core/serial_block.h"
#include "forms/net_form.h"
#include "framework/field_form_options.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QToolButton;
class SClientSession;
class SSpinEdit;

class TFormField : public TQVNetForm {
  Q_OBJECT
public:
  // The picture list: arrows (0 right moving, 1 right, 2 left moving, 3 left),
  // then the state pictures.
  enum : int {
    kImageRightActive = 0,
    kImageRight = 1,
    kImageLeftActive = 2,
    kImageLeft = 3,
    kImageZeroing = 4,
    kImageZero = 5,
    kImageRunAuto = 6,
    kImageRunSetting = 7,
    kImageRunIdle = 8,
    kImageCount = 9
  };
  // The close message's code: every direct-control window goes.
  static constexpr int kMsgDirectControls = 70;
  // The window kind of an associated form.
  static constexpr int32_t kFormKindField = 0;

  // Registers with the server for deviceIndex and asks for every option.
  TFormField(QWidget* owner, SClientSession& session, int32_t deviceIndex);
  ~TFormField() override;

  void ProcessBlock(SDataBlock& block) override;
  // Sends command items to the controller: [8: device, 11: [21: [items]]].
  void SendFieldCommand(const SItemList& commands);
  void UpdateState(uint8_t state);
  // Tells the server this window is gone; once.
  void Unregister();
  // Observers look only.
  void SetAccessLevel(uint8_t level);

  int32_t DeviceIndex() const { return deviceIndex_; }
  SFieldFormValues Values() const { return options_.Values(); }
  bool Registered() const { return registered_; }

  // The controls' handlers, as the user reaches them.
  void RadioGroupPolarityClick(int index);
  void ButtonCenterClick();
  void ArrowMouseDown(bool right);
  void ArrowMouseUp(bool right);
  void ArrowClick(bool right);
  void ButtonSetFieldClick();
  void SpButMonitorClick();
  void SpeedButtonUnitsClick();
  void ComboBoxChargeRateChange();
  void TimerPolarityTimer();

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  void BuildControls();
  void ShowImage(QLabel* label, int index);
  void SetColour(QWidget* widget, const QColor& colour);
  // Puts the others of the movement group up when one goes down.
  void GroupDown(QToolButton* down);
  bool PolarityMissing() const;
  bool Ready() const { return options_.Values().ControlsEnabled == 1; }
  void SendOne(SSerialBlock item) { SendFieldCommand({std::move(item)}); }

  SClientSession& session_;
  int32_t deviceIndex_;
  SFieldFormOptions options_;
  bool registered_ = false;
  int arrowState_ = 0;  // 0, 16 or 32: the arrow pictures last shown
  bool blink_ = false;  // the polarity group's colour phase
  uint8_t shownUnit_ = 0;  // the unit the editors show their fields in
  std::array<QPixmap, kImageCount> images_;

  // Children.
  QGroupBox* radioGroupPolarity_ = nullptr;
  QButtonGroup* polarityButtons_ = nullptr;
  QRadioButton* radioMinus_ = nullptr;
  QRadioButton* radioPlus_ = nullptr;
  SSpinEdit* editFieldIndicator_ = nullptr;
  QComboBox* comboBoxChargeRate_ = nullptr;
  QToolButton* buttonRight_ = nullptr;
  QToolButton* buttonLeft_ = nullptr;
  QToolButton* buttonSetField_ = nullptr;
  QToolButton* buttonCenter_ = nullptr;
  QToolButton* spButMonitor_ = nullptr;
  QToolButton* speedButtonUnits_ = nullptr;
  QToolButton* buttonHeater_ = nullptr;
  QCheckBox* checkBoxLock_ = nullptr;
  SSpinEdit* editSetField_ = nullptr;
  QLabel* imageRight_ = nullptr;
  QLabel* imageZero_ = nullptr;
  QLabel* imageRun_ = nullptr;
  QLabel* imageLeft_ = nullptr;
  QLabel* shapeBlink_ = nullptr;
  QTimer timerPolarity_{this};
};
