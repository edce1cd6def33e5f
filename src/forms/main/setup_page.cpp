/*
 * Builds the experiment's settings form, covering packing, data format, data stream and warm-up,
 * and keeps it in step with the session. A user's change runs a handler that packs the new value
 * into a tcpEditTPLEXPfile block and hands it to the session. In the other direction, ShowChanges
 * writes a reported experiment into the controls. The two meet in patternGuard_: while it is
 * non-zero the handlers return without sending, so a report is not sent back as an edit. Item
 * numbers, list positions and bit values here are what the blocks carry, so reordering them
 * changes what is sent.
 */
#include "forms/main/setup_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QRadioButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "controls/spin_edit.h"
#include "core/axis.h"
#include "core/tcpip_serial_block.h"
#include "experiment/experiment.h"
#include "forms/number_field.h"
#include "forms/session/client_session.h"
#include "forms/session/command_guard.h"

namespace {

// Limits of the page's number fields.
constexpr double kMaxPackedAxes = 3;
// Well below the int32 limit, so the cast in EditPackAxisValueModified loses nothing.
constexpr double kMaxSequencesPerShot = 10000000;
// Warm-up: scans are an int32; a time is kept to the millisecond the header
// writes, up to the longest wait the job options take.
constexpr double kMaxWarmUpScans = 2147483647;
constexpr double kMaxWarmUpTime = 1000000;
constexpr double kWarmUpTimeStep = 0.001;
// Warm-up items of an experiment edit, and the modes of item 15.
constexpr int32_t kItemWarmUpMode = 15;
constexpr int32_t kItemWarmUpScans = 16;
constexpr int32_t kItemWarmUpTime = 17;
// The modes equal the positions in setupWarmUpOptions_, and ShowChanges maps a reported mode back
// to the same position.
constexpr int32_t kWarmUpNone = 0;
constexpr int32_t kWarmUpScans = 1;
constexpr int32_t kWarmUpTime = 2;
// Stream type bits of item 21.
constexpr int32_t kStreamFile = 1;
// The stream bits are distinct powers of two, so adding them combines them: File and Save give 1 +
// 4 = 5. ShowChanges tests the same bits as plain numbers, so a change here has to be made there
// too.
constexpr int32_t kStreamNetwork = 2;
constexpr int32_t kStreamSaveAfter = 4;

}  // namespace

