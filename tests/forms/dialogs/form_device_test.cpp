// The device configuration window: what it sends for each user action, what
// it shows from the mirror, the access rules and the assign modes; and in the
// main window over the in-process server.
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QToolButton>
#include <QTreeWidget>

#include <QAbstractButton>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>

#include "forms/dialogs/device_test_image.h"
#include "forms/dialogs/form_device.h"
#include "forms/main/main_window_fixture.h"
#include "forms/tools/gpib_command_form.h"
#include "forms/widget_lookup.h"
#include "framework/device_interface.h"
#include "net/server.h"
#include "runner/spectrometer.h"

namespace fs = std::filesystem;

namespace {

QTreeWidgetItem* FindNode(QTreeWidget* tree, const std::string& prefix) {
  QTreeWidgetItemIterator it(tree);
  for (; *it; ++it)
    if ((*it)->text(0).startsWith(QString::fromStdString(prefix))) return *it;
  return nullptr;
}

// The payload of nested item id of items, unpacked.
SItemList NestedOf(const SItemList& items, int32_t id) {
  SItemList inner;
  for (const auto& item : items)
    if (item.Id == id) STCPIPSerialBlock::UnpackItems(item, inner);
  return inner;
}

class DeviceWindowTest : public RecordingMainWindowTest {
protected:
  void SetUp() override {
    RecordingMainWindowTest::SetUp();
    StartRecording();
    image_.AddType("DG535");
    image_.AddType("DUMMY");
    TestDevice& field = image_.Add("Field");
    field.AddProp("Field", SPropImage::kAccessRead | SPropImage::kAccessWrite)
        .SetRange(-100, 100, false);
    image_.FindPropImage("Field", "Field")->SetLimits(0, 10);
    SPropImage& mode =
        field.AddProp("Mode", SPropImage::kAccessRead | SPropImage::kAccessWrite, {"a", "b", "c"});
    mode.SetFlagWord(0x01);
    mode.SetSafeValue(3.0);
    field.AddKey("Port", "COM1");
    image_.Add("Scope", SDeviceImage::kStateCommError);
  }
  // A writable delay of the field device, in s up to 1 ms, stepped by 1 us.
  SPropImage& AddDelay() {
    SPropImage& delay = static_cast<TestDevice&>(*image_.FindDevice("Field"))
                            .AddProp("Delay", SPropImage::kAccessRead | SPropImage::kAccessWrite);
    delay.SetUnit("s");
    delay.SetRange(0, 1, false);
    delay.SetLimits(0, 1e-3);
    delay.SetIncrements(1e-6, 1e-9, -9);
    return delay;
  }
  std::unique_ptr<TFormDevice> Open(SFormDeviceMode mode, int level = 3) {
    auto d = std::make_unique<TFormDevice>(window_->Session(), &image_);
    d->SetMode(mode);
    d->show();
    d->SetAccessLevel(level);
    sent_.blocks.clear();
    return d;
  }
  void Select(TFormDevice& d, const std::string& prefix) {
    auto* tree = Child<QTreeWidget>(d, "DeviceTreeView");
    QTreeWidgetItem* node = FindNode(tree, prefix);
    ASSERT_NE(node, nullptr) << prefix;
    tree->setCurrentItem(node);
  }
  std::vector<const STCPIPSerialBlock*> SentOf(int code) const {
    std::vector<const STCPIPSerialBlock*> out;
    for (const auto& b : sent_.blocks)
      if (b->Code == code) out.push_back(b.get());
    return out;
  }
  TestImage image_;
};

TEST_F(DeviceWindowTest, AddNewDeviceSendsAliasAndDriverAndRefusesUnsafeAliases) {
  auto d = Open(dmBrowse);
  Select(*d, "Test spectrometer");
  auto* list = Child<QListWidget>(*d, "ListBoxDevice");
  ASSERT_EQ(list->count(), 2);
  list->setCurrentRow(0);
  auto* alias = Child<QLineEdit>(*d, "EditNewDeviceName");
  struct Case {
    const char* alias;
    bool sent;
  };
  for (const Case& c : {Case{"a,b", false}, Case{"a b", false}, Case{"", false},
                        Case{TFormDevice::kAliasPlaceholder, false}, Case{"x", true}}) {
    sent_.blocks.clear();
    prompts_.messages.clear();
    alias->setText(QString::fromLatin1(c.alias));
    Child<QPushButton>(*d, "ButtonCreateDevice")->click();
    const auto sets = SentOf(tcpSetParsCFG);
    if (!c.sent) {
      EXPECT_TRUE(sets.empty()) << c.alias;
      ASSERT_EQ(prompts_.messages.size(), 1u) << c.alias;
      continue;
    }
    ASSERT_EQ(sets.size(), 1u);
    ASSERT_EQ(sets[0]->Items.size(), 1u);
    EXPECT_EQ(sets[0]->Items[0].Id, 12);
    EXPECT_EQ(sets[0]->Items[0].GetText(), "x@@@DG535");
  }
  // The tree shows only what the image holds.
  EXPECT_EQ(FindNode(Child<QTreeWidget>(*d, "DeviceTreeView"), "x"), nullptr);
}

TEST_F(DeviceWindowTest, DeleteAsksAndNoSendsNothing) {
  auto d = Open(dmBrowse);
  Select(*d, "Field");
  sent_.blocks.clear();
  prompts_.answer = SPromptService::Answer::kNo;
  Child<QToolButton>(*d, "ButtonDeviceCFGDelete")->click();
  ASSERT_EQ(prompts_.messages.size(), 1u);
  EXPECT_EQ(prompts_.messages[0], "Do you want to delete device Field?");
  EXPECT_TRUE(SentOf(tcpSetParsCFG).empty());
  prompts_.answer = SPromptService::Answer::kYes;
  Child<QToolButton>(*d, "ButtonDeviceCFGDelete")->click();
  const auto sets = SentOf(tcpSetParsCFG);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0]->Items[0].Id, 13);
  EXPECT_EQ(sets[0]->Items[0].GetText(), "Field");
}

