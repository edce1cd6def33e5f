#include "forms/tools/form_pulse_config.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "controls/spin_edit.h"
#include "core/data_block.h"
#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"
#include "experiment/pulse_config.h"
#include "forms/dialogs/simple_ftp_browser.h"
#include "forms/number_field.h"
#include "forms/program_options.h"
#include "forms/prompt_service.h"
#include "forms/session/client_session.h"
#include "forms/tools/pulse_channel_grid.h"
#include "forms/tools/pulse_config_edit.h"
#include "forms/widget_builders.h"

namespace edit = pulse_config_edit;

namespace {

// Pattern items.
enum : int32_t {
  kPattDefault = 1,
  kPattChannels = 2,
  kPattBitwise = 5,
  kPattStates = 6,
  kPattMovable = 7,
  kPattTailMin = 8,
  kPattTailMax = 9,
  kPattTail = 10,
  kPattOffsetMin = 11,
  kPattOffsetMax = 12,
  kPattOffset = 13,
};

// Load and save requests: item 0 the listing kind, item 1 the path.
constexpr int32_t kFormPulseConfigItemKind = 0;
constexpr int32_t kItemPath = 1;

// The significant-digit combo: index i is the digit i - 12.
constexpr int kDigitOffset = 12;
constexpr int kDigitEntries = 10;

constexpr double kPatternLimit = 10000;
constexpr int kMaxCount = 512;

int DigitIndex(int32_t digit) { return std::max(0, std::min(kDigitEntries, digit + kDigitOffset)); }

int FirstChannelStates(const SPattern& p) {
  return p.channels.empty() ? 0 : static_cast<int>(p.channels.front().states.size());
}

QString PatternNodeText(const SPattern& p) {
  return QString::asprintf("%s %s %i channel(s), %i state(s)", p.name.c_str(),
                           p.movable ? "(mov) " : "", static_cast<int>(p.channels.size()),
                           FirstChannelStates(p));
}

// Times of the configuration: seconds, typed with a prefix, 1 ns steps.
constexpr SNumberLook kTimeLook{1e-9, "s"};

QToolButton* ToolButton(QWidget* parent, const char* name, const char* text, const char* hint) {
  auto* b = new QToolButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setText(QString::fromLatin1(text));
  if (hint) b->setToolTip(QString::fromLatin1(hint));
  b->setFixedSize(38, 39);
  return b;
}

QPushButton* PushButton(QWidget* parent, const char* name, const char* text) {
  auto* b = new QPushButton(QString::fromLatin1(text), parent);
  b->setObjectName(QString::fromLatin1(name));
  return b;
}

}  // namespace

TFormPulseConfig::TFormPulseConfig(SClientSession& session, QWidget* owner)
    : QDialog(owner), session_(session) {
  setObjectName(QStringLiteral("FormPulseConfig"));
  setWindowTitle(QStringLiteral("Pulse configuration"));
  BuildControls();
  UpdateAccessControls();
}

TFormPulseConfig::~TFormPulseConfig() = default;

void TFormPulseConfig::BuildControls() {
  auto* layout = new QVBoxLayout(this);
  auto* splitter = new QSplitter(Qt::Vertical, this);
  layout->addWidget(splitter, 1);
  BuildToolbarAndTree(splitter);
  pages_ = new QStackedWidget(splitter);
  BuildConfigPage();
  BuildCommandPage();
  grid_ = new TPulseChannelGrid(session_, pages_);
  pages_->addWidget(grid_);
  layout->addLayout(BuildButtons());
  ConnectFields();
}

// The file and access tool buttons beside the tree of commands and patterns.
void TFormPulseConfig::BuildToolbarAndTree(QWidget* splitter) {
  auto* top = new QWidget(splitter);
  auto* topLayout = new QHBoxLayout(top);
  auto* left = new QWidget(top);
  left->setToolTip(QStringLiteral("Check configuration"));
  auto* leftLayout = new QVBoxLayout(left);
  auto* toolbar = new QHBoxLayout;
  buttonLoad_ = ToolButton(left, "ButtonLoadConfig", "Load", "Load configuration");
  buttonReload_ = ToolButton(left, "ButtonReloadConfig", "Revert", "Revert configuration");
  buttonSave_ = ToolButton(left, "ButtonSaveConfig", "Save", "Save configuration");
  buttonSaveAs_ = ToolButton(left, "ButtonSaveAsConfig", "As", "Save configuration as ...");
  buttonAssign_ = ToolButton(left, "ButtonAssignConfig", "Assign", nullptr);
  toolBasic_ = ToolButton(left, "ToolButtonBasic", "B", "Basic access");
  toolAdvanced_ = ToolButton(left, "ToolButtonAdvanced", "A", "Advanced access");
  toolExpert_ = ToolButton(left, "ToolButtonExpert", "E", "Expert access");
  for (QToolButton* b : {buttonLoad_, buttonReload_, buttonSave_, buttonSaveAs_, buttonAssign_})
    toolbar->addWidget(b);
  toolbar->addSpacing(8);
  int level = 1;
  for (QToolButton* b : {toolBasic_, toolAdvanced_, toolExpert_}) {
    b->setCheckable(true);
    b->setAutoExclusive(true);
    toolbar->addWidget(b);
    connect(b, &QToolButton::clicked, this, [this, level] { RadioGroupAccessClick(level); });
    ++level;
  }
  leftLayout->addLayout(toolbar);
  leftLayout->addWidget(new QLabel(QStringLiteral("Press SHIFT-ENTER to set phys. devices"), left));
  leftLayout->addWidget(
      new QLabel(QStringLiteral("Double click to edit the state and polarity"), left));
  topLayout->addWidget(left);
  tree_ = new QTreeWidget(top);
  tree_->setObjectName(QStringLiteral("TreeViewCFP"));
  tree_->setHeaderHidden(true);
  tree_->setRootIsDecorated(false);
  tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  topLayout->addWidget(tree_, 1);
  connect(buttonLoad_, &QToolButton::clicked, this, [this] { ButtonLoadConfigClick(); });
  connect(buttonReload_, &QToolButton::clicked, this, [this] { ButtonReloadConfigClick(); });
  connect(buttonSave_, &QToolButton::clicked, this, [this] { ButtonSaveConfigClick(); });
  connect(buttonSaveAs_, &QToolButton::clicked, this, [this] { ButtonSaveAsConfigClick(); });
  connect(buttonAssign_, &QToolButton::clicked, this, [this] { ButtonAssignConfigClick(); });
  connect(tree_, &QTreeWidget::currentItemChanged, this, [this] {
    if (!filling_) TreeViewCFPChange();
  });
}