// The page becomes the QObject parent, so this object is deleted with it. Controls are created and
// given their limits first, then connected, and at the end moved together into a scroll area.
TSetupPage::TSetupPage(QWidget* page, SClientSession& session) : QObject(page), session_(session) {
  QWidget* setup = page;
  auto* form = new QFormLayout();
  auto spin = [setup](const char* name) {
    auto* edit = new SSpinEdit(setup);
    edit->setObjectName(QString::fromLatin1(name));
    return edit;
  };
  auto integer = [](SSpinEdit* edit, double low, double high) {
    edit->SetValueType(vtInt);
    edit->SetMinValue(low);
    edit->SetMaxValue(high);
    edit->SetIncrement(1);
    edit->SetRefuseOutside(true);
  };
  editPackAxis_ = spin("EditPackAxis");
  editPackAxis_->setToolTip(
      QStringLiteral("Maximum number of axis that can be packed in final sequence"));
  integer(editPackAxis_, 0, kMaxPackedAxes);
  form->addRow(QStringLiteral("Packed axes"), editPackAxis_);
  editMaxSequence_ = spin("EditMaxSequence");
  // "sequencies" is the message as users know it.
  editMaxSequence_->setToolTip(
      QStringLiteral("Maximum number of sequencies that can be packed in final sequence"));
  integer(editMaxSequence_, 1, kMaxSequencesPerShot);
  form->addRow(QStringLiteral("Sequences per shot"), editMaxSequence_);
  // The position in this list is the value sent for the data format and the one read back from a
  // report, so the order of the entries is fixed: 0 integer, 1 eight-byte and 2 four-byte floating
  // point.
  setupComboAcqFormat_ = new QComboBox(setup);
  setupComboAcqFormat_->setObjectName(QStringLiteral("SetupComboAcqFormat"));
  setupComboAcqFormat_->setToolTip(QStringLiteral("Select data acquisition format"));
  setupComboAcqFormat_->addItems({QStringLiteral("integer (4 bytes, highest speed)"),
                                  QStringLiteral("floating point (8 bytes, highest precision)"),
                                  QStringLiteral("floating point (4 bytes)")});
  form->addRow(QStringLiteral("Data format"), setupComboAcqFormat_);
  // Left empty here; FillDataStreamCombo fills it from the axes of the session's experiment.
  setupComboDataStream_ = new QComboBox(setup);
  setupComboDataStream_->setObjectName(QStringLiteral("SetupComboDataStream"));
  form->addRow(QStringLiteral("Data stream"), setupComboDataStream_);
  auto check = [setup, form](const char* name, const char* caption) {
    auto* box = new QCheckBox(QString::fromLatin1(caption), setup);
    box->setObjectName(QString::fromLatin1(name));
    form->addRow(box);
    return box;
  };
  setupCheckStreamFile_ = check("SetupCheckStreamFile", "File");
  setupCheckStreamTCPIP_ = check("SetupCheckStreamTCPIP", "Network");
  setupCheckSaveAfter_ = check("SetupCheckSaveAfter", "Save");
  setupCheckSaveAfter_->setToolTip(QStringLiteral("Save in the end of experiment"));
  const char* warmUp[][2] = {{"SetupWarmUpOption1", "None"},
                             {"SetupWarmUpOption2", "Wait scans"},
                             {"SetupWarmUpOption3", "Wait time"}};
  // The rows of warmUp must match setupWarmUpOptions_ in number and order, as the position stands
  // for the mode. Radio buttons with the same parent exclude one another, which is what keeps a
  // single mode selected.
  for (size_t i = 0; i < setupWarmUpOptions_.size(); ++i) {
    auto* option = new QRadioButton(QString::fromLatin1(warmUp[i][1]), setup);
    option->setObjectName(QString::fromLatin1(warmUp[i][0]));
    form->addRow(option);
    setupWarmUpOptions_[i] = option;
  }
  setupWarmUpOptions_[0]->setChecked(true);
  setupWarmUpEditScans_ = spin("SetupWarmUpEditScans");
  integer(setupWarmUpEditScans_, 0, kMaxWarmUpScans);
  form->addRow(QStringLiteral("Warm-up scans"), setupWarmUpEditScans_);
  setupWarmUpEditTime_ = spin("SetupWarmUpEditTime");
  setupWarmUpEditTime_->SetValueType(vtFloat);
  setupWarmUpEditTime_->SetUnit(QStringLiteral("s"));
  setupWarmUpEditTime_->SetOtherUnits({{QString(), 1.0}});  // a bare number is in the unit shown
  setupWarmUpEditTime_->SetLastSignificantDigit(-3);
  setupWarmUpEditTime_->SetMinValue(0);
  setupWarmUpEditTime_->SetMaxValue(kMaxWarmUpTime);
  setupWarmUpEditTime_->SetIncrement(1);
  setupWarmUpEditTime_->SetMinIncrement(kWarmUpTimeStep);
  setupWarmUpEditTime_->SetRefuseOutside(true);
  form->addRow(QStringLiteral("Warm-up time"), setupWarmUpEditTime_);
  // Only the user's own changes send: reports set these controls silently.
  const std::pair<SSpinEdit*, void (TSetupPage::*)()> spins[] = {
      {editPackAxis_, &TSetupPage::EditPackAxisValueModified},
      {editMaxSequence_, &TSetupPage::EditPackAxisValueModified},
      {setupWarmUpEditScans_, &TSetupPage::SetupWarmUpEditScansValueModified},
      {setupWarmUpEditTime_, &TSetupPage::SetupWarmUpEditTimeValueModified}};
  for (const auto& [edit, handler] : spins) {
    // The handler pointer is copied into the lambda because spins is a local array, gone by the
    // time the signal fires.
    connect(edit, &SSpinEdit::OnValueModified, this, [this, handler = handler] {
      Guarded(session_.Link(), "Setup", [&] { (this->*handler)(); });
    });
    // Left with Tab or a click, a number is taken as with Enter: a save never
    // writes a value other than the one the page shows.
    edit->SetTakeOnLeave();
  }
  // QComboBox emits activated when the user picks an entry, not on setCurrentIndex, so showing a
  // report does not trigger a send. The same holds for clicked and setChecked on the buttons
  // below.
  connect(setupComboAcqFormat_, &QComboBox::activated, this, [this] {
    Guarded(session_.Link(), "SetupComboAcqFormat", [this] { SetupComboAcqFormatChange(); });
  });
  connect(setupComboDataStream_, &QComboBox::activated, this, [this] {
    Guarded(session_.Link(), "SetupComboDataStream", [this] { SetupComboDataStreamChange(); });
  });
  for (QCheckBox* box : {setupCheckStreamFile_, setupCheckStreamTCPIP_, setupCheckSaveAfter_})
    connect(box, &QCheckBox::clicked, this, [this] {
      Guarded(session_.Link(), "SetupCheckStreamType", [this] { SetupCheckStreamType(); });
    });
  for (QRadioButton* option : setupWarmUpOptions_)
    connect(option, &QRadioButton::clicked, this, [this] {
      Guarded(session_.Link(), "SetupWarmUpOption", [this] { SetupWarmUpOptionClick(); });
    });
  // The settings scroll below the setup tree: laid out whole they made the
  // page control so tall that the data view got a strip at the first start.
  auto* area = new QScrollArea(setup);
  area->setObjectName(QStringLiteral("SetupSettingsArea"));
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  auto* settings = new QWidget(area);
  // Setting the layout moves the form's controls from the page to this widget. The radio buttons
  // move together, so they stay siblings and still exclude one another.
  settings->setLayout(form);
  area->setWidget(settings);
  // The page must already have a QVBoxLayout: the cast is unchecked and the layout is used at
  // once.
  static_cast<QVBoxLayout*>(setup->layout())->addWidget(area);
}