TEST_F(DeviceWindowTest, FlagChoicesStartFromTheMirrorAndTheCombosWaitForTheEcho) {
  auto d = Open(dmBrowse);
  Select(*d, "Mode");
  EXPECT_FALSE(Child<QLineEdit>(*d, "EditMinValue")->isEnabled());
  EXPECT_EQ(Child<QLineEdit>(*d, "EditMinValue")->text(), "0");
  EXPECT_EQ(Child<QLineEdit>(*d, "EditMaxValue")->text(), "2");
  // A safe value past the list shows the first item.
  EXPECT_EQ(Child<QComboBox>(*d, "SafeValueEditor")->currentIndex(), 0);
  struct Case {
    const char* combo;
    int index;
    int32_t flags;
  };
  for (const Case& c : {Case{"ComboBoxAppearence", 1, 0x03}, Case{"ComboBoxConfigLoad", 2, 0x21},
                        Case{"ComboBoxConfigUnload", 1, 0x101}}) {
    sent_.blocks.clear();
    auto* combo = Child<QComboBox>(*d, c.combo);
    combo->setCurrentIndex(c.index);
    emit combo->activated(c.index);
    const auto sets = SentOf(tcpSetParsCFG);
    ASSERT_EQ(sets.size(), 1u) << c.combo;
    EXPECT_EQ(Find(sets[0]->Items, 9)->GetText(), "Field");
    const SItemList device = NestedOf(sets[0]->Items, 11);
    int32_t index = -1, flags = -1;
    Find(device, 6)->GetInt(index);
    EXPECT_EQ(index, 1);
    Find(NestedOf(device, 8), 4)->GetInt(flags);
    EXPECT_EQ(flags, c.flags) << c.combo;
    // Until the server's echo the combo shows the mirror's word.
    EXPECT_EQ(Child<QComboBox>(*d, c.combo)->currentIndex(), 0) << c.combo;
  }
  // A list choice is sent; the mirror keeps its value until the echo.
  sent_.blocks.clear();
  auto* value = Child<QComboBox>(*d, "ValueEditor");
  value->setCurrentIndex(2);
  emit value->activated(2);
  ASSERT_EQ(SentOf(tcpSetParsCFG).size(), 1u);
  EXPECT_EQ(image_.FindPropImage("Field", "Mode")->GetValue(), 0);
}