// The configuration page: general settings, repetition time, the command list.
void TFormPulseConfig::BuildConfigPage() {
  panelConfig_ = new QWidget(pages_);
  panelConfig_->setObjectName(QStringLiteral("PanelConfigName"));
  auto* configLayout = new QHBoxLayout(panelConfig_);
  configLayout->addWidget(BuildGeneralGroup());
  configLayout->addWidget(BuildRepTimeGroup());
  configLayout->addWidget(BuildCommandsGroup());
  pages_->addWidget(panelConfig_);
}

QGroupBox* TFormPulseConfig::BuildGeneralGroup() {
  auto* general = new QGroupBox(QStringLiteral("Sequence and General Settings"), panelConfig_);
  auto* g = new QGridLayout(general);
  editConfigName_ = new QLineEdit(QStringLiteral("-"), general);
  editConfigName_->setObjectName(QStringLiteral("Root_EditConfigName"));
  buttonNameApply_ = new QToolButton(general);
  buttonNameApply_->setObjectName(QStringLiteral("Root_ButtonNameApply"));
  buttonNameApply_->setText(QStringLiteral("Apply"));
  g->addWidget(editConfigName_, 0, 0, 1, 2);
  g->addWidget(buttonNameApply_, 0, 2);
  comboEos_ = Combo(general, "Root_ComboBoxEOS", {"Begin", "End"});
  comboEor_ = Combo(general, "Root_ComboBoxEOR", {"Begin", "End"});
  comboRepTime_ = Combo(general, "Root_ComboBoxRepTime", {"Begin", "End", "None"});
  g->addWidget(new QLabel(QStringLiteral("EOS"), general), 1, 0);
  g->addWidget(comboEos_, 1, 1);
  g->addWidget(new QLabel(QStringLiteral("EOR"), general), 2, 0);
  g->addWidget(comboEor_, 2, 1);
  g->addWidget(new QLabel(QStringLiteral("Rep. time"), general), 3, 0);
  g->addWidget(comboRepTime_, 3, 1);
  editResolution_ = NewNumberEdit(general, "Root_EditResolution", 0, 10, kTimeLook);
  checkKeepDwellTime_ = new QCheckBox(QStringLiteral("Dwell time"), general);
  checkKeepDwellTime_->setObjectName(QStringLiteral("Root_CheckBoxKeepDwellTime"));
  checkKeepDwellTime_->setToolTip(QStringLiteral(
      "Keep internal pulse engine time intervals to be multiples of the dwell time"));
  g->addWidget(new QLabel(QStringLiteral("Resolution"), general), 4, 0);
  g->addWidget(editResolution_, 4, 1);
  g->addWidget(checkKeepDwellTime_, 4, 2);
  comboSignificantDigit_ = Combo(
      general, "Root_ComboSignificantDigit",
      {"1 ps", "10 ps", "100 ps", "1 ns", "10 ns", "100 ns", "1 us", "10 us", "100 us", "1 ms"});
  g->addWidget(new QLabel(QStringLiteral("Significant digit"), general), 5, 0);
  g->addWidget(comboSignificantDigit_, 5, 1);
  return general;
}

QGroupBox* TFormPulseConfig::BuildRepTimeGroup() {
  auto* rep = new QGroupBox(QStringLiteral("Rep.Time Parameters"), panelConfig_);
  auto* r = new QGridLayout(rep);
  comboRepOptimization_ = Combo(rep, "Root_ComboRepOptimization", {"Exact", "Optimal"});
  comboRepOptimization_->setEnabled(false);
  editMinRepTime_ = NewNumberEdit(rep, "Root_EditMinRepTime", 0, 10, kTimeLook);
  editMaxRepTime_ = NewNumberEdit(rep, "Root_EditMaxRepTime", 0, 1000, {1e-6, "s", 9});
  checkSoftSynchro_ = new QCheckBox(QStringLiteral("Synchronized by Software"), rep);
  checkSoftSynchro_->setObjectName(QStringLiteral("Root_CheckBoxSoftSynchro"));
  checkSoftSynchro_->setToolTip(QStringLiteral("Rep. rate is controlled by software"));
  comboSoftSynchroType_ =
      Combo(rep, "Root_ComboBoxSoftSynchroType",
            {"At the Start of Experiment", "At Every Run (Sequence)", "Adaptive",
             "Wait for Sequence Duration", "Adaptive + 50% Rep. Time"});
  r->addWidget(comboRepOptimization_, 0, 0, 1, 2);
  r->addWidget(new QLabel(QStringLiteral("Min"), rep), 1, 0);
  r->addWidget(editMinRepTime_, 1, 1);
  r->addWidget(new QLabel(QStringLiteral("Max"), rep), 2, 0);
  r->addWidget(editMaxRepTime_, 2, 1);
  r->addWidget(checkSoftSynchro_, 3, 0, 1, 2);
  r->addWidget(comboSoftSynchroType_, 4, 0, 1, 2);
  return rep;
}

QGroupBox* TFormPulseConfig::BuildCommandsGroup() {
  auto* commands = new QGroupBox(QStringLiteral("Commands"), panelConfig_);
  auto* c = new QGridLayout(commands);
  listCommands_ = new QListWidget(commands);
  listCommands_->setObjectName(QStringLiteral("Root_ListBoxCommands"));
  comboCommandName_ = Combo(commands, "Root_ComboCommandName", {"detect", "reptime", "eos", "eor"});
  comboCommandName_->setEditable(true);
  comboCommandName_->setEditText(QStringLiteral("- enter -"));
  buttonAddCommand_ = PushButton(commands, "Root_ButtonAddCommand", "Add");
  buttonDeleteCommand_ = PushButton(commands, "Root_ButtonDelete", "Delete");
  buttonRenameCommand_ = PushButton(commands, "Root_ButtonRenameCommand", "Rename");
  c->addWidget(listCommands_, 0, 0, 1, 3);
  c->addWidget(comboCommandName_, 1, 0, 1, 3);
  c->addWidget(buttonAddCommand_, 2, 0);
  c->addWidget(buttonDeleteCommand_, 2, 1);
  c->addWidget(buttonRenameCommand_, 2, 2);
  return commands;
}

