#pragma once
// TEditParameterDialog: the value definition of one parameter (start and
// step, start and end linear or logarithmic, or an explicit array), with the
// value list as a preview. Live: every change of the definition goes to the
// server at once; OK closes, Cancel sends the definition of the opening again.
#include <QDialog>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "forms/dialogs/editor_fields.h"

class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTimer;
class QToolButton;
class SParameter;
class SPropImage;
class SSpinEdit;
class SVariable;

class TEditParameterDialog : public QDialog {
  Q_OBJECT
public:
  // A burst of array edits goes out as one block this long after the last.
  static constexpr int kArraySendDelayMs = 150;

  TEditParameterDialog(QWidget* owner, SEditSender sender);
  ~TEditParameterDialog() override;

  // Fills the dialog; called once before showing. Sends nothing.
  void LoadFromVariable(SVariable& parameter, const SPropImage& prop);
  // Item id of the blocks: 8 experiment axes, 9 setup axes.
  int Tag = 8;

  void ShowDefinition(const std::string& text);
  void EditFromStepChange();
  void EditStepChange();
  void OnToChange();
  void RadioButtonStepClick();
  void RadioButtonToClick();
  void RadioButtonArrayClick();
  void EditArrayValueModified();
  // x in the array view; k is 1, 10 with Ctrl, 100 with Ctrl and Shift.
  void ArrayImageMouseDown(int x, Qt::KeyboardModifiers modifiers);
  void ArrayButtonMouseDown(bool increase, Qt::KeyboardModifiers modifiers);
  void ButtonLoadFromFileClick();
  void SequenceButtonClick(bool before);
  void ButtonCancelClick();
  void MoveArrayIndex(int delta);
  // Sends a waiting array edit now.
  void FlushPendingArray();
  bool ArrayPending() const;

  const std::vector<double>& Values() const { return FValues; }
  int ArrayIndex() const { return FArrayIndex; }
  std::string MemoText() const;
  std::string SizeText() const;
  const std::string& OpeningDefinition() const { return FOpeningDefinition; }
  int ArrayViewThird() const;

  double FFrom = 0, FStep = 0, FTo = 0;

  void done(int result) override;

private:
  friend class SArrayView;
  void EnableModeEdits(bool step, bool to, bool array);
  void BuildControls();
  void UpdateStep();
  // The step form chosen while the step shown is a range's quotient.
  void TakeRangeStep();
  void UpdateTo();
  void UpdateArray();
  void DrawArrayView();
  void SendDefinition(const std::string& text);
  void SendArrayNow();
  void SendVariableItems(const SItemList& items);
  std::string FormatValue(double v) const;
  void Hold(SSpinEdit& field, double v) const;
  void SetMode(QRadioButton* button);

  SEditSender sender_;
  std::unique_ptr<SParameter> FParameter;
  std::string FName;
  std::string FUnit;
  uint32_t FAxisKind = 0;
  int FPointCount = 0;
  int digits_ = 0;
  std::vector<double> FValues;
  std::vector<std::string> texts_;  // FValues formatted, for the array text
  int FArrayIndex = 0;
  std::string FOpeningDefinition;
  bool FLoaded = false;
  // The step field holds the quotient of the range form, not a step of the lab's.
  bool stepFromRange_ = false;

  QRadioButton *SequenceButtonBefore = nullptr, *SequenceButtonAfter = nullptr;
  QPlainTextEdit* MemoArray = nullptr;
  QRadioButton *RadioButtonStep = nullptr, *RadioButtonTo = nullptr, *RadioButtonArray = nullptr;
  SSpinEdit *EditFromStep = nullptr, *EditStep = nullptr, *EditFromTo = nullptr, *EditTo = nullptr,
            *EditArray = nullptr;
  QToolButton* ButtonLogTo = nullptr;
  QLineEdit* EditSize = nullptr;
  QPushButton* ButtonLoadFromFile = nullptr;
  QToolButton *SpeedButtonDecrease = nullptr, *SpeedButtonIncrease = nullptr;
  QWidget* ArrayImage = nullptr;
  QPushButton *ButtonOk = nullptr, *ButtonCancel = nullptr;
  QTimer* arrayTimer_ = nullptr;
};