TEST_F(DeviceWindowTest, NumericFieldsRefuseBadTextAndSendNothing) {
  auto d = Open(dmBrowse);
  Select(*d, "Field: ");
  struct Case {
    const char* field;
    const char* name;
  };
  for (const Case& f :
       {Case{"EditMinValue", "Minimum value"}, Case{"EditMaxValue", "Maximum value"},
        Case{"ValueEditor", "Current value"}, Case{"SafeValueEditor", "Safe value"}}) {
    auto* edit = Child<QLineEdit>(*d, f.field);
    ASSERT_NE(edit, nullptr) << f.field;
    const QString before = edit->text();
    for (const char* text : {"abc", "1e999", "", "1e30"}) {
      sent_.blocks.clear();
      prompts_.messages.clear();
      edit->setText(QString::fromLatin1(text));
      edit->setModified(true);
      emit edit->editingFinished();
      EXPECT_TRUE(SentOf(tcpSetParsCFG).empty()) << f.field << " " << text;
      ASSERT_EQ(prompts_.messages.size(), 1u) << f.field << " " << text;
      EXPECT_NE(prompts_.messages[0].find(f.name), std::string::npos) << prompts_.messages[0];
      EXPECT_EQ(edit->text(), before);
    }
  }
  // A good value goes out as item 9 of the property.
  sent_.blocks.clear();
  auto* value = Child<QLineEdit>(*d, "ValueEditor");
  value->setText("2.5");
  value->setModified(true);
  emit value->editingFinished();
  const auto sets = SentOf(tcpSetParsCFG);
  ASSERT_EQ(sets.size(), 1u);
  double sent = 0;
  Find(NestedOf(NestedOf(sets[0]->Items, 11), 8), 9)->GetDouble(sent);
  EXPECT_EQ(sent, 2.5);
}

// A numeric property's editors are spin edits in its unit: the current value
// typed with a prefix is sent on Enter, which leaves the window open, and an
// arrow step sends the value one increment on.
TEST_F(DeviceWindowTest, PropertyEditorsTakeTheUnitAndSendOnEnterAndArrowSteps) {
  AddDelay();
  auto d = Open(dmBrowse);
  Select(*d, "Delay");
  auto sentValue = [&](int32_t item) {
    const auto sets = SentOf(tcpSetParsCFG);
    double v = -1;
    if (sets.size() == 1) Find(NestedOf(NestedOf(sets[0]->Items, 11), 8), item)->GetDouble(v);
    return v;
  };
  auto* value = Child<QLineEdit>(*d, "ValueEditor");
  ASSERT_NE(value, nullptr);
  EXPECT_TRUE(value->text().endsWith(QStringLiteral("s"))) << value->text().toStdString();
  value->setFocus();
  value->selectAll();
  QTest::keyClicks(value, QStringLiteral("250 us"));
  QTest::keyClick(value, Qt::Key_Return);
  EXPECT_NEAR(sentValue(9), 250e-6, 1e-15);
  EXPECT_TRUE(d->isVisible());

  sent_.blocks.clear();
  QTest::keyClick(value, Qt::Key_Up);
  EXPECT_NEAR(sentValue(9), 251e-6, 1e-15);

  // The limits are in the unit too; outside the full range is refused by name.
  sent_.blocks.clear();
  auto* maximum = Child<QLineEdit>(*d, "EditMaxValue");
  maximum->selectAll();
  QTest::keyClicks(maximum, QStringLiteral("2 ms"));
  QTest::keyClick(maximum, Qt::Key_Return);
  EXPECT_NEAR(sentValue(11), 2e-3, 1e-15);
}

// A value or safe value not known (NaN: a write-only property whose stored
// value was refused) shows in the device window as an empty field with the
// grey "not known" placeholder, a number field's and a list's alike; a value
// typed there is sent as before.
TEST_F(DeviceWindowTest, AValueNotKnownShowsAsNotKnownAndATypedValueIsSent) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto& field = static_cast<TestDevice&>(*image_.FindDevice("Field"));
  SPropImage& power = field.AddProp("Power", SPropImage::kAccessWrite);
  power.SetUnit("dBm");
  power.SetRange(-100, 20, false);
  power.SetLimits(-100, 20);
  power.SetValue(nan);
  power.SetSafeValue(nan);
  SPropImage& band = field.AddProp("Band", SPropImage::kAccessWrite, {"L", "X"});
  band.SetValue(nan);
  band.SetSafeValue(nan);
  auto d = Open(dmBrowse);
  const struct {
    const char* node;
    const char* editor;
  } places[] = {{"Power", "ValueEditor"},
                {"Power", "SafeValueEditor"},
                {"Band", "ValueEditor"},
                {"Band", "SafeValueEditor"}};
  for (const auto& p : places) {
    SCOPED_TRACE(std::string(p.node) + " " + p.editor);
    ASSERT_NO_FATAL_FAILURE(Select(*d, p.node));
    if (auto* combo = d->findChild<QComboBox*>(p.editor)) {
      EXPECT_EQ(combo->currentIndex(), -1);
      EXPECT_EQ(combo->currentText(), "");
      EXPECT_EQ(combo->placeholderText(), "not known");
      continue;
    }
    auto* edit = Child<QLineEdit>(*d, p.editor);
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->text(), "");
    EXPECT_EQ(edit->placeholderText(), "not known");
  }
  for (auto* edit : d->findChildren<QLineEdit*>())
    EXPECT_FALSE(edit->text().contains("nan")) << edit->objectName().toStdString();

  ASSERT_NO_FATAL_FAILURE(Select(*d, "Power"));
  sent_.blocks.clear();
  auto* value = Child<QLineEdit>(*d, "ValueEditor");
  value->setFocus();
  QTest::keyClicks(value, QStringLiteral("5 dBm"));
  QTest::keyClick(value, Qt::Key_Return);
  const auto sets = SentOf(tcpSetParsCFG);
  ASSERT_EQ(sets.size(), 1u);
  double sent = 0;
  Find(NestedOf(NestedOf(sets[0]->Items, 11), 8), 9)->GetDouble(sent);
  EXPECT_EQ(sent, 5);
}