// The command page: its patterns, its syntax, the picked pattern's settings.
void TFormPulseConfig::BuildCommandPage() {
  panelCommand_ = new QWidget(pages_);
  panelCommand_->setObjectName(QStringLiteral("PanelCommand"));
  auto* commandLayout = new QHBoxLayout(panelCommand_);
  commandLayout->addWidget(BuildPatternsGroup());
  commandLayout->addWidget(BuildCommandInfoGroup());
  commandLayout->addWidget(BuildPatternSettingsGroup());
  pages_->addWidget(panelCommand_);
}

QGroupBox* TFormPulseConfig::BuildPatternsGroup() {
  auto* patterns = new QGroupBox(QStringLiteral("Patterns"), panelCommand_);
  auto* p = new QGridLayout(patterns);
  listPatterns_ = new QListWidget(patterns);
  listPatterns_->setObjectName(QStringLiteral("Comm_ListBoxPattern"));
  editPatternName_ = new QLineEdit(QStringLiteral("- edit -"), patterns);
  editPatternName_->setObjectName(QStringLiteral("Comm_EditPatternName"));
  buttonAddPattern_ = PushButton(patterns, "Comm_ButtonAddPattern", "Add");
  buttonDeletePattern_ = PushButton(patterns, "Comm_ButtonDeletePattern", "Delete");
  buttonRenamePattern_ = PushButton(patterns, "Comm_ButtonRenamePattern", "Rename");
  p->addWidget(listPatterns_, 0, 0, 1, 3);
  p->addWidget(editPatternName_, 1, 0, 1, 3);
  p->addWidget(buttonAddPattern_, 2, 0);
  p->addWidget(buttonDeletePattern_, 2, 1);
  p->addWidget(buttonRenamePattern_, 2, 2);
  return patterns;
}

QGroupBox* TFormPulseConfig::BuildCommandInfoGroup() {
  auto* info = new QGroupBox(QStringLiteral("Command info"), panelCommand_);
  auto* i = new QVBoxLayout(info);
  i->addWidget(new QLabel(QStringLiteral("Syntax"), info));
  memoCommandSyntax_ = new QPlainTextEdit(info);
  memoCommandSyntax_->setObjectName(QStringLiteral("MemoCommandSyntax"));
  memoCommandSyntax_->setReadOnly(true);
  i->addWidget(memoCommandSyntax_);
  i->addWidget(new QLabel(QStringLiteral("Legend"), info));
  auto* legend =
      new QPlainTextEdit(QStringLiteral("<> - could be ommited\n..   - range of values"), info);
  legend->setReadOnly(true);
  i->addWidget(legend);
  return info;
}

QGroupBox* TFormPulseConfig::BuildPatternSettingsGroup() {
  groupPatternSettings_ = new QGroupBox(QStringLiteral("Pattern settings"), panelCommand_);
  groupPatternSettings_->setObjectName(QStringLiteral("GroupPatternSettings"));
  auto* s = new QGridLayout(groupPatternSettings_);
  checkMovable_ = new QCheckBox(QStringLiteral("Movable"), groupPatternSettings_);
  checkMovable_->setObjectName(QStringLiteral("Patt_CheckMovable"));
  editOValue_ = NewNumberEdit(groupPatternSettings_, "Patt_EditOValue", -kPatternLimit,
                              kPatternLimit, kTimeLook);
  editOMin_ = NewNumberEdit(groupPatternSettings_, "Patt_EditOMinValue", -kPatternLimit,
                            kPatternLimit, kTimeLook);
  editOMax_ = NewNumberEdit(groupPatternSettings_, "Patt_EditOMaxValue", -kPatternLimit,
                            kPatternLimit, kTimeLook);
  editTValue_ = NewNumberEdit(groupPatternSettings_, "Patt_EditTValue", -kPatternLimit,
                              kPatternLimit, kTimeLook);
  editTMin_ = NewNumberEdit(groupPatternSettings_, "Patt_EditTMinValue", -kPatternLimit,
                            kPatternLimit, kTimeLook);
  editTMax_ = NewNumberEdit(groupPatternSettings_, "Patt_EditTMaxValue", -kPatternLimit,
                            kPatternLimit, kTimeLook);
  editChannels_ = NewNumberEdit(groupPatternSettings_, "Patt_EditChannelNumber", 0, kMaxCount);
  editStates_ = NewNumberEdit(groupPatternSettings_, "Patt_EditStateNumber", 0, kMaxCount);
  editDefault_ = NewNumberEdit(groupPatternSettings_, "Patt_EditDefaultStatePattern", 0, kMaxCount);
  checkBitSelection_ =
      new QCheckBox(QStringLiteral("Channels are selected bitwise"), groupPatternSettings_);
  checkBitSelection_->setObjectName(QStringLiteral("Patt_CheckBitSelection"));
  s->addWidget(checkMovable_, 0, 0, 1, 4);
  s->addWidget(new QLabel(QStringLiteral("Offset"), groupPatternSettings_), 1, 0);
  s->addWidget(editOValue_, 1, 1);
  s->addWidget(editOMin_, 1, 2);
  s->addWidget(editOMax_, 1, 3);
  s->addWidget(new QLabel(QStringLiteral("Tail"), groupPatternSettings_), 2, 0);
  s->addWidget(editTValue_, 2, 1);
  s->addWidget(editTMin_, 2, 2);
  s->addWidget(editTMax_, 2, 3);
  s->addWidget(new QLabel(QStringLiteral("Channels"), groupPatternSettings_), 3, 0);
  s->addWidget(editChannels_, 3, 1);
  s->addWidget(new QLabel(QStringLiteral("States"), groupPatternSettings_), 4, 0);
  s->addWidget(editStates_, 4, 1);
  s->addWidget(new QLabel(QStringLiteral("Default"), groupPatternSettings_), 5, 0);
  s->addWidget(editDefault_, 5, 1);
  s->addWidget(checkBitSelection_, 6, 0, 1, 4);
  groupPatternSettings_->setEnabled(false);
  return groupPatternSettings_;
}

