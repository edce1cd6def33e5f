#pragma once
// The sample and experiment information as one column of labelled controls,
// one row per defined field, and the window that edits both lists.
#include <QDialog>
#include <QWidget>

#include <cstdint>
#include <vector>

class QLabel;
class QPushButton;
class SInfoField;
class SInfoFieldOption;
class SInfoFieldOptions;
class SInfoFields;

class TCustomInfoFrame : public QWidget {
  Q_OBJECT
public:
  struct SRow {
    QWidget* Control = nullptr;  // child of the frame; none for an unknown kind
    QLabel* Label = nullptr;     // child of the frame
    uint16_t Type = 0;           // the definition's type word
    uint8_t Sample = 0;          // 1 sample information, 0 experiment information
    int32_t Index = 0;           // in its list
  };
  // Frames up to this width put the labels above the controls.
  static constexpr int kNarrowWidth = 250;
  static constexpr int kMemoHeight = 40;

  // Rebuilds both lists from their definitions (values kept by name), then
  // makes one row per sample definition and one per experiment definition.
  // The lists are not kept: ReadBack needs them (or copies in the same order).
  TCustomInfoFrame(QWidget* owner, SInfoFields& experimentInfo,
                   const SInfoFieldOptions& experimentDefs, SInfoFields& sampleInfo,
                   const SInfoFieldOptions& sampleDefs);
  ~TCustomInfoFrame() override;

  // A number field left as it was shown keeps its field's value and text.
  void ReadBack(SInfoFields& sampleInfo, SInfoFields& experimentInfo) const;
  // Every number field that was changed is empty or a number in its range;
  // otherwise a message names the first that is not, and false.
  bool CheckNumbers() const;
  // Lays the rows out for the current width and stores the content height.
  void FrameResize();

  const std::vector<SRow>& Rows() const { return rows_; }
  // Of the last layout; 0 before the first.
  int32_t ContentHeight() const { return contentHeight_; }
  // The least width at which the labels beside the controls show whole.
  int WholeLabelsWidth() const;
  // A single-line edit's height in the frame's font.
  int EditHeight() const { return editHeight_; }

protected:
  void resizeEvent(QResizeEvent* event) override;

private:
  void MakeRow(const SInfoField& field, const SInfoFieldOption& definition, bool sample,
               int32_t index);
  void ArrangeRows(bool narrow);

  std::vector<SRow> rows_;
  int32_t contentHeight_ = 0;
  int editHeight_ = 0;
};

class TCustomInfoForm : public QDialog {
  Q_OBJECT
public:
  static constexpr int kLowerPanelHeight = 41;

  // The lists are edited in place by GetInfoFields only.
  TCustomInfoForm(QWidget* owner, SInfoFields& experimentInfo,
                  const SInfoFieldOptions& experimentDefs, SInfoFields& sampleInfo,
                  const SInfoFieldOptions& sampleDefs);

  void GetInfoFields(SInfoFields& sampleInfo, SInfoFields& experimentInfo) const;
  // Places the panels and fits the window's height to the frame's content.
  void FormResize();
  TCustomInfoFrame* Frame() const { return frame_; }
  // Closes only when every number field reads in its range.
  void accept() override;

protected:
  void resizeEvent(QResizeEvent* event) override;

private:
  QWidget* upperPanel_;  // children
  QWidget* lowerPanel_;
  TCustomInfoFrame* frame_;
  QPushButton* buttonOk_;
  QPushButton* buttonCancel_;
};
