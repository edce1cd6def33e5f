// The field window and the "DDI" menu on a main window whose blocks reach a
// recorder: what goes to the server, and what the controller's answers show.
#include "forms/tools/form_field.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "block_items.h"
#include "controls/dev_property_grid.h"
#include "controls/spin_edit.h"
#include "forms/dialogs/device_test_image.h"
#include "forms/main/direct_controls.h"
#include "forms/main/main_window_fixture.h"
#include "framework/field_form_options.h"
#include "net/thread_config.h"

namespace {

using Form = SFieldFormOptions;

// A device image that declares a control window of type.
class ControlledDevice : public TestDevice {
public:
  // The device starts idle. The control window is declared in the constructor, so it is already
  // part of the device when the image takes it over.
  ControlledDevice(const std::string& name, const std::string& type)
      : TestDevice(name, SDeviceImage::kStateIdle) {
    // An empty type declares no control. Such a device still takes a place in the image, which
    // lets a test make device indexes differ from menu indexes.
    if (!type.empty()) SetDirectControl(type, "Set Field");
  }
};

// Builds a configuration device by device, numbering each by its place in the image. The order of
// the AddControlled calls therefore decides the device index seen in the blocks.
class ControlImage : public TestImage {
public:
  explicit ControlImage(const std::string& file) { SetConfigFileName(file); }
  void AddControlled(const std::string& name, const std::string& type) {
    SDeviceImage* device = AppendDevice(std::make_unique<ControlledDevice>(name, type));
    // The device has been appended by now, so the count includes it: the first device gets 1 - 1 =
    // 0, the second gets 1.
    device->SetDeviceNumber(GetDeviceCount() - 1);
  }
};

// The command items of a field command block: [8: device, 11: [21: [items]]].
SItemList CommandsOf(const STCPIPSerialBlock& block) {
  // A block without a device item and a device without form commands both give an empty list.
  // Callers that index element 0 therefore check the sent command ids first.
  const SSerialBlock* device = Item(block, SSpecImage::kItemDevice);
  if (!device) return {};
  for (const SSerialBlock& item : Unpacked(*device))
    if (item.Id == SDeviceImage::kItemFormCommands) return Unpacked(item);
  return {};
}

// Plays both ends of the link. The window's requests end up in sent_.blocks, and Answer feeds the
// controller's replies back through the session. Menu entries and devices are numbered apart:
// entry 0 is "Magnet", which is device 1, because "Pulser" in front of it declares no control.
class FieldWindowTest : public RecordingMainWindowTest {
protected:
  void SetUp() override {
    RecordingMainWindowTest::SetUp();
    StartRecording();
  }
  // The window goes while the recorder its link sends into still lives.
  void TearDown() override { window_.reset(); }
  TDirectControls& Controls() { return window_->DirectControls(); }
  QMenu* Ddi() { return window_->findChild<QMenu*>("DDI"); }