QHBoxLayout* TFormPulseConfig::BuildButtons() {
  auto* bottom = new QHBoxLayout;
  bottom->addStretch(1);
  buttonOk_ = PushButton(this, "ButtonOk", "OK");
  buttonOk_->setDefault(true);
  buttonCancel_ = PushButton(this, "BitBtn2", "Cancel");
  buttonCancel_->setEnabled(false);
  auto* help = PushButton(this, "ButtonHelp", "Help");
  help->setEnabled(false);
  bottom->addWidget(buttonOk_);
  bottom->addWidget(buttonCancel_);
  bottom->addWidget(help);
  connect(buttonOk_, &QPushButton::clicked, this, [this] { ButtonOkClick(); });
  connect(buttonCancel_, &QPushButton::clicked, this, [this] { ButtonOkClick(); });
  return bottom;
}

// Every field of the pages sends its item when the user changes it, never
// while the page is being filled from the mirror.
void TFormPulseConfig::ConnectFields() {
  // Numbers are taken on Enter and every spin step, and when a changed field
  // is left.
  const auto onNumber = [this](QLineEdit* field, auto handler) {
    connect(field, &QLineEdit::editingFinished, this, [this, field, handler] {
      if (filling_ || !field->isModified()) return;
      field->setModified(false);
      handler();
    });
    if (auto* spin = qobject_cast<SSpinEdit*>(field))
      connect(spin, &SSpinEdit::OnValueModified, this, [this, field, handler] {
        if (filling_) return;
        field->setModified(false);
        handler();
      });
  };
  const std::pair<QLineEdit*, int32_t> rootNumbers[] = {{editResolution_, edit::kResolution},
                                                        {editMinRepTime_, edit::kMinRepTime},
                                                        {editMaxRepTime_, edit::kMaxRepTime}};
  for (const auto& [field, id] : rootNumbers)
    onNumber(field, [this, id = id] { ConfigOptionChanged(id); });
  const std::pair<QLineEdit*, int32_t> patternNumbers[] = {
      {editChannels_, kPattChannels}, {editStates_, kPattStates},  {editDefault_, kPattDefault},
      {editTMin_, kPattTailMin},      {editTMax_, kPattTailMax},   {editTValue_, kPattTail},
      {editOMin_, kPattOffsetMin},    {editOMax_, kPattOffsetMax}, {editOValue_, kPattOffset}};
  for (const auto& [field, id] : patternNumbers)
    onNumber(field, [this, id = id] { Pattern_OptionsChange(id); });

  const std::pair<QComboBox*, int32_t> rootCombos[] = {
      {comboEos_, edit::kEosAtEnd},
      {comboEor_, edit::kEorAtEnd},
      {comboRepTime_, edit::kRepTimePosition},
      {comboSignificantDigit_, edit::kSignificantDigit},
      {comboSoftSynchroType_, edit::kSoftSynchroType}};
  for (const auto& [combo, id] : rootCombos)
    connect(combo, &QComboBox::currentIndexChanged, this, [this, id = id] {
      if (!filling_) ConfigOptionChanged(id);
    });
  const std::pair<QCheckBox*, int32_t> rootChecks[] = {{checkKeepDwellTime_, edit::kKeepDwellTime},
                                                       {checkSoftSynchro_, edit::kSoftSynchro}};
  for (const auto& [check, id] : rootChecks)
    connect(check, &QCheckBox::toggled, this, [this, id = id] {
      if (!filling_) ConfigOptionChanged(id);
    });
  const std::pair<QCheckBox*, int32_t> patternChecks[] = {{checkMovable_, kPattMovable},
                                                          {checkBitSelection_, kPattBitwise}};
  for (const auto& [check, id] : patternChecks)
    connect(check, &QCheckBox::toggled, this, [this, id = id] {
      if (!filling_) Pattern_OptionsChange(id);
    });
  connect(buttonNameApply_, &QToolButton::clicked, this, [this] { Root_ButtonNameApplyClick(); });
  connect(buttonAddCommand_, &QPushButton::clicked, this,
          [this] { Root_ButtonCommandsClick(SListEdit::kAdd); });
  connect(buttonDeleteCommand_, &QPushButton::clicked, this,
          [this] { Root_ButtonCommandsClick(SListEdit::kDelete); });
  connect(buttonRenameCommand_, &QPushButton::clicked, this,
          [this] { Root_ButtonCommandsClick(SListEdit::kRename); });
  connect(listCommands_, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* item) { comboCommandName_->setEditText(item->text()); });
  connect(buttonAddPattern_, &QPushButton::clicked, this,
          [this] { Comm_ChangePatterns(SListEdit::kAdd); });
  connect(buttonDeletePattern_, &QPushButton::clicked, this,
          [this] { Comm_ChangePatterns(SListEdit::kDelete); });
  connect(buttonRenamePattern_, &QPushButton::clicked, this,
          [this] { Comm_ChangePatterns(SListEdit::kRename); });
  connect(listPatterns_, &QListWidget::itemClicked, this, [this] { Comm_ListBoxPatternClick(); });
}

QTreeWidgetItem* TFormPulseConfig::Root() const {
  return tree_->topLevelItemCount() > 0 ? tree_->topLevelItem(0) : nullptr;
}

// --- tree ---------------------------------------------------------------------------

void TFormPulseConfig::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!event->spontaneous() && !Root()) BuildTree();
}

void TFormPulseConfig::FillPatternNode(QTreeWidgetItem* node, const SPattern& pattern) {
  node->setText(0, PatternNodeText(pattern));
  node->setData(0, kImageRole, kImagePattern);
  node->setData(0, kNameRole, QString::fromStdString(pattern.name));
}