// Both warm-up fields follow editing alone, not the chosen mode, so a user can type into either
// one and have its mode selected by the handler.
void TSetupPage::SetEditing(bool editing) {
  for (QWidget* control :
       {static_cast<QWidget*>(editPackAxis_), static_cast<QWidget*>(editMaxSequence_),
        static_cast<QWidget*>(setupComboAcqFormat_), static_cast<QWidget*>(setupComboDataStream_),
        static_cast<QWidget*>(setupCheckStreamFile_), static_cast<QWidget*>(setupCheckStreamTCPIP_),
        static_cast<QWidget*>(setupCheckSaveAfter_), static_cast<QWidget*>(setupWarmUpOptions_[0]),
        static_cast<QWidget*>(setupWarmUpOptions_[1]),
        static_cast<QWidget*>(setupWarmUpOptions_[2]), static_cast<QWidget*>(setupWarmUpEditScans_),
        static_cast<QWidget*>(setupWarmUpEditTime_)})
    control->setEnabled(editing);
}

// Packing and warm-up are picked by the change flags, the other settings by the per-item marks in
// the experiment. Controls whose part did not change are left as they are.
void TSetupPage::ShowChanges(const SExperiment& e, uint32_t flags) {
  auto marked = [&e](int id) { return e.itemStates.Get(id) != kItemUnchanged; };
  if (flags & kExpChangePacking) {
    // What the server holds is what a refused entry brings back.
    editPackAxis_->SetConfirmedValueExt(e.packAxis);
    editMaxSequence_->SetConfirmedValueExt(e.maxSeqPerShot);
  }
  if (flags & kExpChangeWarmUp) {
    patternGuard_ = 1;
    setupWarmUpEditScans_->SetConfirmedValueExt(e.warmUpScans);
    setupWarmUpEditTime_->SetConfirmedValueExt(e.warmUpTime);
    // A mode other than 1 or 2 shows as None.
    setupWarmUpOptions_[e.warmUp == 1 ? 1 : e.warmUp == 2 ? 2 : 0]->setChecked(true);
    patternGuard_ = 0;
  }
  // A format of 3 or more has no entry in the list and is shown as entry 1, eight-byte floating
  // point.
  if (marked(SExperiment::sidDataFormat))
    setupComboAcqFormat_->setCurrentIndex(e.tformat < 3 ? e.tformat : 1);
  if (marked(SExperiment::sidStreamAxis)) FillDataStreamCombo(e.streamAxis);
  if (marked(SExperiment::sidStreamType)) {
    setupCheckStreamFile_->setChecked(e.streamType & 1);
    setupCheckStreamTCPIP_->setChecked(e.streamType & 2);
    setupCheckSaveAfter_->setChecked(e.streamType & 4);
  }
}

// Rebuilds the list from the axes of the session's editor and selects the first axis of the given
// kind. If no axis matches, the last entry is selected: with three axes that is index 2. Without
// axes the index becomes -1, meaning no selection, and SetupComboDataStreamChange then sends
// nothing.
void TSetupPage::FillDataStreamCombo(int32_t streamAxisKind) {
  const QSignalBlocker quiet(setupComboDataStream_);
  setupComboDataStream_->clear();
  if (!session_.Editor()) return;
  const SAxisVector& axes = session_.Editor()->expAxes;
  int found = -1;
  for (size_t i = 0; i < axes.Count(); ++i) {
    const SAxis* axis = axes.GetAt(i);
    // The axis kind is stored with the entry because that, not the position, is what gets sent.
    setupComboDataStream_->addItem(
        QStringLiteral("%1 axis").arg(QChar::fromLatin1(axis->GetKindLetter())),
        static_cast<qlonglong>(axis->GetKind()));
    if (found < 0 && static_cast<int32_t>(axis->GetKind()) == streamAxisKind)
      found = static_cast<int>(i);
  }
  setupComboDataStream_->setCurrentIndex(found >= 0 ? found : setupComboDataStream_->count() - 1);
}

