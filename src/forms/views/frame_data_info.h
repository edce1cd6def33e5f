#pragma once
// What an experiment is: name, file, sample and experiment description, pulse
// program, the whole header text and a plot of its data. Shows an experiment
// held in memory or an experiment file on disk (the open dialog's preview).
// The unit also holds the folder chooser of the options window.
#include <QWidget>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/plot_records.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTabWidget;
class SExperiment;
class TFrameView;
struct SPrintOptions;
struct SViewOptions;

class TFrameDataInfo : public QWidget {
  Q_OBJECT
public:
  enum : int { kPageSummary = 0, kPageText = 1, kPagePlot = 2 };
  static constexpr int kMinimumHeight = 370;
  // A preview reads no more of a file than this (a header is far smaller).
  static constexpr std::size_t kMaxFileText = 4u << 20;

  // print may be null; it must outlive the frame otherwise.
  TFrameDataInfo(QWidget* owner, const SFloatRect& printBox, const SPrintOptions* print,
                 const SViewOptions& view);
  ~TFrameDataInfo() override;

  // Not owned.
  void ShowExperiment(SExperiment* experiment);
  // Nothing happens when the file does not exist.
  void ShowFile(const std::string& fileName);
  // Loads the shown file's experiment the first time the Plot page is active.
  void PageControlChange();

  SExperiment* Experiment() const { return experiment_; }
  bool OwnsContent() const { return ownsContent_; }
  const std::string& FileName() const { return fileName_; }
  TFrameView* View() const { return view_; }
  QTabWidget* PageControl() const { return pageControl_; }

  // The lines after the first line equal to header, up to the next line
  // beginning with "[", joined with "\n". Without keepEmpty, lines that are
  // empty after trimming blanks are left out (and never end the section).
  static std::string SectionLines(const std::vector<std::string>& lines, std::string_view header,
                                  bool keepEmpty);

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void BuildControls();
  void ArrangeSummary();
  void DropOwnedExperiment();
  void SetFullText(const std::string& text);

  QWidget* panelName_ = nullptr;  // children
  QLineEdit* editName_ = nullptr;
  QTabWidget* pageControl_ = nullptr;
  QWidget* summaryPage_ = nullptr;
  QLabel* labelFileName_ = nullptr;
  QLabel* labelSample_ = nullptr;
  QLabel* labelExp_ = nullptr;
  QLabel* labelPpl_ = nullptr;
  QPlainTextEdit* memoSampleDescription_ = nullptr;
  QPlainTextEdit* memoExpDescription_ = nullptr;
  QPlainTextEdit* memoPpl_ = nullptr;
  QPlainTextEdit* memoFullText_ = nullptr;
  TFrameView* view_ = nullptr;

  std::vector<std::string> fullTextLines_;  // of MemoFullText
  std::string fileName_;
  SExperiment* experiment_ = nullptr;  // shown; owned_ or the caller's
  std::unique_ptr<SExperiment> owned_;
  bool ownsContent_ = false;  // a file is shown: the frame loads its experiment
};

// A folder chooser: starts at Directory, which becomes the chosen folder.
class TDirDialog {
public:
  // False when cancelled; Directory then stays.
  bool Execute(QWidget* owner = nullptr);

  std::string Title;
  std::string Directory;
};