void TFormPulseConfig::FillCommandNode(QTreeWidgetItem* node, const SPulseCommand& command) {
  node->setText(0, QString::fromStdString(command.name));
  node->setData(0, kImageRole, kImageCommand);
  node->setData(0, kNameRole, QString::fromStdString(command.name));
  qDeleteAll(node->takeChildren());
  for (const SPattern& pattern : command.patterns)
    FillPatternNode(new QTreeWidgetItem(node), pattern);
}

QTreeWidgetItem* TFormPulseConfig::AddCommandNode(const SPulseCommand& command, int index) {
  auto* node = new QTreeWidgetItem;
  Root()->insertChild(index, node);
  FillCommandNode(node, command);
  return node;
}

void TFormPulseConfig::SetListEntry(QListWidget* list, int index, const QString& text) {
  if (index < list->count())
    list->item(index)->setText(text);
  else
    list->addItem(text);
}

void TFormPulseConfig::ShowRootValues(bool all) {
  SPulseConfig& config = session_.PulseConfig();
  const auto changed = [&](int id) { return all || config.itemChanges.Get(id) != kItemUnchanged; };
  const bool wasFilling = filling_;
  filling_ = true;
  if (changed(edit::kConfigName)) {
    editConfigName_->setText(QString::fromStdString(config.GetConfigName()));
    setWindowTitle(QString::fromStdString("Pulse configuration [" + config.GetConfigName() + "]"));
  }
  if (changed(edit::kSignificantDigit)) {
    const int index = DigitIndex(config.significantDigit);
    // Index 10 is past the last entry: nothing is shown.
    comboSignificantDigit_->setCurrentIndex(index < kDigitEntries ? index : -1);
  }
  if (changed(edit::kEosAtEnd)) comboEos_->setCurrentIndex(config.eosAtEnd ? 1 : 0);
  if (changed(edit::kEorAtEnd)) comboEor_->setCurrentIndex(config.eorAtEnd ? 1 : 0);
  if (changed(edit::kRepTimePosition))
    comboRepTime_->setCurrentIndex(std::min<int>(config.repTimeMode, 2));
  if (changed(edit::kResolution))
    ShowFieldNumber(*editResolution_, static_cast<double>(config.dwellTime));
  if (changed(edit::kKeepDwellTime)) checkKeepDwellTime_->setChecked(config.keepDwellTime != 0);
  if (changed(edit::kMinRepTime))
    ShowFieldNumber(*editMinRepTime_, static_cast<double>(config.minRepTime));
  if (changed(edit::kMaxRepTime))
    ShowFieldNumber(*editMaxRepTime_, static_cast<double>(config.maxRepTime));
  if (changed(edit::kSoftSynchro)) checkSoftSynchro_->setChecked(config.softSyncRepTime != 0);
  if (changed(edit::kSoftSynchroType))
    comboSoftSynchroType_->setCurrentIndex(
        config.softRepTimeSync < comboSoftSynchroType_->count() ? config.softRepTimeSync : -1);
  filling_ = wasFilling;
}

void TFormPulseConfig::BuildTree() {
  SPulseConfig& config = session_.PulseConfig();
  filling_ = true;
  grid_->HideEditor();
  tree_->clear();
  auto* root = new QTreeWidgetItem(tree_);
  root->setText(0, QString::fromStdString(config.GetConfigName()));
  root->setData(0, kImageRole, kImageConfig);
  ShowRootValues(true);
  listCommands_->clear();
  for (size_t i = 0; i < config.commands.size(); ++i) {
    listCommands_->addItem(QString::fromStdString(config.commands[i].name));
    AddCommandNode(config.commands[i], static_cast<int>(i));
  }
  tree_->expandAll();
  filling_ = false;
  command_.clear();
  pattern_.clear();
  tree_->setCurrentItem(root);
  TreeViewCFPChange();
}

void TFormPulseConfig::RefreshFromConfig() {
  SPulseConfig& config = session_.PulseConfig();
  const auto changed = [&](int id) { return config.itemChanges.Get(id) != kItemUnchanged; };
  filling_ = true;
  QTreeWidgetItem* root = Root();
  if (!root) {
    root = new QTreeWidgetItem(tree_);
    root->setText(0, QString::fromStdString(config.GetConfigName()));
    root->setData(0, kImageRole, kImageConfig);
  } else if (changed(edit::kConfigName)) {
    root->setText(0, QString::fromStdString(config.GetConfigName()));
  }
  ShowRootValues(false);

  const bool commandsChanged = changed(edit::kCommandList) || changed(edit::kCommandItems) ||
                               changed(edit::kAddCommand) || changed(edit::kDeleteCommand) ||
                               std::any_of(config.commands.begin(), config.commands.end(),
                                           [](const SPulseCommand& c) { return c.HasChanges(); }) ||
                               root->childCount() != static_cast<int>(config.commands.size());
  if (commandsChanged) {
    for (size_t i = 0; i < config.commands.size(); ++i) {
      const SPulseCommand& command = config.commands[i];
      const QString name = QString::fromStdString(command.name);
      SetListEntry(listCommands_, static_cast<int>(i), name);
      QTreeWidgetItem* node = root->child(static_cast<int>(i));
      if (!node) {
        AddCommandNode(command, static_cast<int>(i));
        continue;
      }
      if (node->data(0, kNameRole).toString() != name || node->text(0) != name) {
        FillCommandNode(node, command);
        continue;
      }
      // Pattern nodes: texts carry the counts, so every one is set again.
      for (size_t j = 0; j < command.patterns.size(); ++j) {
        QTreeWidgetItem* child = node->child(static_cast<int>(j));
        if (!child) child = new QTreeWidgetItem(node);
        FillPatternNode(child, command.patterns[j]);
      }
      while (node->childCount() > static_cast<int>(command.patterns.size()))
        delete node->takeChild(node->childCount() - 1);
    }
    while (root->childCount() > static_cast<int>(config.commands.size()))
      delete root->takeChild(root->childCount() - 1);
    while (listCommands_->count() > static_cast<int>(config.commands.size()))
      delete listCommands_->takeItem(listCommands_->count() - 1);
    tree_->expandAll();
  }

  // What was shown is looked up again by name; a command or pattern that
  // went leaves nothing selected that could address the old mirror.
  QTreeWidgetItem* commandNode = nullptr;
  for (int k = 0; k < root->childCount() && !commandNode; ++k)
    if (root->child(k)->data(0, kNameRole).toString().toStdString() == command_)
      commandNode = root->child(k);
  QTreeWidgetItem* patternNode = nullptr;
  for (int k = 0; commandNode && k < commandNode->childCount() && !patternNode; ++k)
    if (commandNode->child(k)->data(0, kNameRole).toString().toStdString() == grid_->Pattern())
      patternNode = commandNode->child(k);
  const bool patternShown = pages_->currentWidget() == grid_ && !grid_->Pattern().empty();
  const bool commandShown = pages_->currentWidget() == panelCommand_ && !command_.empty();
  QTreeWidgetItem* target = patternShown && patternNode                     ? patternNode
                            : (patternShown || commandShown) && commandNode ? commandNode
                                                                            : root;
  tree_->setCurrentItem(target);
  filling_ = false;
  if (patternShown && target == patternNode)
    grid_->RefreshCells();
  else if (commandShown && target == commandNode)
    ShowCommandPage();
  else if (patternShown || commandShown)
    TreeViewCFPChange();
}