// At its default size every caption of the window shows whole.
TEST_F(DeviceWindowTest, EveryCaptionShowsWholeAtTheDefaultSize) {
  image_.Add("Generator");
  auto d = Open(dmBrowse);
  for (const char* node : {"Field", "Field: ", "Generator"}) {
    Select(*d, node);
    QApplication::processEvents();
    for (auto* label : d->findChildren<QLabel*>()) {
      if (!label->isVisible() || label->text().isEmpty() || label->wordWrap()) continue;
      EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()))
          << node << ": " << label->text().toStdString();
    }
    for (auto* button : d->findChildren<QAbstractButton*>()) {
      if (!button->isVisible() || button->text().isEmpty()) continue;
      EXPECT_GE(button->width(), button->fontMetrics().horizontalAdvance(button->text()))
          << node << ": " << button->text().toStdString();
    }
    // The device's name beside its six state buttons.
    auto* name = Child<QLineEdit>(*d, "EditDeviceName");
    if (name->isVisible()) {
      EXPECT_GE(name->width(), name->fontMetrics().horizontalAdvance(name->text()) + 8)
          << node << ": " << name->text().toStdString();
    }
  }
  std::filesystem::create_directories(MORVASK_ARTIFACT_DIR);
  d->grab().save(QStringLiteral(MORVASK_ARTIFACT_DIR "/device_dialog.png"));
}

TEST_F(DeviceWindowTest, AccessLevelGatesKeysStateButtonsAndPropertyPage) {
  auto d = Open(dmBrowse, 1);
  Select(*d, "Scope");
  EXPECT_EQ(Child<QTreeWidget>(*d, "DeviceTreeView")
                ->currentItem()
                ->data(0, TFormDevice::kImageRole)
                .toInt(),
            TFormDevice::kImageError);
  EXPECT_FALSE(Child<QTableWidget>(*d, "ValueListEditor")->isEnabled());
  for (const char* b : {"ButtonDeviceDisable", "ButtonDeviceSuspend", "ButtonDeviceActivate"})
    EXPECT_FALSE(Child<QToolButton>(*d, b)->isEnabled()) << b;
  d->SetAccessLevel(3);
  EXPECT_TRUE(Child<QTableWidget>(*d, "ValueListEditor")->isEnabled());
  EXPECT_TRUE(Child<QToolButton>(*d, "ButtonDeviceDisable")->isEnabled());
  EXPECT_FALSE(Child<QToolButton>(*d, "ButtonDeviceSuspend")->isEnabled());
  EXPECT_TRUE(Child<QToolButton>(*d, "ButtonDeviceActivate")->isEnabled());
  d->SetAccessLevel(1);
  Select(*d, "Field: ");
  EXPECT_FALSE(Child<QWidget>(*d, "PanelProperty")->isEnabled());
}