  // Devices 0 "Pulser" (none), 1 "Magnet" (a field window), 2 "Probe" (another type).
  void LoadControls() {
    ControlImage image("/tmp/field.cfg");
    image.AddControlled("Pulser", "");
    image.AddControlled("Magnet", "FIELDFSWEEP");
    image.AddControlled("Probe", "PROBEPANEL");
    Feed(image.Block(tcpInfoCFGCFPfile));
  }
  // Opening the window sends a registration and a refresh request. Both are dropped here, so a
  // test that starts with OpenField finds just the blocks its own actions cause.
  TFormField* OpenField() {
    LoadControls();
    Controls().MenuItem(0)->trigger();
    TFormField* w = Controls().Window(0);
    sent_.blocks.clear();
    return w;
  }
  // The controller's answer, addressed to the window, through the pump.
  void Answer(TFormField& w, const SItemList& items) {
    // The window's id is put into the block before WriteHeader runs, and posting comes last
    // because the block's ownership moves to the session there.
    auto block = Block(tcpPeerThreadConfig, items);
    block->WindowHandle = w.FormId();
    block->WriteHeader();
    window_->Session().Post(std::move(block));
    // Waits until the link has no incoming block left, so that the window has handled the answer
    // before the test looks at it. A failing ASSERT leaves just this helper; the calling test runs
    // on.
    ASSERT_TRUE(PumpUntil([&] { return window_->Link()->IncomingCount() == 0; }));
  }
  // A controller that is ready, idle, with a switchable polarity set to +.
  void AnswerReady(TFormField& w) {
    Answer(w, {IntItem(Form::kItemCapabilities, 7), IntItem(Form::kItemPolarity, 1),
               IntItem(Form::kItemControlsEnabled, 1), IntItem(Form::kItemState, 0)});
  }
  // The command ids sent since the last clear, one list per block.
  std::vector<int32_t> SentCommands() {
    // Checks each recorded block on the way: it has to be a settings block for device position 1,
    // the "Magnet". A registration block would fail that check, so it must be removed beforehand.
    // The record itself is left alone, and callers clear it between steps.
    std::vector<int32_t> ids;
    for (const auto& b : sent_.blocks) {
      EXPECT_EQ(b->Code, tcpSetParsCFG);
      EXPECT_EQ(IntOf(*b, SSpecImage::kItemDevicePosition), 1);
      for (const SSerialBlock& item : CommandsOf(*b)) ids.push_back(item.Id);
    }
    return ids;
  }
  // The lookup matches both name and class, so a child of the right name but another widget class
  // comes back as null.
  template <class T>
  T* Child(TFormField& w, const char* name) {
    return w.findChild<T*>(QString::fromLatin1(name));
  }
};

// Follows one window through its life: opened from the menu, registered with the server, hidden
// and shown again, and closed when a configuration without controls arrives.
TEST_F(FieldWindowTest, TheMenuListsTheDeclaredControlsAndOpensTogglesAndForgetsWindows) {
  LoadControls();
  // Three devices give two entries, since "Pulser" declares no control. Entry 1 is therefore
  // device 2, "Probe".
  ASSERT_EQ(Controls().Count(), 2u);
  EXPECT_EQ(Ddi()->actions().size(), 2);
  EXPECT_EQ(Controls().MenuItem(0)->text().toStdString(), "Set Field form, Magnet");
  EXPECT_EQ(Controls().Entry(1).Type, "PROBEPANEL");

  // Another type has no window.
  Controls().MenuItem(1)->trigger();
  // The entry is listed although its type has no window here. Choosing it must create nothing and
  // register nothing with the server.
  EXPECT_EQ(Controls().Window(1), nullptr);
  EXPECT_TRUE(sent_.blocks.empty());

  Controls().MenuItem(0)->trigger();
  TFormField* w = Controls().Window(0);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->isVisible());
  // Registration, then the request for every option.
  ASSERT_EQ(Codes(), (std::vector<int>{tcpPeerThreadConfig, tcpSetParsCFG}));
  const STCPIPSerialBlock& reg = *sent_.blocks[0];
  // The registration carries the form as a packed item, which is unpacked below to compare its
  // fields with the window that was opened.
  EXPECT_EQ(IntOf(reg, SThreadConfig::kItemAppendForm), 0);
  const SSerialBlock* form = Item(reg, SThreadConfig::kItemForm);
  ASSERT_NE(form, nullptr);
  SAssociatedForm associated;
  EXPECT_EQ(associated.Deserialize(*form), 0);
  EXPECT_EQ(associated.Kind, 0);
  EXPECT_EQ(associated.WindowHandle, w->FormId());
  // This is the position in the configuration, 1, and not the menu index 0 that was used to open
  // the window.
  EXPECT_EQ(associated.DeviceIndex, 1);
  // SentCommands accepts settings blocks alone, so the registration has to go first. reg and form
  // refer into that block and must not be used after this line.
  sent_.blocks.erase(sent_.blocks.begin());
  EXPECT_EQ(SentCommands(), (std::vector<int32_t>{Form::kCommandRefresh}));

  // Chosen again: hidden; a third time: shown, the same window.
  Controls().MenuItem(0)->trigger();
  EXPECT_TRUE(w->isHidden());
  Controls().MenuItem(0)->trigger();
  EXPECT_TRUE(w->isVisible());
  // The same pointer shows that the menu hides and shows one window instead of building another,
  // which also means no second registration.
  EXPECT_EQ(Controls().Window(0), w);

  // A configuration without controls: the menu is empty, the window is
  // closed and taken off the server's list.
  sent_.blocks.clear();
  // The new configuration still has a device, so the emptied menu results from the missing control
  // and not from an empty device list.
  ControlImage empty("/tmp/other.cfg");
  empty.AddControlled("Pulser", "");
  Feed(empty.Block(tcpInfoCFGCFPfile));
  EXPECT_EQ(Controls().Count(), 0u);
  EXPECT_TRUE(Ddi()->actions().isEmpty());
  ASSERT_EQ(Codes(), (std::vector<int>{tcpPeerThreadConfig}));
  // The id is read from the window after it was closed, so the window object must still exist once
  // the configuration has been fed.
  EXPECT_EQ(IntOf(*sent_.blocks[0], SThreadConfig::kItemRemoveForm), w->FormId());
  EXPECT_FALSE(window_->Session().HasToolWindow(TFormField::kMsgDirectControls));
}

