#include "forms/views/file_dialogs.h"

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QListView>
#include <QSplitter>
#include <QToolButton>
#include <QTreeView>

#include <gtest/gtest.h>

#include <string>

#include "forms/dialogs/custom_info_form.h"
#include "forms/main/main_window_fixture.h"
#include "forms/program_options.h"
#include "forms/prompt_service.h"
#include "forms/views/frame_data_info.h"
#include "test_support.h"

namespace {

const std::string kSaveFilter =
    "Experiment and data (*.exp/*.d01)|*.exp|Experiment and data in ASCII format (*.exp/*.dat)|"
    "*.dat|Experiment only (*.exp)|*.exp|Experiment and data in TDMS format (*.tdms)|*.tdms";

TEST(FileDialogFilter, PatternsComeFromThePatternPieces) {
  struct SCase {
    std::string filter;
    QStringList expected;
  };
  const SCase cases[] = {
      {"Exp Files (*.exp)|*.exp|All Files (*.*)|*.*",
       {"Exp Files (*.exp) (*.exp)", "All Files (*.*) (*.*)"}},
      {"Experiment and data (*.exp/*.d01)|*.exp", {"Experiment and data (*.exp/*.d01) (*.exp)"}},
      {"Logs|*.log;*.txt|", {"Logs (*.log *.txt)"}},
      {"Anything", {"Anything (*)"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ToQtNameFilters(c.filter), c.expected) << c.filter;
}

TEST(FileDialogFilter, IndexIsOneBasedAndFollowsTheChoice) {
  SProgramOptions options;
  SSaveFileDialog dialog(nullptr, {}, {}, {}, {}, &options);
  dialog.SetFilter(kSaveFilter);
  EXPECT_EQ(dialog.FilterIndex(), 1);
  auto* types = dialog.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
  ASSERT_NE(types, nullptr);
  EXPECT_EQ(types->itemText(1).toStdString(), "Experiment and data in ASCII format (*.exp/*.dat)");
  dialog.SetFilterIndex(3);
  EXPECT_EQ(dialog.FilterIndex(), 3);
  types->setCurrentIndex(1);
  EXPECT_EQ(dialog.FilterIndex(), 2);
}

SInfoFieldOptions OperatorDefinition() {
  SInfoFieldOptions defs;
  defs.options.push_back(SInfoFieldOption::FromNameAndType("Operator", kInfoText));
  return defs;
}

SInfoFields OperatorAnn() {
  SInfoFields info;
  info.fields.emplace_back("Operator", kInfoText).text = "Ann";
  return info;
}

class SaveDialogTest : public ::testing::Test {
protected:
  SaveDialogTest() {
    dialog_.setWindowTitle("Save experiment");
    dialog_.SetFilter(kSaveFilter);
    dialog_.SetDefaultExt("exp");
    dialog_.SetInitialDir(dir_.string());
    dialog_.SetExperimentName("echo");
  }
  QLineEdit* NameEdit() { return dialog_.findChild<QLineEdit*>(QStringLiteral("EditName")); }

  std::filesystem::path dir_ = TestScratchDir();
  SProgramOptions options_;
  SInfoFieldOptions sampleDefs_ = OperatorDefinition();
  SInfoFields sample_ = OperatorAnn();
  SInfoFields exp_;
  SSaveFileDialog dialog_{nullptr, exp_, {}, sample_, sampleDefs_, &options_};
  ScriptedPrompts prompts_;
  SPromptScope scope_{prompts_};
};

TEST_F(SaveDialogTest, OpensLargerAndTheNameEditFollowsTheWidth) {
  dialog_.show();
  const QSize system = dialog_.SystemDialogSize();
  ASSERT_FALSE(system.isEmpty());
  EXPECT_EQ(dialog_.size(), system + QSize(250, 20));
  auto* side = dialog_.findChild<QWidget*>(QStringLiteral("PanelSide"));
  for (const QSize size : {dialog_.size(), QSize(900, 640)}) {
    dialog_.resize(size);
    EXPECT_EQ(NameEdit()->width(), dialog_.width() - 355);
    EXPECT_EQ(side->height(), dialog_.height());
    EXPECT_EQ(side->width(), 246);
  }
  EXPECT_TRUE(dialog_.findChild<QWidget*>(QStringLiteral("GroupOptions"))->isVisible());
}

TEST_F(SaveDialogTest, ANewNameIsAcceptedWithTheDefaultExtension) {
  dialog_.SetSaveAsciiCopy(true);
  prompts_.modal = [](QDialog& d) {
    auto& save = static_cast<SSaveFileDialog&>(d);
    save.selectFile(QStringLiteral("run7"));
    save.accept();
    return save.result() == QDialog::Accepted;
  };
  ASSERT_TRUE(Prompts().RunModal(dialog_));
  EXPECT_EQ(dialog_.FileName(), (dir_ / "run7.exp").string());
  EXPECT_EQ(dialog_.FilterIndex(), 1);
  EXPECT_EQ(dialog_.ExperimentName(), "echo");
  EXPECT_TRUE(dialog_.SaveAsciiCopy());
  EXPECT_FALSE(dialog_.CopySampleDescription());
  EXPECT_TRUE(prompts_.messages.empty()) << "a new name asks nothing";
}

TEST_F(SaveDialogTest, AnExistingFileIsReplacedOnlyAfterYes) {
  WriteFileBytes(dir_ / "old.exp", "[general]\n");
  for (const auto answer : {SPromptService::Answer::kNo, SPromptService::Answer::kYes}) {
    prompts_.answer = answer;
    dialog_.show();
    dialog_.selectFile(QString::fromStdString((dir_ / "old.exp").string()));
    dialog_.accept();
    ASSERT_EQ(prompts_.messages.size(), answer == SPromptService::Answer::kNo ? 1u : 2u);
    EXPECT_EQ(prompts_.messages.back(), "old.exp already exists.\nDo you want to replace it?");
    EXPECT_EQ(dialog_.isVisible(), answer == SPromptService::Answer::kNo);
  }
  EXPECT_EQ(dialog_.result(), QDialog::Accepted);
}

TEST_F(SaveDialogTest, CancelStillTakesTheNameAndInformationBack) {
  NameEdit()->setText(QStringLiteral("renamed"));
  auto* frame = dialog_.InfoFrame();
  static_cast<QLineEdit*>(frame->Rows()[0].Control)->setText(QStringLiteral("Bo"));
  dialog_.findChild<QAbstractButton*>(QStringLiteral("CheckBoxCopySample"))->click();
  dialog_.reject();
  EXPECT_EQ(dialog_.result(), QDialog::Rejected);
  EXPECT_EQ(dialog_.ExperimentName(), "renamed");
  EXPECT_EQ(dialog_.SampleInfo().fields[0].text, "Bo");
  EXPECT_TRUE(dialog_.CopySampleDescription());
  EXPECT_EQ(sample_.fields[0].text, "Ann") << "the caller's list is not touched";
}

// The places and the detail columns show their whole titles and entries:
// the places pane takes the width its names need from the splitter.
TEST(OpenDialog, PlacesAndColumnsAreWideEnoughForWhatTheyHold) {
  const auto dir = TestScratchDir();
  WriteFileBytes(dir / "a rather long experiment file name.exp", "[general]\n");
  SProgramOptions options;
  SOpenFileDialog dialog(nullptr, &options);
  dialog.SetInitialDir(dir.string());
  dialog.setViewMode(QFileDialog::Detail);
  dialog.show();
  QApplication::processEvents();
  auto* places = dialog.findChild<QListView*>(QStringLiteral("sidebar"));
  ASSERT_NE(places, nullptr);
  EXPECT_GE(places->width(), places->sizeHintForColumn(0));
  auto* split = qobject_cast<QSplitter*>(places->parentWidget());
  ASSERT_NE(split, nullptr);
  EXPECT_GE(split->sizes().value(0), places->sizeHintForColumn(0));
  auto* details = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
  ASSERT_NE(details, nullptr);
  const QHeaderView* header = details->header();
  for (int i = 0; i < header->count(); ++i) {
    const QString title = header->model()->headerData(i, Qt::Horizontal).toString();
    SCOPED_TRACE(title.toStdString());
    EXPECT_GT(header->sectionSize(i), header->fontMetrics().horizontalAdvance(title));
  }
}

// A dialog of a window comes up over that window, wherever it stands, not
// in the screen's corner.
TEST(OpenDialog, ComesUpOverItsOwner) {
  QWidget owner;
  owner.setGeometry(400, 300, 1000, 700);
  owner.show();
  SProgramOptions options;
  SOpenFileDialog dialog(&owner, &options);
  dialog.setWindowFlag(Qt::Window);
  dialog.show();
  EXPECT_LE((dialog.frameGeometry().center() - owner.frameGeometry().center()).manhattanLength(), 4)
      << dialog.pos().x() << "," << dialog.pos().y();
}

TEST(OpenDialog, PreviewFollowsTheSelectionWhateverTheToggle) {
  const auto dir = TestScratchDir();
  WriteFileBytes(dir / "a.exp", "[general]\nname = Alpha\n");
  WriteFileBytes(dir / "b.exp", "[general]\nname = Beta\n");
  SProgramOptions options;
  SOpenFileDialog dialog(nullptr, &options);
  dialog.SetFilter("Exp Files (*.exp)|*.exp|All Files (*.*)|*.*");
  dialog.SetInitialDir(dir.string());
  dialog.SetMultiSelect(true);
  dialog.show();
  EXPECT_EQ(dialog.size(), dialog.SystemDialogSize() + QSize(280, 0));
  auto* toggle = dialog.findChild<QToolButton*>(QStringLiteral("PreviewButton"));
  ASSERT_NE(toggle, nullptr);
  EXPECT_TRUE(toggle->isVisible());
  auto* name = dialog.Preview()->findChild<QLineEdit*>(QStringLiteral("EditName"));
  for (const char* file : {"a.exp", "b.exp"}) {
    toggle->click();
    emit dialog.currentChanged(QString::fromStdString((dir / file).string()));
    EXPECT_EQ(name->text(), file[0] == 'a' ? "Alpha" : "Beta");
  }
  EXPECT_FALSE(dialog.PreviewToggleState()) << "clicked twice";
  toggle->click();
  EXPECT_TRUE(dialog.PreviewToggleState());

  dialog.selectFile(QString::fromStdString((dir / "b.exp").string()));
  dialog.accept();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.FileName(), (dir / "b.exp").string());
  EXPECT_EQ(dialog.FileNames(), std::vector<std::string>{(dir / "b.exp").string()});
}

}  // namespace
