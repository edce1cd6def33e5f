#pragma once
// TSetupPage: the main window's setup page (packing, data format, data
// stream, warm-up): it shows the editor experiment's values and sends the
// user's changes through the session.
#include <QObject>

#include <array>
#include <cstdint>

class QCheckBox;
class QComboBox;
class QRadioButton;
class QWidget;
class SClientSession;
class SExperiment;
class SSpinEdit;

class TSetupPage : public QObject {
  Q_OBJECT
public:
  // Builds the page's controls into page.
  TSetupPage(QWidget* page, SClientSession& session);

  void SetEditing(bool editing);
  // The editor experiment's changes (flags of its Deserialize; its item
  // states tell the rest).
  void ShowChanges(const SExperiment& experiment, uint32_t flags);
  void FillDataStreamCombo(int32_t streamAxisKind);

  void EditPackAxisValueModified();
  void SetupComboAcqFormatChange();
  void SetupComboDataStreamChange();
  void SetupCheckStreamType();
  void SetupWarmUpOptionClick();
  void SetupWarmUpEditScansValueModified();
  void SetupWarmUpEditTimeValueModified();

private:
  SClientSession& session_;
  // Set while a report fills the controls: their signals send nothing.
  uint8_t patternGuard_ = 0;
  SSpinEdit* editPackAxis_ = nullptr;
  SSpinEdit* editMaxSequence_ = nullptr;
  QComboBox* setupComboAcqFormat_ = nullptr;
  QComboBox* setupComboDataStream_ = nullptr;
  QCheckBox* setupCheckStreamFile_ = nullptr;
  QCheckBox* setupCheckStreamTCPIP_ = nullptr;
  QCheckBox* setupCheckSaveAfter_ = nullptr;
  std::array<QRadioButton*, 3> setupWarmUpOptions_{};
  SSpinEdit* setupWarmUpEditScans_ = nullptr;
  SSpinEdit* setupWarmUpEditTime_ = nullptr;
};