// The grid's signal is emitted directly, so no configuration has to be loaded. The edit must
// arrive as device 2, with property 5 and its value nested one and two levels down.
TEST_F(FieldWindowTest, AGridEditSendsTheDevicesPropertyValue) {
  auto* grid = window_->findChild<SDevPropertyGrid*>("DevProperty");
  emit grid->OnPropertyChanged(2, 5, 1.5e-6);
  ASSERT_EQ(Codes(), (std::vector<int>{tcpSetParsCFG}));
  const STCPIPSerialBlock& b = *sent_.blocks[0];
  EXPECT_EQ(b.Items.size(), 2u);
  // Ids count per nesting level. At the top, 8 is the device position; inside the device item 11,
  // the same number 8 holds the property's own items.
  EXPECT_EQ(IntOf(b, 8), 2);
  const SItemList device = Unpacked(*Item(b, 11));
  ASSERT_EQ(device.size(), 2u);
  int32_t property = 0;
  // Within the device, item 6 carries the property index and item 8 the packed value, whose double
  // sits under id 9.
  EXPECT_EQ(device[0].Id, 6);
  EXPECT_TRUE(device[0].GetInt(property));
  EXPECT_EQ(property, 5);
  EXPECT_EQ(device[1].Id, 8);
  const SItemList prop = Unpacked(device[1]);
  ASSERT_EQ(prop.size(), 1u);
  double value = 0;
  EXPECT_EQ(prop[0].Id, 9);
  EXPECT_TRUE(prop[0].GetDouble(value));
  // Exact equality is meant: the double travels in binary form and is not turned into text on the
  // way.
  EXPECT_EQ(value, 1.5e-6);
}

// A click is a request alone. The caption changes when the controller reports the new unit, so it
// never shows a unit that the controller has not confirmed.
TEST_F(FieldWindowTest, TheUnitButtonAsksAndTheCaptionFollowsTheAnswer) {
  TFormField* w = OpenField();
  auto* units = Child<QToolButton>(*w, "SpeedButtonUnits");
  Answer(*w, {IntItem(Form::kItemDisplayUnit, Form::kUnitT)});
  // T, then A, then G, then T again.
  const std::pair<int32_t, const char*> steps[] = {
      {Form::kUnitA, "A"}, {Form::kUnitG, "G"}, {Form::kUnitT, "T"}};
  // Holds the caption expected until the next answer. In the first turn the click asks for A while
  // the button still reads T; after the answer it reads A, which becomes the old caption of the
  // next turn.
  const char* before = "T";
  for (const auto& [unit, caption] : steps) {
    sent_.blocks.clear();
    units->click();
    ASSERT_EQ(SentCommands(), (std::vector<int32_t>{Form::kCommandDisplayUnit}));
    // Starts at -1 so that an item that cannot be read does not pass for a unit by chance.
    int32_t asked = -1;
    CommandsOf(*sent_.blocks[0])[0].GetInt(asked);
    EXPECT_EQ(asked, unit);
    EXPECT_EQ(units->text().toStdString(), before) << "changed before the answer";
    Answer(*w, {IntItem(Form::kItemDisplayUnit, unit)});
    EXPECT_EQ(units->text().toStdString(), caption);
    before = caption;
  }
}

// QToolButton::click() goes through press, release and click in one call, so the recorded commands
// show which of the three handlers sent what.
TEST_F(FieldWindowTest, ArrowsMoveWhileHeldOrLatchWithLock) {
  TFormField* w = OpenField();
  AnswerReady(*w);
  auto* right = Child<QToolButton>(*w, "ButtonRight");
  auto* left = Child<QToolButton>(*w, "ButtonLeft");
  auto* lock = Child<QCheckBox>(*w, "CheckBoxLock");
  ASSERT_TRUE(right->isEnabled());

  // Held: press moves, release stops.
  right->click();
  EXPECT_EQ(SentCommands(), (std::vector<int32_t>{Form::kCommandMoveRight, Form::kCommandStop}));
  EXPECT_FALSE(right->isChecked());

  // Lock: press nothing, release stops, the click latches; the next click stops.
  lock->setChecked(true);
  sent_.blocks.clear();
  // With Lock the press is silent. The Stop comes from the release, and the click that follows
  // starts the movement, so the arrow goes on moving with the mouse button up.
  left->click();
  EXPECT_EQ(SentCommands(), (std::vector<int32_t>{Form::kCommandStop, Form::kCommandMoveLeft}));
  EXPECT_TRUE(left->isChecked());
  sent_.blocks.clear();
  // The button was latched, so this click releases it: one Stop comes from the release and a
  // second from the click handler that finds the button up.
  left->click();
  EXPECT_EQ(SentCommands(), (std::vector<int32_t>{Form::kCommandStop, Form::kCommandStop}));
}