// Serves both packing fields and sends their two values in one block, so if either cannot be read,
// neither is sent.
void TSetupPage::EditPackAxisValueModified() {
  if (patternGuard_) return;
  // A value outside the range is refused by name, never sent as its limit.
  double packed = 0, sequences = 0;
  if (!ReadSpinEdit(*editPackAxis_, "Packed axes", packed) ||
      !ReadSpinEdit(*editMaxSequence_, "Sequences per shot", sequences))
    return;
  auto block = std::make_unique<STCPIPSerialBlock>(tcpEditTPLEXPfile);
  block->Items.emplace_back(SExperiment::sidPackAxis).SetInt(static_cast<int32_t>(packed));
  block->Items.emplace_back(SExperiment::sidMaxSeqPerShot).SetInt(static_cast<int32_t>(sequences));
  // The items are packed once both are in the block, and the data block is built from them before
  // the session takes ownership.
  block->PackItems();
  block->BuildDataBlock();
  session_.Send(std::move(block));
}

void TSetupPage::SetupComboAcqFormatChange() {
  if (patternGuard_ || setupComboAcqFormat_->currentIndex() < 0) return;
  session_.Send(STCPIPSerialBlock::WithInt(tcpEditTPLEXPfile, SExperiment::sidDataFormat,
                                           setupComboAcqFormat_->currentIndex()));
}

// Runs on the user's choice and also after a change of stream type.
void TSetupPage::SetupComboDataStreamChange() {
  if (patternGuard_ || setupComboDataStream_->currentIndex() < 0) return;
  const auto kind = static_cast<int32_t>(setupComboDataStream_->currentData().toLongLong());
  session_.Send(STCPIPSerialBlock::WithInt(tcpEditTPLEXPfile, SExperiment::sidStreamAxis, kind));
}

// Sends all three boxes as one number, so File and Network ticked give 1 + 2 = 3. The stream axis
// follows in a second block, unless the axis list has no selection.
void TSetupPage::SetupCheckStreamType() {
  if (patternGuard_) return;
  const int32_t bits = (setupCheckStreamFile_->isChecked() ? kStreamFile : 0) +
                       (setupCheckStreamTCPIP_->isChecked() ? kStreamNetwork : 0) +
                       (setupCheckSaveAfter_->isChecked() ? kStreamSaveAfter : 0);
  session_.Send(STCPIPSerialBlock::WithInt(tcpEditTPLEXPfile, SExperiment::sidStreamType, bits));
  SetupComboDataStreamChange();
}

// Reads the mode from the buttons, so the warm-up field handlers can call it after selecting one
// themselves.
void TSetupPage::SetupWarmUpOptionClick() {
  if (patternGuard_) return;
  const int32_t mode = setupWarmUpOptions_[1]->isChecked()   ? kWarmUpScans
                       : setupWarmUpOptions_[2]->isChecked() ? kWarmUpTime
                                                             : kWarmUpNone;
  session_.Send(STCPIPSerialBlock::WithInt(tcpEditTPLEXPfile, kItemWarmUpMode, mode));
}

// The number goes out before the mode, so the new count is already sent when the switch to waiting
// for scans follows. If that mode is already selected, the number alone is enough.
void TSetupPage::SetupWarmUpEditScansValueModified() {
  if (patternGuard_) return;
  double scans = 0;
  if (!ReadSpinEdit(*setupWarmUpEditScans_, "Warm-up scans", scans)) return;
  session_.Send(
      STCPIPSerialBlock::WithInt(tcpEditTPLEXPfile, kItemWarmUpScans, static_cast<int32_t>(scans)));
  if (setupWarmUpOptions_[1]->isChecked()) return;
  // setChecked does not emit clicked, so the mode has to be sent by the explicit call after it.
  setupWarmUpOptions_[1]->setChecked(true);
  SetupWarmUpOptionClick();
}

// Works as the scans handler does, but sends the time as a double to keep its fraction: 2.5 s goes
// out as 2.5. A value that cannot be read leaves both the time and the mode unsent.
void TSetupPage::SetupWarmUpEditTimeValueModified() {
  if (patternGuard_) return;
  double time = 0;
  if (!ReadSpinEdit(*setupWarmUpEditTime_, "Warm-up time", time)) return;
  session_.Send(STCPIPSerialBlock::WithDouble(tcpEditTPLEXPfile, kItemWarmUpTime, time));
  if (setupWarmUpOptions_[2]->isChecked()) return;
  setupWarmUpOptions_[2]->setChecked(true);
  SetupWarmUpOptionClick();
}