void TFormPulseConfig::TreeViewCFPChange() {
  grid_->HideEditor();
  QTreeWidgetItem* node = tree_->currentItem();
  const int image = node ? node->data(0, kImageRole).toInt() : kImageConfig;
  if (image == kImagePattern && node->parent()) {
    command_ = node->parent()->data(0, kNameRole).toString().toStdString();
    pattern_ = node->data(0, kNameRole).toString().toStdString();
    grid_->ShowPattern(command_, pattern_);
    pages_->setCurrentWidget(grid_);
  } else if (image == kImageCommand) {
    command_ = node->data(0, kNameRole).toString().toStdString();
    pattern_.clear();
    grid_->ShowPattern({}, {});
    pages_->setCurrentWidget(panelCommand_);
    ShowCommandPage();
  } else {
    grid_->ShowPattern({}, {});
    pages_->setCurrentWidget(panelConfig_);
  }
}

void TFormPulseConfig::ShowCommandPage() {
  SPulseCommand* command = edit::FindCommand(session_.PulseConfig(), command_);
  if (!command) {
    command_.clear();
    pattern_.clear();
    listPatterns_->clear();
    memoCommandSyntax_->clear();
    ShowPatternSettings(nullptr);
    return;
  }
  QStringList lines;
  if (command->name == "detect") {
    lines << QStringLiteral("detect '+a'");
  } else {
    lines << QString::fromStdString(command->name + " 40ns ");
    for (const SPattern& p : command->patterns) {
      const int states = p.channels.empty() ? 1 : FirstChannelStates(p);
      lines << (states == 1 ? QStringLiteral("<, 0") : QStringLiteral("<, 0..%1").arg(states - 1));
    }
    for (size_t k = 0; k < command->patterns.size(); ++k) lines << QStringLiteral(">");
  }
  memoCommandSyntax_->setPlainText(lines.join(QLatin1Char('\n')));
  const std::string picked = pattern_;
  listPatterns_->clear();
  for (const SPattern& p : command->patterns)
    listPatterns_->addItem(QString::fromStdString(p.name));
  ShowPatternSettings(nullptr);
  if (listPatterns_->count() == 0) return;
  // The pattern picked before stays picked while it exists.
  int row = 0;
  for (int k = 0; k < listPatterns_->count(); ++k)
    if (listPatterns_->item(k)->text().toStdString() == picked) row = k;
  listPatterns_->setCurrentRow(row);
  Comm_ListBoxPatternClick();
}

void TFormPulseConfig::Comm_ListBoxPatternClick() {
  QListWidgetItem* item = listPatterns_->currentItem();
  if (command_.empty() || !item) return;
  const std::string name = item->text().toStdString();
  SPattern* pattern = edit::FindPattern(session_.PulseConfig(), command_, name);
  if (!pattern) return;
  pattern_ = name;
  editPatternName_->setText(item->text());
  ShowPatternSettings(pattern);
}

void TFormPulseConfig::ShowPatternSettings(const SPattern* pattern) {
  groupPatternSettings_->setEnabled(pattern != nullptr);
  if (!pattern) return;
  const bool wasFilling = filling_;
  filling_ = true;
  checkMovable_->setChecked(pattern->movable != 0);
  checkBitSelection_->setChecked(pattern->bitSelection != 0);
  ShowFieldNumber(*editChannels_, static_cast<double>(pattern->channels.size()));
  ShowFieldNumber(*editStates_, pattern->channels.empty() ? 1 : FirstChannelStates(*pattern));
  ShowFieldNumber(*editDefault_, pattern->defaultState);
  ShowFieldNumber(*editOValue_, pattern->offset);
  ShowFieldNumber(*editOMin_, pattern->offsetMin);
  ShowFieldNumber(*editOMax_, pattern->offsetMax);
  ShowFieldNumber(*editTValue_, pattern->tail);
  ShowFieldNumber(*editTMin_, pattern->tailMin);
  ShowFieldNumber(*editTMax_, pattern->tailMax);
  filling_ = wasFilling;
  UpdateAccessControls();
}

// --- access -------------------------------------------------------------------------

void TFormPulseConfig::SetAccessLevel(int level) {
  // An observer stays an observer here: the window only looks then.
  accessLevel_ = static_cast<uint8_t>(std::clamp(level, 0, 3));
  UpdateAccessControls();
  grid_->SetAccessLevel(accessLevel_);
}