// Polarity 0 stands for no choice yet. The window then asks for one by blinking, marks the field
// red, and blocks movement both by disabling the arrows and inside their handlers.
TEST_F(FieldWindowTest, WithoutAChosenPolarityTheGroupBlinksTheFieldIsRedAndArrowsSendNothing) {
  TFormField* w = OpenField();
  Answer(*w, {IntItem(Form::kItemCapabilities, Form::kCapabilityPolarity),
              IntItem(Form::kItemPolarity, 0), IntItem(Form::kItemControlsEnabled, 0),
              IntItem(Form::kItemState, 0), DoubleItem(Form::kItemPresentField, 0.25)});
  auto* group = Child<QGroupBox>(*w, "RadioGroupPolarity");
  auto* indicator = Child<QLineEdit>(*w, "EditFieldIndicator");
  EXPECT_TRUE(w->findChild<QTimer*>("TimerPolarity")->isActive());
  EXPECT_TRUE(group->isEnabled());
  EXPECT_EQ(indicator->palette().color(QPalette::Text), QColor(Qt::red));
  // The reported 0.25 is written with a prefix, as 250 mT, although no display unit was part of
  // this answer.
  EXPECT_EQ(indicator->text().toStdString(), "250 mT");
  const QColor before = group->palette().color(QPalette::Window);
  // Calls the timer's handler directly, so one blink step is seen without waiting for the interval
  // to pass.
  w->TimerPolarityTimer();
  EXPECT_NE(group->palette().color(QPalette::Window), before);
  EXPECT_FALSE(Child<QToolButton>(*w, "ButtonRight")->isEnabled());

  sent_.blocks.clear();
  // The handlers are called directly because click() does nothing on a disabled button. This shows
  // that the handlers themselves refuse, not just the widgets.
  w->ArrowMouseDown(true);
  Child<QCheckBox>(*w, "CheckBoxLock")->setChecked(true);
  // Puts the button into the latched state a real click would have left before its handler ran;
  // setChecked alone does not emit clicked.
  Child<QToolButton>(*w, "ButtonLeft")->setChecked(true);
  w->ArrowClick(false);
  EXPECT_TRUE(SentCommands().empty());

  // Choosing "+" sends the polarity and stops the blinking.
  w->findChild<QWidget*>("RadioPolarityPlus")->setFocus();
  w->RadioGroupPolarityClick(1);
  ASSERT_EQ(SentCommands(), (std::vector<int32_t>{Form::kCommandPolarity}));
  int32_t polarity = 0;
  CommandsOf(*sent_.blocks[0])[0].GetInt(polarity);
  EXPECT_EQ(polarity, 1);
  // No answer has been fed since the choice, so the blinking ends with the choice itself, unlike
  // the unit caption, which waits for the controller.
  EXPECT_FALSE(w->findChild<QTimer*>("TimerPolarity")->isActive());
}

// Covers the list being replaced under a selection. The selection has to stay inside the new list,
// and a rate the controller holds that no longer fits the list is corrected by sending the
// selected one.
TEST_F(FieldWindowTest, TheRateListKeepsItsChoiceAndARateThatDoesNotParseIsNotSent) {
  TFormField* w = OpenField();
  auto* rates = Child<QComboBox>(*w, "ComboBoxChargeRate");
  SSerialBlock five(Form::kItemRates);
  STCPIPSerialBlock::PackDoubles(five, {0.001, 0.002, 0.003, 0.004, 0.005});
  Answer(*w,
         {IntItem(Form::kItemRateUnit, Form::kUnitT), DoubleItem(Form::kItemRate, 0.003), five});
  ASSERT_EQ(rates->count(), 5);
  EXPECT_EQ(rates->itemText(0).toStdString(), "1 mT/s");
  // Filling the list and marking the current rate must not look like a choice of the user, or each
  // answer would send a command back.
  EXPECT_TRUE(SentCommands().empty());
  // The record is not cleared after this line. The single rate command found below carries 0.02, a
  // value of the second list, so selecting an entry from code sent nothing.
  rates->setCurrentIndex(4);

  // Shorter: the selection moves to the last entry; a first rate above twice
  // the charge rate sends the selected one.
  SSerialBlock two(Form::kItemRates);
  STCPIPSerialBlock::PackDoubles(two, {0.01, 0.02});
  // Index 4 does not exist in two entries, so the selection becomes 1. The first rate 0.01 is
  // above twice the charge rate, 2 * 0.003 = 0.006, hence the selected 0.02 is sent.
  Answer(*w, {two});
  EXPECT_EQ(rates->count(), 2);
  EXPECT_EQ(rates->currentIndex(), 1);
  ASSERT_EQ(SentCommands(), (std::vector<int32_t>{Form::kCommandRate}));
  double sentRate = 0;
  CommandsOf(*sent_.blocks[0])[0].GetDouble(sentRate);
  EXPECT_DOUBLE_EQ(sentRate, 0.02);

  sent_.blocks.clear();
  rates->addItem(QStringLiteral("abc"));
  rates->setCurrentIndex(2);
  // Changing the index from code does not run the handler, so it is called here. The one message
  // expected below comes from this call.
  w->ComboBoxChargeRateChange();
  EXPECT_TRUE(sent_.blocks.empty());
  ASSERT_EQ(prompts_.messages.size(), 1u);
  EXPECT_NE(prompts_.messages[0].find("Charge rate"), std::string::npos) << prompts_.messages[0];
}

