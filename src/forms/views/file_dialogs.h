#pragma once
// The open dialog with an experiment preview and the save dialog with the
// experiment's name and information: Qt's own (non-native) file dialog,
// enlarged on its first show, with our controls in the added space.
#include <QFileDialog>
#include <QSize>
#include <QStringList>

#include <string>
#include <vector>

#include "core/info_field.h"

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QToolButton;
class SProgramOptions;
class TCustomInfoFrame;
class TFrameDataInfo;

class SFileDialogBase : public QFileDialog {
  Q_OBJECT
public:
  // Callers and test scripts close the dialog as its buttons do.
  using QFileDialog::accept;
  using QFileDialog::done;

  void SetFilter(const std::string& filter);
  // 1-based entry of the filter; outside the list: the first.
  void SetFilterIndex(int index);
  // 1-based entry of the chosen filter; 0 without filters.
  int FilterIndex() const;
  void SetInitialDir(const std::string& directory);
  // Without the dot; added to a typed name that has none.
  void SetDefaultExt(const std::string& extension);
  std::string FileName() const;
  std::vector<std::string> FileNames() const;

  int ExtraWidth() const { return extraWidth_; }
  int ExtraHeight() const { return extraHeight_; }
  // The file dialog's own size before it was enlarged; empty before the first show.
  QSize SystemDialogSize() const { return systemSize_; }

protected:
  SFileDialogBase(QWidget* owner, int extraWidth, int extraHeight);
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  // The first show: enlarges the dialog over its owner (the screen's middle
  // without one) and keeps the file dialog's own controls out of the added space.
  void DialogShow();
  // Places our controls; `area` holds the file dialog's own controls.
  virtual void PlaceControls(const QRect& area) = 0;
  // Our controls follow a size change.
  virtual void DialogResize() = 0;

private:
  QStringList filters_;   // as Qt takes them
  QStringList displays_;  // the texts shown
  QSize systemSize_;
  int extraWidth_;
  int extraHeight_;
  bool placed_ = false;
};

class SOpenFileDialog : public SFileDialogBase {
  Q_OBJECT
public:
  static constexpr int kExtraWidth = 280;
  static constexpr int kToggleSize = 24;

  // options: print borders and view settings of the preview; may be null.
  SOpenFileDialog(QWidget* owner, const SProgramOptions* options);
  ~SOpenFileDialog() override;

  void SetMultiSelect(bool on);
  // The toggle button's last state.
  bool PreviewToggleState() const { return previewToggleState_; }
  void PreviewButtonClick();
  // Shows the file in the preview at once.
  void DoSelectionChange(const QString& path);
  TFrameDataInfo* Preview() const { return preview_; }

protected:
  void PlaceControls(const QRect& area) override;
  void DialogResize() override;

private:
  bool previewToggleState_ = false;
  QWidget* sidePanel_;  // children
  QWidget* buttonPanel_;
  TFrameDataInfo* preview_;
  QToolButton* previewButton_;
};

class SSaveFileDialog : public SFileDialogBase {
  Q_OBJECT
public:
  static constexpr int kExtraWidth = 250;
  static constexpr int kExtraHeight = 20;
  // The name edit is this much narrower than the dialog.
  static constexpr int kNameEditMargin = 355;
  static constexpr int kLowerPanelHeight = 150;

  // Edits copies of the two lists; the definitions are used at construction
  // only. options may be null.
  SSaveFileDialog(QWidget* owner, const SInfoFields& experimentInfo,
                  const SInfoFieldOptions& experimentDefs, const SInfoFields& sampleInfo,
                  const SInfoFieldOptions& sampleDefs, const SProgramOptions* options);
  ~SSaveFileDialog() override;

  void SetExperimentName(const std::string& name);
  const std::string& ExperimentName() const { return experimentName_; }
  void SetSaveAsciiCopy(bool on);
  bool SaveAsciiCopy() const { return saveAsciiCopy_; }
  void SetCopySampleDescription(bool on);
  bool CopySampleDescription() const { return copySampleDescription_; }
  const SInfoFields& SampleInfo() const { return sampleInfo_; }
  const SInfoFields& ExperimentInfo() const { return experimentInfo_; }
  TCustomInfoFrame* InfoFrame() const { return infoFrame_; }

  void AsciiCopyClick();
  void CopySampleClick();
  // Asks before replacing an existing file.
  void accept() override;
  // Takes the name and the information back, for OK and Cancel alike.
  void done(int result) override;

protected:
  void PlaceControls(const QRect& area) override;
  void DialogResize() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  std::string experimentName_;
  bool saveAsciiCopy_ = false;
  bool copySampleDescription_ = false;
  SInfoFields sampleInfo_;
  SInfoFields experimentInfo_;
  QWidget* sidePanel_;  // children
  QWidget* lowerPanel_;
  QLineEdit* nameEdit_;
  TCustomInfoFrame* infoFrame_;
  QGroupBox* groupOptions_;
  QCheckBox* checkAscii_;
  QCheckBox* checkCopySample_;
};