void TFormPulseConfig::UpdateAccessControls() {
  const bool advanced = accessLevel_ >= 2;
  const bool expert = accessLevel_ >= 3;
  for (QToolButton* b : {toolBasic_, toolAdvanced_, toolExpert_}) b->setAutoExclusive(false);
  toolBasic_->setChecked(accessLevel_ == 1);
  toolAdvanced_->setChecked(accessLevel_ == 2);
  toolExpert_->setChecked(accessLevel_ == 3);
  for (QToolButton* b : {toolBasic_, toolAdvanced_, toolExpert_}) b->setAutoExclusive(true);
  for (QWidget* w : std::initializer_list<QWidget*>{
           buttonLoad_, buttonSave_, buttonSaveAs_, buttonReload_, buttonAssign_, comboEos_,
           comboEor_, editMinRepTime_, editMaxRepTime_, checkSoftSynchro_, comboSoftSynchroType_,
           editConfigName_, buttonNameApply_, editResolution_, checkKeepDwellTime_,
           comboSignificantDigit_})
    w->setEnabled(advanced);
  const SPattern* pattern = edit::FindPattern(session_.PulseConfig(), command_, pattern_);
  const bool movable = pattern && pattern->movable;
  for (QWidget* w : {editOValue_, editOMin_, editOMax_, editTValue_, editTMin_, editTMax_})
    w->setEnabled(advanced && movable);
  for (QWidget* w : std::initializer_list<QWidget*>{
           comboRepTime_, listCommands_, comboCommandName_, buttonAddCommand_, buttonDeleteCommand_,
           buttonRenameCommand_, buttonAddPattern_, buttonDeletePattern_, buttonRenamePattern_,
           editPatternName_, editChannels_, checkMovable_, checkBitSelection_})
    w->setEnabled(expert);
  const bool bitwise = pattern && pattern->bitSelection;
  editStates_->setEnabled(expert && !bitwise);
  editDefault_->setEnabled(expert && !bitwise);
  grid_->HideEditor();
}

void TFormPulseConfig::RadioGroupAccessClick(int level) {
  session_.RequestAccess(static_cast<uint8_t>(level));
  // The buttons show the held level until the main window sets another.
  UpdateAccessControls();
}

// --- edits --------------------------------------------------------------------------

void TFormPulseConfig::SendConfig(int32_t id, double value, bool extended) {
  edit::Send(session_,
             {extended ? LongDoubleItem(id, value) : IntItem(id, static_cast<int32_t>(value))});
}

void TFormPulseConfig::ConfigOptionChanged(int32_t id) {
  const int needed = id == edit::kRepTimePosition ? 3 : 2;
  if (accessLevel_ < needed) return;
  double value = 0;
  const auto number = [&](QLineEdit* field, const char* name, double minimum, double maximum) {
    return ReadNumberField(*field, name, minimum, maximum, value);
  };
  switch (id) {
    case edit::kResolution:
      // A resolution of zero would leave no time grid at all.
      if (number(editResolution_, "Resolution", 1e-12, 10)) SendConfig(id, value, true);
      break;
    case edit::kMinRepTime:
      if (number(editMinRepTime_, "Min. rep. time", 0, 10)) SendConfig(id, value, true);
      break;
    case edit::kMaxRepTime:
      if (number(editMaxRepTime_, "Max. rep. time", 0, 1000)) SendConfig(id, value, true);
      break;
    case edit::kKeepDwellTime:
      SendConfig(id, checkKeepDwellTime_->isChecked() ? 1 : 0, false);
      break;
    case edit::kSoftSynchro: SendConfig(id, checkSoftSynchro_->isChecked() ? 1 : 0, false); break;
    case edit::kSoftSynchroType:
      if (comboSoftSynchroType_->currentIndex() >= 0)
        SendConfig(id, comboSoftSynchroType_->currentIndex(), false);
      break;
    case edit::kEosAtEnd: SendConfig(id, comboEos_->currentIndex() == 0 ? 0 : 1, false); break;
    case edit::kEorAtEnd: SendConfig(id, comboEor_->currentIndex() == 0 ? 0 : 1, false); break;
    case edit::kRepTimePosition: {
      const int index = comboRepTime_->currentIndex();
      SendConfig(id, index == 0 ? 0 : index == 1 ? 1 : 2, false);
      break;
    }
    case edit::kSignificantDigit:
      if (comboSignificantDigit_->currentIndex() >= 0)
        SendConfig(id, comboSignificantDigit_->currentIndex() - kDigitOffset, false);
      break;
    default: return;
  }
  // The controls show the mirror until the server's answer changes it.
  ShowRootValues(true);
}

void TFormPulseConfig::Root_ButtonNameApplyClick() {
  if (accessLevel_ < 2) return;
  edit::Send(session_, {TextItem(edit::kConfigName, editConfigName_->text().toStdString())});
}

void TFormPulseConfig::ButtonAssignConfigClick() {
  if (accessLevel_ < 2) return;
  edit::Send(session_, {IntItem(edit::kAssign, 0)});
}

// A new name may hold no space; a delete or rename needs a selected entry.
bool TFormPulseConfig::CheckListEdit(SListEdit what, const std::string& name,
                                     const QListWidgetItem* selected, const char* badName,
                                     const char* noneSelected) {
  if (what != SListEdit::kDelete && name.find(' ') != std::string::npos) {
    SMailBox::Printf(session_.Link(), kSource, mlError, "%s", badName);
    return false;
  }
  if (what != SListEdit::kAdd && (!selected || !selected->isSelected())) {
    SMailBox::Printf(session_.Link(), kSource, mlError, "%s", noneSelected);
    return false;
  }
  return true;
}

void TFormPulseConfig::Root_ButtonCommandsClick(SListEdit what) {
  if (accessLevel_ < 3) return;
  const std::string name = comboCommandName_->currentText().toStdString();
  QListWidgetItem* selected = listCommands_->currentItem();
  if (!CheckListEdit(what, name, selected, "The command has the wrong name.",
                     "No commands are selected."))
    return;
  switch (what) {
    case SListEdit::kAdd: edit::Send(session_, {TextItem(edit::kAddCommand, name)}); break;
    case SListEdit::kDelete:
      edit::Send(session_, {TextItem(edit::kDeleteCommand, selected->text().toStdString())});
      break;
    case SListEdit::kRename:
      edit::Send(session_, edit::CommandLevel(selected->text().toStdString(),
                                              {TextItem(edit::kRename, name)}));
      break;
  }
}