// Goes through refusal, sending, stopping and the limits in sequence. The button's state carries
// over from step to step: down means a field was sent, and the next click then means stop.
TEST_F(FieldWindowTest, TheSetFieldIsSentOnlyWhenItIsANumberInRange) {
  TFormField* w = OpenField();
  AnswerReady(*w);
  auto* edit = Child<QLineEdit>(*w, "EditSetField");
  auto* button = Child<QToolButton>(*w, "ButtonSetField");
  // One text that is no number, an empty one, and one on each side of the range in force before
  // the controller has sent limits.
  for (const char* text : {"abc", "", "60000", "-11"}) {
    sent_.blocks.clear();
    prompts_.messages.clear();
    edit->setText(QString::fromLatin1(text));
    button->click();
    EXPECT_TRUE(sent_.blocks.empty()) << text;
    // A refused press must let the button come up again; otherwise the next click would be taken
    // as a stop.
    EXPECT_FALSE(button->isChecked()) << text;
    ASSERT_EQ(prompts_.messages.size(), 1u) << text;
    EXPECT_NE(prompts_.messages[0].find("Set field"), std::string::npos) << prompts_.messages[0];
  }
  sent_.blocks.clear();
  edit->setText(QStringLiteral("3480.5"));
  button->click();
  ASSERT_EQ(SentCommands(), (std::vector<int32_t>{Form::kCommandGoToField}));
  double value = 0;
  CommandsOf(*sent_.blocks[0])[0].GetDouble(value);
  EXPECT_EQ(value, 3480.5);
  // Up again: stop.
  sent_.blocks.clear();
  button->click();
  EXPECT_EQ(SentCommands(), (std::vector<int32_t>{Form::kCommandStop}));
  // Unreadable text brings back the value last sent, not 0.
  edit->setText(QStringLiteral("abc"));
  button->click();
  // The refused text is replaced by the field sent before, 3480.5, written with a prefix as 3.4805
  // kT.
  EXPECT_EQ(edit->text().toStdString(), "3.4805 kT");
  EXPECT_FALSE(button->isChecked());
  sent_.blocks.clear();
  prompts_.messages.clear();
  // The unit is written out on purpose. The editor shows kT at this point, so a bare 1500 would be
  // read as 1500 kT.
  edit->setText(QStringLiteral("1500 T"));
  button->click();
  ASSERT_EQ(SentCommands(), (std::vector<int32_t>{Form::kCommandGoToField}))
      << ::testing::PrintToString(prompts_.messages);
  CommandsOf(*sent_.blocks[0])[0].GetDouble(value);
  EXPECT_EQ(value, 1500);
  // Brings the button up again, so that the click after the new limits is a request to set a field
  // and not a stop.
  button->click();
  // The controller's limits bound the editor.
  Answer(*w, {DoubleItem(Form::kItemLowerLimit, 0), DoubleItem(Form::kItemUpperLimit, 100)});
  sent_.blocks.clear();
  // Above the new upper limit of 100 whether it is read in T or, as the editor's prefix would have
  // it, in kT.
  edit->setText(QStringLiteral("150"));
  button->click();
  EXPECT_TRUE(sent_.blocks.empty());
}

