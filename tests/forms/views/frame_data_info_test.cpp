#include "forms/views/frame_data_info.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <string>

#include "experiment/experiment.h"
#include "forms/main/main_window_fixture.h"
#include "forms/views/form_data_info.h"
#include "forms/views/frame_view.h"
#include "test_support.h"

namespace {

std::string Memo(const QWidget& w, const char* name) {
  return w.findChild<QPlainTextEdit*>(QString::fromLatin1(name))->toPlainText().toStdString();
}
std::string EditText(const QWidget& w, const char* name) {
  return w.findChild<QLineEdit*>(QString::fromLatin1(name))->text().toStdString();
}

class FrameDataInfoTest : public ::testing::Test {
protected:
  TFrameDataInfo frame_{nullptr, SFloatRect(0.1, 0.9, 0.1, 0.9), nullptr, SViewOptions{}};
};

TEST_F(FrameDataInfoTest, ShowsAFilesSections) {
  const auto dir = TestScratchDir();
  const std::string header =
      "[general]\r\nversion = 2\r\n"
      "[text]\r\n  Sample A  \r\n\r\n   \r\nfrozen\r\n"
      "[sweep]\r\nX = 10\r\n\r\nY = 2\r\n"
      "[program]\r\nd1 = 1u\r\n\r\n  [not a section\r\ndetect\r\n[axes]\r\nX\r\n";
  WriteFileBytes(dir / "a.exp", header);
  frame_.ShowFile((dir / "a.exp").string());
  EXPECT_EQ(EditText(frame_, "EditName"), "unknown");
  EXPECT_EQ(Memo(frame_, "MemoSampleDescription"), "Sample A  \nfrozen");
  EXPECT_EQ(Memo(frame_, "MemoExpDescription"), "X = 10\nY = 2");
  EXPECT_EQ(Memo(frame_, "MemoPPL"), "d1 = 1u\n\n  [not a section\ndetect");
  EXPECT_EQ(frame_.findChild<QLabel*>(QStringLiteral("LabelFileName"))->text().toStdString(),
            (dir / "a.exp").string());
  EXPECT_NE(Memo(frame_, "MemoFullText").find("[axes]"), std::string::npos);

  WriteFileBytes(dir / "b.exp", "[general]\nname = Echo\n");
  frame_.ShowFile((dir / "b.exp").string());
  EXPECT_EQ(EditText(frame_, "EditName"), "Echo");
  EXPECT_EQ(Memo(frame_, "MemoPPL"), "");

  frame_.ShowFile((dir / "missing.exp").string());
  frame_.ShowFile(dir.string());
  EXPECT_EQ(EditText(frame_, "EditName"), "Echo") << "nothing happens without a file";
}

TEST_F(FrameDataInfoTest, AnUnsavedExperimentSaysSo) {
  SExperiment e;
  e.name = "Draft";
  e.programText = {"p1 = 10n", "detect"};
  frame_.ShowExperiment(&e);
  EXPECT_EQ(EditText(frame_, "EditName"), "Draft");
  EXPECT_EQ(Memo(frame_, "MemoFullText"), "This experiment is not saved.");
  EXPECT_EQ(Memo(frame_, "MemoPPL"), "p1 = 10n\ndetect");
  EXPECT_FALSE(frame_.OwnsContent());

  // The data information window names it by its file: none.
  TFormDataInfo form(nullptr, SFloatRect(0.1, 0.9, 0.1, 0.9), nullptr, SViewOptions{}, &e);
  EXPECT_EQ(form.windowTitle(), "");
  EXPECT_EQ(form.Frame()->Experiment(), &e);
}

TEST_F(FrameDataInfoTest, ThePlotPageLoadsAFileOnce) {
  const auto dir = TestScratchDir();
  SExperiment e;
  e.name = "Saved";
  const std::string path = (dir / "s.exp").string();
  ASSERT_TRUE(e.SaveToFiles(path, SSaveFormat{}, true, "", false));
  // Shown from memory, its file gives the full text.
  e.fileName = path;
  frame_.ShowExperiment(&e);
  EXPECT_NE(Memo(frame_, "MemoFullText").find("Saved"), std::string::npos);
  TFormDataInfo form(nullptr, SFloatRect(), nullptr, SViewOptions{}, &e);
  EXPECT_EQ(form.windowTitle().toStdString(), path);

  frame_.ShowFile(path);
  EXPECT_EQ(frame_.Experiment(), nullptr) << "not before the Plot page shows";
  frame_.PageControl()->setCurrentIndex(TFrameDataInfo::kPagePlot);
  SExperiment* loaded = frame_.Experiment();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(std::string(loaded->GetName()), "Saved");
  frame_.PageControl()->setCurrentIndex(TFrameDataInfo::kPageText);
  frame_.PageControl()->setCurrentIndex(TFrameDataInfo::kPagePlot);
  EXPECT_EQ(frame_.Experiment(), loaded);
  // A file shown while the Plot page is up is loaded at once.
  frame_.ShowFile(path);
  EXPECT_NE(frame_.Experiment(), nullptr);
  EXPECT_EQ(frame_.View()->BaseId(), TFrameView::kNoSubscriptions);
}

// Chooses a folder as a user would.
class FolderPrompts : public ScriptedPrompts {
public:
  std::string ChooseDirectory(QWidget*, const std::string& title,
                              const std::string& directory) override {
    asked = title + "|" + directory;
    return chosen;
  }
  std::string asked;
  std::string chosen;
};

TEST(DirDialog, TakesTheChosenFolderOnly) {
  FolderPrompts prompts;
  SPromptScope scope(prompts);
  TDirDialog dialog;
  dialog.Title = "Data folder";
  dialog.Directory = "/data";
  EXPECT_FALSE(dialog.Execute());
  EXPECT_EQ(prompts.asked, "Data folder|/data");
  EXPECT_EQ(dialog.Directory, "/data");
  prompts.chosen = "/data/new";
  EXPECT_TRUE(dialog.Execute());
  EXPECT_EQ(dialog.Directory, "/data/new");
}

}  // namespace