TEST_F(DeviceWindowTest, AssignModesThroughTheModalRun) {
  {
    TFormDevice d(window_->Session(), &image_);
    d.SetMode(dmAssign);
    d.FVariableName = "v";
    d.FPropertyText = "Field@Field";
    d.FVariableKind = 2;
    prompts_.modal = [](QDialog& dialog) {
      dialog.show();
      EXPECT_TRUE(Child<QRadioButton>(dialog, "RadioButtonRead")->isChecked());
      EXPECT_TRUE(Child<QPushButton>(dialog, "ButtonOk")->isEnabled());
      Child<QPushButton>(dialog, "ButtonOk")->click();
      return dialog.result() == QDialog::Accepted;
    };
    ASSERT_TRUE(Prompts().RunModal(d));
    EXPECT_EQ(d.FVariableKind, 0);
    EXPECT_EQ(d.FPropertyText, "Field@Field");
  }
  {
    TFormDevice d(window_->Session(), &image_);
    d.SetMode(dmAssign);
    d.FPropertyText = "Field";
    bool selected = true;
    prompts_.modal = [&selected](QDialog& dialog) {
      dialog.show();
      selected = Child<QTreeWidget>(dialog, "DeviceTreeView")->currentItem() != nullptr;
      dialog.reject();
      return false;
    };
    EXPECT_FALSE(Prompts().RunModal(d));
    EXPECT_FALSE(selected);
  }
}

// The window in the main window, on the in-process server.
class DeviceWindowOnServerTest : public MainWindowTest {
protected:
  void StartServer() {
    // Two files of one configuration, so that loading the other is a change.
    const fs::path cfg = dir_ / "cfg";
    fs::create_directories(cfg);
    fs::copy_file(ExampleFile("dummy.cfg"), cfg / "dummy.cfg");
    fs::copy_file(ExampleFile("dummy.cfg"), cfg / "other.cfg");
    fs::copy_file(ExampleFile("dummy.cfp"), cfg / "dummy.cfp");
    Start("Priority=0\n[dir]\ncfgdir=" + cfg.string() + "\ntpldir=" + dir_.string() +
          "\ndatdir=" + dir_.string() + "\n[Network]\nServer=0\n[Action]\nStartupMode=1\n");
    Load("dummy.cfg");
  }
  void Load(const std::string& file) {
    window_->Session().Send(STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, 0, 1, file));
    ASSERT_TRUE(PumpUntil([&] {
      return window_->Session().Spectrometer().FindDevice("Field") != nullptr;
    })) << window_->Session().Spectrometer().GetDeviceCount()
        << "\n"
        << [this] {
             std::string t;
             for (const auto& l : LogLines()) t += l + "\n";
             return t;
           }();
  }
};

TEST_F(DeviceWindowOnServerTest, AddedDeviceShowsAfterTheEchoAndTheToggleClosesQueued) {
  StartServer();
  window_->DeviceConfigExecute();
  TFormDevice* d = window_->DeviceWindow();
  ASSERT_NE(d, nullptr);
  d->SetAccessLevel(3);
  auto* tree = Child<QTreeWidget>(*d, "DeviceTreeView");
  ASSERT_NE(FindNode(tree, "Field"), nullptr);
  tree->setCurrentItem(tree->topLevelItem(0));
  auto* list = Child<QListWidget>(*d, "ListBoxDevice");
  const auto found = list->findItems(QStringLiteral("DUMMY"), Qt::MatchExactly);
  ASSERT_FALSE(found.isEmpty());
  list->setCurrentItem(found.front());
  Child<QLineEdit>(*d, "EditNewDeviceName")->setText(QStringLiteral("x"));
  Child<QPushButton>(*d, "ButtonCreateDevice")->click();
  EXPECT_EQ(FindNode(tree, "x"), nullptr);
  EXPECT_TRUE(PumpUntil([&] { return FindNode(tree, "x") != nullptr; }));

  // The command again closes it through the queued close message.
  window_->DeviceConfigExecute();
  EXPECT_NE(window_->DeviceWindow(), nullptr);
  window_->PumpBlocks();
  EXPECT_EQ(window_->DeviceWindow(), nullptr);
  EXPECT_FALSE(window_->Session().HasToolWindow(TFormDevice::kCloseCode));
}

TEST_F(DeviceWindowOnServerTest, ANewConfigurationRebuildsTheBrowserWithoutTheOldSelection) {
  StartServer();
  bool closed = false;
  window_->Session().RegisterToolWindow(99, {[&closed] { closed = true; }, {}});
  window_->DeviceConfigExecute();
  TFormDevice* d = window_->DeviceWindow();
  auto* tree = Child<QTreeWidget>(*d, "DeviceTreeView");
  tree->setCurrentItem(FindNode(tree, "Field"));
  window_->Session().Send(
      STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, 0, 1, "other.cfg"));
  ASSERT_TRUE(PumpUntil([&] { return closed; }));
  // Another window bound to the old configuration went; the browser stayed
  // and dropped its selection.
  EXPECT_TRUE(closed);
  EXPECT_FALSE(window_->Session().HasToolWindow(99));
  ASSERT_EQ(window_->DeviceWindow(), d);
  EXPECT_EQ(tree->currentItem(), nullptr);
  EXPECT_NE(FindNode(tree, "Field"), nullptr);
  EXPECT_FALSE(d->Loading());
}

}  // namespace