// The figures carry the controller's unit; a set field may be typed in
// tesla or gauss, with a prefix, whatever the unit shown.
TEST_F(FieldWindowTest, FieldsShowTheUnitAndTheSetFieldTakesTeslaOrGauss) {
  TFormField* w = OpenField();
  AnswerReady(*w);
  auto* indicator = Child<SSpinEdit>(*w, "EditFieldIndicator");
  auto* edit = Child<SSpinEdit>(*w, "EditSetField");
  auto* button = Child<QToolButton>(*w, "ButtonSetField");
  ASSERT_NE(indicator, nullptr);
  ASSERT_NE(edit, nullptr);
  SSerialBlock digits(Form::kItemDigits);
  STCPIPSerialBlock::PackInts(digits, {-4, -1, -3});
  struct Case {
    const char* what;
    uint8_t unit;
    double lower, upper, present;
    const char* shown;
    const char* typed;
    double sent;  // NAN: refused, with the message
    const char* said;
  };
  // The cases share one window, so their order counts. The bare "345" becomes 0.345 because the
  // editor still shows the 0.34 T of the case before with the milli prefix.
  const Case cases[] = {
      {"gauss into tesla", Form::kUnitT, 0, 5, 0.348, "348 mT", "3.4 kG", 0.34, nullptr},
      {"tesla", Form::kUnitT, 0, 5, 5.0249, "5.0249 T", "0.34 T", 0.34, nullptr},
      {"bare, in the unit shown", Form::kUnitT, 0, 5, 0.348, "348 mT", "345", 0.345, nullptr},
      {"tesla into gauss", Form::kUnitG, 0, 50000, 3480, "3.48 kG", "0.34 T", 3400, nullptr},
      {"beyond the limit", Form::kUnitT, 0, 5, 0.348, "348 mT", "60 kG", NAN,
       "Set field: 60 kG is outside 0 T .. 5 T."},
      {"a current is no field", Form::kUnitA, 0, 10, 2.5, "2.5 A", "3.4 kG", NAN,
       "Set field: \"3.4 kG\" is not a number in A."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The limits are given in the unit of the same answer: 0 to 5 in T, and the same span as 0 to
    // 50000 in G.
    Answer(*w, {IntItem(Form::kItemDisplayUnit, c.unit), DoubleItem(Form::kItemLowerLimit, c.lower),
                DoubleItem(Form::kItemUpperLimit, c.upper), digits,
                DoubleItem(Form::kItemPresentField, c.present)});
    EXPECT_EQ(indicator->text().toStdString(), c.shown);
    EXPECT_TRUE(indicator->isReadOnly());
    sent_.blocks.clear();
    prompts_.messages.clear();
    edit->setText(QString::fromLatin1(c.typed));
    button->click();
    // NAN is unequal to itself, so a refusal has to be recognised with isnan and not with a
    // comparison.
    if (std::isnan(c.sent)) {
      EXPECT_TRUE(sent_.blocks.empty());
      EXPECT_FALSE(button->isChecked());
      EXPECT_EQ(prompts_.messages, std::vector<std::string>{c.said});
      continue;
    }
    ASSERT_EQ(SentCommands(), (std::vector<int32_t>{Form::kCommandGoToField}))
        << ::testing::PrintToString(prompts_.messages);
    double value = 0;
    CommandsOf(*sent_.blocks[0])[0].GetDouble(value);
    // Converting between gauss and tesla may round in the last digits, so the check allows one
    // part in 1e9: for 3400 G that is 3.4e-6.
    EXPECT_NEAR(value, c.sent, 1e-9 * std::fabs(c.sent));
    // After sending, the editor shows the field in the controller's unit, not the typed one: "3.4
    // kG" ends in T while the display unit is tesla.
    EXPECT_TRUE(edit->text().endsWith(QString::fromLatin1(c.unit == Form::kUnitG ? "G" : "T")))
        << edit->text().toStdString();
    // Without this stop the button would stay down, and the next case's click would send a stop
    // instead of its field.
    button->click();  // up again: stop
  }
  // QPixmap::save does not create folders, so the directory must exist before the picture is
  // written. The picture is for looking at; nothing here compares it.
  std::filesystem::create_directories(MORVASK_ARTIFACT_DIR);
  Answer(*w, {IntItem(Form::kItemDisplayUnit, Form::kUnitT), DoubleItem(Form::kItemLowerLimit, 0),
              DoubleItem(Form::kItemUpperLimit, 5), DoubleItem(Form::kItemPresentField, 0.348)});
  edit->setText(QStringLiteral("3.4 kG"));
  w->show();
  w->grab().save(QStringLiteral(MORVASK_ARTIFACT_DIR "/field_window.png"));
}

// A bare number is in the unit the editor shows, its prefix included; a
// field out of range or in another unit is refused with the range or the
// reason, on Enter and on Set Field, and the editor never holds a clamped
// field that Set Field would send.
TEST_F(FieldWindowTest, ABareNumberIsInTheUnitShownAndNothingOutOfRangeIsSent) {
  TFormField* w = OpenField();
  AnswerReady(*w);
  Answer(*w, {IntItem(Form::kItemDisplayUnit, Form::kUnitT), DoubleItem(Form::kItemLowerLimit, -5),
              DoubleItem(Form::kItemUpperLimit, 5)});
  auto* edit = Child<SSpinEdit>(*w, "EditSetField");
  auto* button = Child<QToolButton>(*w, "ButtonSetField");
  // Types through key events over the selected old text, so the editor goes through the same path
  // as with a user, which setText would bypass.
  auto type = [&](const char* text) {
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, QString::fromLatin1(text));
  };
  sent_.blocks.clear();
  type("340 mT");
  QTest::keyClick(edit, Qt::Key_Return);
  EXPECT_EQ(edit->text().toStdString(), "340 mT");
  // Typed while the editor shows 340 mT, so the bare number takes over the milli prefix and means
  // 0.345 T.
  type("345");
  QTest::keyClick(edit, Qt::Key_Return);
  EXPECT_EQ(edit->text().toStdString(), "345 mT");
  EXPECT_TRUE(prompts_.messages.empty()) << ::testing::PrintToString(prompts_.messages);
  EXPECT_TRUE(sent_.blocks.empty()) << "Enter sends nothing";
  button->click();
  ASSERT_EQ(SentCommands(), (std::vector<int32_t>{Form::kCommandGoToField}));
  double value = 0;
  CommandsOf(*sent_.blocks[0])[0].GetDouble(value);
  EXPECT_DOUBLE_EQ(value, 0.345);
  // The refusals below expect the button to be up, and each click there has to mean "set the
  // field".
  button->click();  // up again: stop

  const std::pair<const char*, const char*> refused[] = {
      {"6 T", "Set field: 6 T is outside -5 T .. 5 T."},
      {"60 kG", "Set field: 60 kG is outside -5 T .. 5 T."},  // as typed
      {"3 A", "Set field: \"3 A\" is not a number in T or G."},
      {"5001", "Set field: 5001 mT is outside -5 T .. 5 T."},  // bare: in the unit shown
      // A decimal comma is named, never read as another number.
      {"0,35 T",
       "Set field: \"0,35 T\" is not a number in T or G. It has a decimal comma: "
       "numbers are written with a point (\"0.35 T\")."},
      {"3,9 mT",
       "Set field: \"3,9 mT\" is not a number in T or G. It has a decimal comma: "
       "numbers are written with a point (\"3.9 mT\")."},
  };
  // Each text is tried with Enter and with the button, since both have to give the same message
  // and leave the same field.
  for (const bool enter : {true, false}) {
    for (const auto& [typed, said] : refused) {
      SCOPED_TRACE(std::string(typed) + (enter ? " Enter" : " Set Field"));
      sent_.blocks.clear();
      prompts_.messages.clear();
      type(typed);
      if (enter)
        QTest::keyClick(edit, Qt::Key_Return);
      else
        button->click();
      EXPECT_EQ(prompts_.messages, std::vector<std::string>{said});
      // Returning to 345 mT also keeps the turns independent: the bare "5001" is read as 5001 mT,
      // that is 5.001 T, because the milli prefix is back in place each time.
      EXPECT_EQ(edit->text().toStdString(), "345 mT")
          << "the field last taken, never a clamped one";
      EXPECT_FALSE(button->isChecked());
      EXPECT_TRUE(sent_.blocks.empty());
    }
  }
}