void TFormPulseConfig::Comm_ChangePatterns(SListEdit what) {
  if (accessLevel_ < 3 || !edit::FindCommand(session_.PulseConfig(), command_)) return;
  const std::string name = editPatternName_->text().toStdString();
  QListWidgetItem* selected = listPatterns_->currentItem();
  if (!CheckListEdit(what, name, selected, "Pattern has the wrong name.",
                     "No patterns are selected."))
    return;
  SItemList items;
  switch (what) {
    case SListEdit::kAdd: items.push_back(TextItem(edit::kAddPattern, name)); break;
    case SListEdit::kDelete:
      items.push_back(TextItem(edit::kDeletePattern, selected->text().toStdString()));
      break;
    case SListEdit::kRename: {
      SItemList inner;
      inner.push_back(TextItem(edit::kRename, name));
      edit::Send(session_,
                 edit::PatternLevel(command_, selected->text().toStdString(), std::move(inner)));
      return;
    }
  }
  edit::Send(session_, edit::CommandLevel(command_, std::move(items)));
}

void TFormPulseConfig::Pattern_OptionsChange(int32_t id) {
  QListWidgetItem* item = listPatterns_->currentItem();
  if (command_.empty() || !item) return;
  const std::string name = item->text().toStdString();
  SPattern* pattern = edit::FindPattern(session_.PulseConfig(), command_, name);
  if (!pattern) return;
  const bool expertItem = id == kPattChannels || id == kPattStates || id == kPattDefault ||
                          id == kPattMovable || id == kPattBitwise;
  if (accessLevel_ < (expertItem ? 3 : 2)) return;
  double value = 0;
  SSerialBlock entry(id);
  bool ok = true;
  switch (id) {
    case kPattChannels:
    case kPattStates:
    case kPattDefault: {
      QLineEdit* field = id == kPattChannels ? editChannels_
                         : id == kPattStates ? editStates_
                                             : editDefault_;
      const char* label = id == kPattChannels ? "Channels"
                          : id == kPattStates ? "States"
                                              : "Default";
      const double maximum =
          id == kPattDefault
              ? std::max<double>(0, static_cast<double>(pattern->channels.size()) - 1)
              : kMaxCount;
      ok = ReadNumberField(*field, label, id == kPattStates ? 1 : 0, maximum, value);
      if (ok) entry = IntItem(id, static_cast<int32_t>(std::trunc(value)));
      break;
    }
    case kPattMovable: entry = IntItem(id, checkMovable_->isChecked() ? 1 : 0); break;
    case kPattBitwise: entry = IntItem(id, checkBitSelection_->isChecked() ? 1 : 0); break;
    default: {
      struct SField {
        int32_t id;
        QLineEdit* field;
        const char* label;
        double minimum, maximum;
      };
      const SField fields[] = {
          {kPattTailMin, editTMin_, "Tail minimum", -kPatternLimit, kPatternLimit},
          {kPattTailMax, editTMax_, "Tail maximum", -kPatternLimit, kPatternLimit},
          {kPattTail, editTValue_, "Tail", pattern->tailMin, pattern->tailMax},
          {kPattOffsetMin, editOMin_, "Offset minimum", -kPatternLimit, kPatternLimit},
          {kPattOffsetMax, editOMax_, "Offset maximum", -kPatternLimit, kPatternLimit},
          {kPattOffset, editOValue_, "Offset", pattern->offsetMin, pattern->offsetMax},
      };
      const auto f = std::find_if(std::begin(fields), std::end(fields),
                                  [id](const SField& x) { return x.id == id; });
      if (f == std::end(fields)) return;
      ok = ReadNumberField(*f->field, f->label, f->minimum, f->maximum, value);
      if (ok) entry = DoubleItem(id, value);
      break;
    }
  }
  if (ok) {
    SItemList items;
    items.push_back(std::move(entry));
    edit::Send(session_, edit::PatternLevel(command_, name, std::move(items)));
  }
  // The settings show the mirror until the server's answer changes it.
  ShowPatternSettings(pattern);
}

// --- files --------------------------------------------------------------------------

std::string TFormPulseConfig::ChooseRemoteFile(bool save) {
  TSimpleFTPBrowser browser(this);
  browser.setWindowTitle(save ? QStringLiteral("Save configuration as ...")
                              : QStringLiteral("Select configuration file"));
  browser.SetSaveMode(save);
  browser.SetListingKind(edit::kPulseConfigKind);
  browser.SetConnection(session_.Options().Network.Host, session_.Options().Network.Port);
  browser.SetPeerSource(session_.Link());
  if (!Prompts().RunModal(browser)) return {};
  return browser.ChosenPath();
}

// Loads or saves (code) the pulse configuration: a file chosen on the server
// first, or else the one in use; from level 2 up.
void TFormPulseConfig::ConfigFileCommand(int code, bool choose) {
  if (accessLevel_ < 2) return;
  std::string path;
  if (choose) {
    path = ChooseRemoteFile(code == tcpSaveCFGCFPfile);
    if (path.empty()) return;
  }
  session_.Send(STCPIPSerialBlock::WithIntAndText(code, kFormPulseConfigItemKind,
                                                  edit::kPulseConfigKind, kItemPath, path));
}

void TFormPulseConfig::ButtonLoadConfigClick() { ConfigFileCommand(tcpLoadCFGCFPfile, true); }
void TFormPulseConfig::ButtonSaveAsConfigClick() { ConfigFileCommand(tcpSaveCFGCFPfile, true); }
void TFormPulseConfig::ButtonSaveConfigClick() { ConfigFileCommand(tcpSaveCFGCFPfile, false); }
void TFormPulseConfig::ButtonReloadConfigClick() { ConfigFileCommand(tcpLoadCFGCFPfile, false); }

// --- closing ------------------------------------------------------------------------

void TFormPulseConfig::ButtonOkClick() {
  if (buttonOk_->hasFocus()) session_.PostWindowClose(kCloseCode);
}

void TFormPulseConfig::done(int result) {
  // The main window frees the window on its close message.
  session_.PostWindowClose(kCloseCode);
  hide();
  setResult(result);
}