namespace {

// The Terminal button opens the terminal of the device's text session, at
// Expert level, where this program holds the devices.
TEST_F(DeviceWindowOnServerTest, TerminalButtonOpensTheDeviceSessionsTerminal) {
  StartServer();
  SInterfaceSession* session = nullptr;
  {
    SServer& server = *window_->LocalServer();
    const auto lock = server.Lock();
    session =
        server.Spectrometer().GetDeviceInterface()->OpenSession("DUMMYTB", "Field", nullptr, 0);
  }
  ASSERT_NE(session, nullptr);
  window_->DeviceConfigExecute();
  TFormDevice* d = window_->DeviceWindow();
  ASSERT_NE(d, nullptr);
  auto* tree = Child<QTreeWidget>(*d, "DeviceTreeView");
  auto* terminal = Child<QToolButton>(*d, "ButtonTerminal");
  d->SetAccessLevel(2);
  tree->setCurrentItem(FindNode(tree, "Field"));
  EXPECT_FALSE(terminal->isEnabled());
  d->SetAccessLevel(3);
  tree->setCurrentItem(FindNode(tree, "Digitizer"));
  tree->setCurrentItem(FindNode(tree, "Field"));
  ASSERT_TRUE(terminal->isEnabled());
  terminal->click();
  ASSERT_NE(session->GetCommandWindow(), nullptr);
  auto* form = static_cast<SCommandWindowLink*>(session->GetCommandWindow())->Form();
  EXPECT_TRUE(form->isVisible());
  EXPECT_TRUE(form->windowTitle().startsWith("Text-Based Command Interface ("));
  EXPECT_TRUE(prompts_.messages.empty());

  // A device without a text session says so.
  tree->setCurrentItem(FindNode(tree, "Digitizer"));
  terminal->click();
  ASSERT_EQ(prompts_.messages.size(), 1u);
  EXPECT_EQ(prompts_.messages[0], "The device Digitizer has no text-based session.");
}

}  // namespace

namespace {

// A value typed into the property page and left without Enter, then OK
// pressed as the lab presses it: sent, or refused with its text quoted while
// the window stays open and nothing is sent.
TEST_F(DeviceWindowTest, OkTakesAValueTypedWithoutEnter) {
  AddDelay();
  struct Case {
    const char* typed;
    const char* said;  // nullptr: sent
  };
  for (const Case& c :
       {Case{"2,5 us", "Current value: \"2,5 us\" is not a number."},
        Case{"2 ms", "Current value: 2 ms is outside 0 s .. 1 ms."}, Case{"250.5 us", nullptr}}) {
    SCOPED_TRACE(c.typed);
    auto d = Open(dmBrowse);
    Select(*d, "Delay");
    // The page's new editors show once the loop runs, as they do for the lab.
    QApplication::processEvents();
    auto* value = Child<QLineEdit>(*d, "ValueEditor");
    ASSERT_NE(value, nullptr);
    value->setFocus();
    value->selectAll();
    QTest::keyClicks(value, QString::fromLatin1(c.typed));
    sent_.blocks.clear();
    prompts_.messages.clear();
    QTest::mouseClick(Child<QPushButton>(*d, "ButtonOk"), Qt::LeftButton);
    const auto sets = SentOf(tcpSetParsCFG);
    if (c.said) {
      EXPECT_TRUE(sets.empty());
      ASSERT_EQ(prompts_.messages.size(), 1u);
      EXPECT_EQ(prompts_.messages[0].rfind(c.said, 0), 0u) << prompts_.messages[0];
      EXPECT_TRUE(d->isVisible());
      continue;
    }
    EXPECT_TRUE(prompts_.messages.empty()) << prompts_.messages.front();
    ASSERT_EQ(sets.size(), 1u);
    double v = -1;
    Find(NestedOf(NestedOf(sets[0]->Items, 11), 8), 9)->GetDouble(v);
    EXPECT_EQ(v, 250.5e-6);
    EXPECT_FALSE(d->isVisible());
  }
}

}  // namespace