TEST_F(FieldWindowTest, TheControllersStateSetsButtonsAndPictures) {
  TFormField* w = OpenField();
  AnswerReady(*w);
  // The pictures are compared by the index the window stores as a property on each label, which
  // avoids comparing pixels.
  auto picture = [&](const char* name) {
    return Child<QLabel>(*w, name)->property("ImageIndex").toInt();
  };
  auto* center = Child<QToolButton>(*w, "ButtonCenter");
  auto* setField = Child<QToolButton>(*w, "ButtonSetField");
  // While one movement runs, its own button is down and the other one is locked: zeroing here
  // locks Set Field, and setting a field below locks Center.
  Answer(*w, {IntItem(Form::kItemState, Form::kStateZeroing)});
  EXPECT_TRUE(center->isChecked());
  EXPECT_FALSE(setField->isEnabled());
  EXPECT_EQ(picture("ImageZero"), TFormField::kImageZeroing);
  // State and status are separate items. The state drives the buttons and the run picture, the
  // status drives the arrow pictures.
  Answer(*w, {IntItem(Form::kItemState, Form::kStateSetting),
              IntItem(Form::kItemStatus, Form::kStatusMovingUp)});
  EXPECT_TRUE(setField->isChecked());
  EXPECT_FALSE(center->isEnabled());
  EXPECT_EQ(picture("ImageRun"), TFormField::kImageRunSetting);
  EXPECT_EQ(picture("ImageRight"), TFormField::kImageRightActive);
  EXPECT_EQ(picture("ImageLeft"), TFormField::kImageLeft);
  Answer(*w, {IntItem(Form::kItemState, Form::kStateIdle), IntItem(Form::kItemStatus, 0)});
  for (auto* b : {center, setField}) {
    EXPECT_FALSE(b->isChecked());
    EXPECT_TRUE(b->isEnabled());
  }
  EXPECT_EQ(picture("ImageRight"), TFormField::kImageRight);
  EXPECT_EQ(picture("ImageZero"), TFormField::kImageZero);
  // The monitor follows the status bit.
  Answer(*w, {IntItem(Form::kItemStatus, Form::kStatusMonitoring)});
  EXPECT_TRUE(Child<QToolButton>(*w, "SpButMonitor")->isChecked());
  // A damaged item is not acted on.
  SSerialBlock shortState(Form::kItemState);
  // One byte is too short for an integer. The item must be skipped, so the idle state from before
  // still holds and Center stays enabled.
  shortState.Bytes = "x";
  Answer(*w, {shortState});
  EXPECT_TRUE(center->isEnabled());
}

// Level 0 locks both ways in, the menu entry and the window that is already open; level 1 opens
// the window's controls again.
TEST_F(FieldWindowTest, ObserversNeitherOpenNorCommandAndClosingFreesEveryWindow) {
  TFormField* w = OpenField();
  window_->SetAccessLevel(0);
  EXPECT_FALSE(Controls().MenuItem(0)->isEnabled());
  EXPECT_FALSE(w->centralWidget()->isEnabled());
  window_->SetAccessLevel(1);
  EXPECT_TRUE(w->centralWidget()->isEnabled());

  // Closed by the user: taken off the server's list, then freed with the
  // other direct-control windows.
  w->close();
  // The record still starts from OpenField's clearing, so this also shows that changing the access
  // level sent nothing.
  ASSERT_EQ(Codes(), (std::vector<int>{tcpPeerThreadConfig}));
  EXPECT_EQ(IntOf(*sent_.blocks[0], SThreadConfig::kItemRemoveForm), w->FormId());
  // The window goes in two steps: the pump handles the queued message, then the deferred deletes
  // are run explicitly, because processing ordinary events would not be sure to run them here. w
  // must not be used after this.
  window_->PumpBlocks();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(Controls().Window(0), nullptr);
  // The entries come from the configuration, not from the open windows, so closing a window leaves
  // the menu as it was.
  EXPECT_EQ(Controls().Count(), 2u);
  // Chosen again: a new window registers anew.
  sent_.blocks.clear();
  Controls().MenuItem(0)->trigger();
  ASSERT_NE(Controls().Window(0), nullptr);
  EXPECT_EQ(Codes(), (std::vector<int>{tcpPeerThreadConfig, tcpSetParsCFG}));
}

}  // namespace

namespace {

// A set field typed and left without Enter (no key, Tab), then Set Field
// pressed as the lab presses it: sent as typed, or refused with its text
// quoted and nothing sent.
TEST_F(FieldWindowTest, SetFieldTakesAValueTypedWithoutEnter) {
  TFormField* w = OpenField();
  AnswerReady(*w);
  // The window has to be shown for focus changes and mouse clicks to act on its widgets as they
  // would for a user.
  w->show();
  auto* edit = Child<SSpinEdit>(*w, "EditSetField");
  auto* button = Child<QToolButton>(*w, "ButtonSetField");
  // The records are cleared after typing and after the optional Tab, so what the tests see was
  // caused by the mouse click on the button alone.
  const auto type = [&](const char* text, bool tab) {
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, QString::fromLatin1(text));
    if (tab) QTest::keyClick(edit, Qt::Key_Tab);
    sent_.blocks.clear();
    prompts_.messages.clear();
    QTest::mouseClick(button, Qt::LeftButton);
  };
  type("0,35 T", true);
  EXPECT_TRUE(sent_.blocks.empty());
  EXPECT_FALSE(button->isChecked());
  ASSERT_EQ(prompts_.messages.size(), 1u);
  // rfind with position 0 can match at the start alone, so this tests that the message begins with
  // the text.
  EXPECT_EQ(prompts_.messages[0].rfind("Set field: \"0,35 T\" is not a number", 0), 0u)
      << prompts_.messages[0];
  type("0.3456789 T", false);
  EXPECT_TRUE(prompts_.messages.empty()) << prompts_.messages.front();
  ASSERT_EQ(SentCommands(), (std::vector<int32_t>{Form::kCommandGoToField}));
  double value = 0;
  CommandsOf(*sent_.blocks[0])[0].GetDouble(value);
  // The value is compared exactly: it must be the typed number with its full digits, not one
  // rounded to what the editor displays.
  EXPECT_EQ(value, 0.3456789);
  EXPECT_TRUE(button->isChecked());
}

}  // namespace
