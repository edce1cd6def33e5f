#include "forms/dialogs/form_device.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QTableWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "controls/not_known.h"
#include "controls/spin_edit.h"
#include "core/tcpip_serial_block.h"
#include "forms/dialogs/simple_ftp_browser.h"
#include "forms/number_field.h"
#include "forms/program_options.h"
#include "forms/prompt_service.h"
#include "forms/session/client_session.h"
#include "forms/widget_builders.h"
#include "framework/device_image.h"
#include "framework/device_interface.h"
#include "framework/interface_types.h"
#include "framework/prop_image.h"
#include "framework/spectrometer_image.h"
#include "framework/text_session.h"
#include "net/server.h"
#include "runner/spectrometer.h"

namespace {

// Items of a device info request and of a level request.
constexpr int32_t kInfoKindItem = 0;
constexpr int32_t kInfoDescription = 2;
constexpr int32_t kInfoRequestItem = 1;
constexpr int32_t kInfoProperty = 8;
constexpr int32_t kInfoDevice = 18;
constexpr double kFullRange = 1e25;
// The limit editors before a property gives them its unit and digits.
constexpr SNumberLook kLimitLook{1e-5, "", 5};
// The property's items as the dialog edits them.
constexpr int32_t kValueItem = SPropImage::kItemValue;          // 9
constexpr int32_t kSafeValueItem = SPropImage::kItemSafeValue;  // 10
constexpr int32_t kUpperItem = SPropImage::kItemUpperLimit;     // 11
constexpr int32_t kLowerItem = SPropImage::kItemLowerLimit;     // 12

QString Q(const std::string& s) { return QString::fromStdString(s); }

SSerialBlock FormDeviceNested(int32_t id, const SItemList& items) {
  SSerialBlock nested(id);
  STCPIPSerialBlock::PackItems(nested, items);
  return nested;
}

int ImageOf(const QTreeWidgetItem* node) {
  return node ? node->data(0, TFormDevice::kImageRole).toInt() : -1;
}

int DeviceImageOf(const SDeviceImage& device, int32_t index) {
  const int8_t state = device.GetState();
  if (state <= SDeviceImage::kStateDisabled) return TFormDevice::kImageDisabled;
  if (state <= SDeviceImage::kStateDeviceError) return TFormDevice::kImageError;
  if (state == SDeviceImage::kStateSuspended) return TFormDevice::kImageSuspended;
  return index != 0 ? TFormDevice::kImageActive : TFormDevice::kImageFirstDevice;
}

// Letters, digits and "_": an alias is one entry of the configuration's
// device list, so a "," or a blank would split it.
bool ValidAlias(const std::string& alias) {
  return !alias.empty() && std::all_of(alias.begin(), alias.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

QToolButton* Tool(QWidget* parent, const char* name, const char* text, const char* hint) {
  auto* b = new QToolButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setText(QString::fromUtf8(text));
  b->setToolTip(QString::fromUtf8(hint));
  // A squeezed row clips the caption ("uspen"): the text keeps its width.
  b->setSizePolicy(QSizePolicy::Minimum, b->sizePolicy().verticalPolicy());
  return b;
}

}  // namespace

TFormDevice::TFormDevice(SClientSession& session, SSpecImage* image, QWidget* owner)
    : QDialog(owner), session_(session), image_(image) {
  setObjectName(QStringLiteral("FormDevice"));
  setMinimumSize(330, 397);
  BuildControls();
  SetMode(dmAssign);
}

TFormDevice::~TFormDevice() = default;

void TFormDevice::BuildControls() {
  auto* top = new QHBoxLayout(this);
  // The window is never narrower than its captions in the system's font.
  top->setSizeConstraint(QLayout::SetMinimumSize);
  auto* left = new QWidget(this);
  left->setObjectName(QStringLiteral("Panel2"));
  left->setMinimumWidth(338);
  auto* l = new QVBoxLayout(left);
  top->addWidget(left);
  BuildToolbarGroup(left, l);
  BuildPropertyGroup(left, l);
  BuildShowGroup(left, l);
  BuildTreeAndButtons(left, l);

  // The right column: one page at a time.
  panelAll_ = new QWidget(this);
  panelAll_->setObjectName(QStringLiteral("PanelAllParameters"));
  auto* rl = new QVBoxLayout(panelAll_);
  top->addWidget(panelAll_);
  BuildDevicePage(rl);
  BuildKeysPage(rl);
  BuildPropertyPage(rl);
  rl->addStretch(1);
  ConnectControls();
}

// The file and access tool buttons, and the load progress under them.
void TFormDevice::BuildToolbarGroup(QWidget* left, QVBoxLayout* l) {
  groupButtons_ = new QGroupBox(QStringLiteral("Device configuration toolbar"), left);
  groupButtons_->setObjectName(QStringLiteral("GroupBoxButtons"));
  auto* bl = new QHBoxLayout(groupButtons_);
  buttonLoad_ = Tool(groupButtons_, "ButtonLoadConfig", "Load", "Load configuration");
  auto* reload = Tool(groupButtons_, "ButtonReloadConfig", "Revert", "Revert configuration");
  reload->setEnabled(false);
  buttonSave_ = Tool(groupButtons_, "ButtonSaveConfig", "Save", "Save configuration");
  buttonSaveAs_ = Tool(groupButtons_, "ButtonSaveAsConfig", "Save as", "Save configuration as ...");
  toolBasic_ = Tool(groupButtons_, "ToolButtonBasic", "B", "Basic access");
  toolAdvanced_ = Tool(groupButtons_, "ToolButtonAdvanced", "A", "Advanced access");
  toolExpert_ = Tool(groupButtons_, "ToolButtonExpert", "E", "Expert access");
  for (auto* b :
       {buttonLoad_, reload, buttonSave_, buttonSaveAs_, toolBasic_, toolAdvanced_, toolExpert_})
    bl->addWidget(b);
  for (auto* b : {toolBasic_, toolAdvanced_, toolExpert_}) {
    b->setCheckable(true);
    b->setAutoExclusive(true);
  }
  toolBasic_->setChecked(true);
  l->addWidget(groupButtons_);
  progress_ = new QProgressBar(left);
  progress_->setObjectName(QStringLiteral("ProgressLoad"));
  progress_->setRange(0, 0);
  progress_->setFormat(QStringLiteral("Loading configuration ..."));
  progress_->setVisible(false);
  l->addWidget(progress_);
}

// The variable being assigned and the kind of property it takes.
void TFormDevice::BuildPropertyGroup(QWidget* left, QVBoxLayout* l) {
  groupProperty_ =
      new QGroupBox(QStringLiteral("Variable name, associated device property and type"), left);
  groupProperty_->setObjectName(QStringLiteral("GroupBoxProperty"));
  auto* pl = new QGridLayout(groupProperty_);
  editVariable_ = LineEdit(groupProperty_, "EditVariable");
  editProperty_ = LineEdit(groupProperty_, "EditProperty");
  editProperty_->setReadOnly(true);
  radioRead_ = new QRadioButton(QStringLiteral("Read"), groupProperty_);
  radioRead_->setObjectName(QStringLiteral("RadioButtonRead"));
  radioWrite_ = new QRadioButton(QStringLiteral("Write"), groupProperty_);
  radioWrite_->setObjectName(QStringLiteral("RadioButtonWrite"));
  radioARead_ = new QRadioButton(QStringLiteral("Async read"), groupProperty_);
  radioARead_->setObjectName(QStringLiteral("RadioButtonARead"));
  radioDecision_ = new QRadioButton(QStringLiteral("Decision"), groupProperty_);
  radioDecision_->setObjectName(QStringLiteral("RadioButtonDecision"));
  radioRead_->setChecked(true);
  pl->addWidget(editVariable_, 0, 0, 1, 2);
  pl->addWidget(editProperty_, 0, 2, 1, 2);
  pl->addWidget(radioRead_, 1, 0);
  pl->addWidget(radioWrite_, 1, 1);
  pl->addWidget(radioARead_, 1, 2);
  pl->addWidget(radioDecision_, 1, 3);
  l->addWidget(groupProperty_);
}

// Which kinds of properties the tree shows.
void TFormDevice::BuildShowGroup(QWidget* left, QVBoxLayout* l) {
  auto* show = new QGroupBox(QStringLiteral("Show"), left);
  show->setObjectName(QStringLiteral("GroupBox1"));
  auto* sl = new QHBoxLayout(show);
  checkPulse_ = new QCheckBox(QStringLiteral("Pulse channels"), show);
  checkPulse_->setObjectName(QStringLiteral("CheckBoxPulse"));
  checkRead_ = new QCheckBox(QStringLiteral("Read properties"), show);
  checkRead_->setObjectName(QStringLiteral("CheckBoxRead"));
  checkWrite_ = new QCheckBox(QStringLiteral("Write properties"), show);
  checkWrite_->setObjectName(QStringLiteral("CheckBoxWrite"));
  for (auto* c : {checkPulse_, checkRead_, checkWrite_}) sl->addWidget(c);
  l->addWidget(show);
  const std::pair<QCheckBox*, unsigned> bits[] = {
      {checkPulse_, 1u}, {checkRead_, 2u}, {checkWrite_, 4u}};
  for (const auto& [box, bit] : bits)
    connect(box, &QCheckBox::toggled, this, [this, bit = bit](bool on) {
      if (!filling_) SetFilter(on ? (filter_ | bit) : (filter_ & ~bit));
    });
}

void TFormDevice::BuildTreeAndButtons(QWidget* left, QVBoxLayout* l) {
  tree_ = new QTreeWidget(left);
  tree_->setObjectName(QStringLiteral("DeviceTreeView"));
  tree_->setHeaderHidden(true);
  tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  l->addWidget(tree_, 1);
  memoInfo_ = new QPlainTextEdit(left);
  memoInfo_->setObjectName(QStringLiteral("MemoInfo"));
  memoInfo_->setReadOnly(true);
  memoInfo_->setPlainText(QStringLiteral("Device Description\n--------------------------"));
  l->addWidget(memoInfo_);
  auto* buttons = new QHBoxLayout();
  buttonOk_ = new QPushButton(QStringLiteral("OK"), left);
  buttonOk_->setObjectName(QStringLiteral("ButtonOk"));
  buttonCancel_ = new QPushButton(QStringLiteral("Cancel"), left);
  buttonCancel_->setObjectName(QStringLiteral("ButtonCancel"));
  buttons->addStretch(1);
  buttons->addWidget(buttonOk_);
  buttons->addWidget(buttonCancel_);
  l->addLayout(buttons);
}

// The configuration's page: its title and the drivers a device is made from.
void TFormDevice::BuildDevicePage(QVBoxLayout* rl) {
  panelDevice_ = new QWidget(panelAll_);
  panelDevice_->setObjectName(QStringLiteral("PanelDevice"));
  auto* dl = new QVBoxLayout(panelDevice_);
  auto* title = new QGroupBox(QStringLiteral("Configuration title"), panelDevice_);
  title->setObjectName(QStringLiteral("GroupBox4"));
  auto* tl = new QHBoxLayout(title);
  editName_ = LineEdit(title, "EditName");
  buttonApplyName_ = Tool(title, "SpeedButtonApplyName", "Apply", "Apply the title");
  tl->addWidget(editName_);
  tl->addWidget(buttonApplyName_);
  dl->addWidget(title);
  auto* drivers = new QGroupBox(QStringLiteral("List of device drivers"), panelDevice_);
  drivers->setObjectName(QStringLiteral("GroupBoxNewDevice"));
  auto* nl = new QVBoxLayout(drivers);
  listDevice_ = new QListWidget(drivers);
  listDevice_->setObjectName(QStringLiteral("ListBoxDevice"));
  nl->addWidget(listDevice_);
  auto* reloadList = new QPushButton(QStringLiteral("Reload the list of drivers"), drivers);
  reloadList->setObjectName(QStringLiteral("Button4"));
  reloadList->setEnabled(false);
  nl->addWidget(reloadList);
  auto* aliasLabel = new QLabel(QStringLiteral("Device alias"), drivers);
  aliasLabel->setToolTip(QStringLiteral("The name that program will use to address this device"));
  nl->addWidget(aliasLabel);
  editNewDeviceName_ = LineEdit(drivers, "EditNewDeviceName");
  editNewDeviceName_->setText(QString::fromLatin1(kAliasPlaceholder));
  editNewDeviceName_->setToolTip(QStringLiteral("Name without spaces and special characters"));
  nl->addWidget(editNewDeviceName_);
  buttonCreateDevice_ = new QPushButton(QStringLiteral("Add new device"), drivers);
  buttonCreateDevice_->setObjectName(QStringLiteral("ButtonCreateDevice"));
  nl->addWidget(buttonCreateDevice_);
  dl->addWidget(drivers);
  rl->addWidget(panelDevice_);
}

// A device's page: its state and name, its keys, its interfaces.
void TFormDevice::BuildKeysPage(QVBoxLayout* rl) {
  panelKeys_ = new QWidget(panelAll_);
  panelKeys_->setObjectName(QStringLiteral("PanelKeys"));
  auto* kl = new QVBoxLayout(panelKeys_);
  auto* stateBox = new QGroupBox(QStringLiteral("Device state and name"), panelKeys_);
  stateBox->setObjectName(QStringLiteral("GroupBox3"));
  auto* stl = new QHBoxLayout(stateBox);
  editDeviceName_ = LineEdit(stateBox, "EditDeviceName");
  // Beside six buttons the name was squeezed to its last letters.
  editDeviceName_->setMinimumWidth(
      editDeviceName_->fontMetrics().horizontalAdvance(QStringLiteral("Generator_00")) + 12);
  buttonDeviceName_ = Tool(stateBox, "ButonDeviceName", "Rename", "Rename device (change alias)");
  buttonDisable_ = Tool(stateBox, "ButtonDeviceDisable", "Off",
                        "Switch off device and release the program control");
  buttonSuspend_ = Tool(stateBox, "ButtonDeviceSuspend", "Suspend", "Suspend device");
  buttonActivate_ = Tool(stateBox, "ButtonDeviceActivate", "On", "Activate device");
  buttonDelete_ =
      Tool(stateBox, "ButtonDeviceCFGDelete", "Delete", "Delete device from the configuration");
  buttonTerminal_ = Tool(stateBox, "ButtonTerminal", "Terminal",
                         "Text-based command terminal of the device's session");
  buttonTerminal_->setEnabled(false);
  stl->addWidget(editDeviceName_);
  for (auto* b : {buttonDeviceName_, buttonDisable_, buttonSuspend_, buttonActivate_, buttonDelete_,
                  buttonTerminal_})
    stl->addWidget(b);
  kl->addWidget(stateBox);
  auto* keysBox = new QGroupBox(QStringLiteral("Device initialization parameters"), panelKeys_);
  keysBox->setObjectName(QStringLiteral("GroupBox6"));
  auto* kbl = new QVBoxLayout(keysBox);
  auto* keyBar = new QHBoxLayout();
  buttonUpdateKeys_ = Tool(keysBox, "ButtonUpdateConfigKeys", "Update",
                           "Update modified entries immediatelly");  // the hint's spelling kept
  buttonUpdateKeys_->setCheckable(true);
  buttonUpdateKeys_->setChecked(true);
  buttonSendAllKeys_ =
      Tool(keysBox, "ButtonSendAllKeys", "Send all", "Send all entries to device at once");
  auto* addEntry = Tool(keysBox, "ButtonAddEntry", "Add entry", "Add entry");
  auto* delEntry = Tool(keysBox, "ButtonDeleteEntry", "Delete entry", "Delete entry");
  addEntry->setEnabled(false);
  delEntry->setEnabled(false);
  for (auto* b : {buttonUpdateKeys_, buttonSendAllKeys_, addEntry, delEntry}) keyBar->addWidget(b);
  kbl->addLayout(keyBar);
  keys_ = new QTableWidget(0, 2, keysBox);
  keys_->setObjectName(QStringLiteral("ValueListEditor"));
  keys_->setHorizontalHeaderLabels({QStringLiteral("Key"), QStringLiteral("Value")});
  keys_->horizontalHeader()->setStretchLastSection(true);
  kbl->addWidget(keys_);
  kl->addWidget(keysBox);
  auto* interfaces = new QGroupBox(QStringLiteral("Used interfaces and their status"), panelKeys_);
  interfaces->setObjectName(QStringLiteral("Interfaces"));
  auto* il = new QVBoxLayout(interfaces);
  memoInterface_ = new QPlainTextEdit(interfaces);
  memoInterface_->setObjectName(QStringLiteral("MemoInterface"));
  memoInterface_->setReadOnly(true);
  il->addWidget(memoInterface_);
  kl->addWidget(interfaces);
  rl->addWidget(panelKeys_);
}

// A property's page: its limits, its appearance and its load and unload actions.
void TFormDevice::BuildPropertyPage(QVBoxLayout* rl) {
  panelProperty_ = new QWidget(panelAll_);
  panelProperty_->setObjectName(QStringLiteral("PanelProperty"));
  auto* prop = new QGroupBox(QStringLiteral("Device property options"), panelProperty_);
  prop->setObjectName(QStringLiteral("GroupBox2"));
  auto* gl = new QGridLayout(prop);
  auto* ppl = new QVBoxLayout(panelProperty_);
  ppl->addWidget(prop);
  panel6_ = new QWidget(prop);
  panel6_->setObjectName(QStringLiteral("Panel6"));
  new QHBoxLayout(panel6_);
  panel8_ = new QWidget(prop);
  panel8_->setObjectName(QStringLiteral("Panel8"));
  new QHBoxLayout(panel8_);
  editMin_ = NewNumberEdit(prop, "EditMinValue", -kFullRange, kFullRange, kLimitLook);
  editMax_ = NewNumberEdit(prop, "EditMaxValue", -kFullRange, kFullRange, kLimitLook);
  comboAppearence_ = Combo(prop, "ComboBoxAppearence", {"Visible", "Hidden"});
  comboLoad_ =
      Combo(prop, "ComboBoxConfigLoad", {"Do nothing", "Set last saved value", "Set safe value"});
  comboUnload_ = Combo(prop, "ComboBoxConfigUnload", {"Do nothing", "Set safe value"});
  const std::pair<const char*, QWidget*> rows[] = {{"Current value", panel6_},
                                                   {"Minimum value", editMin_},
                                                   {"Maximum value", editMax_},
                                                   {"Appearence", comboAppearence_},
                                                   {"On configuration load", comboLoad_},
                                                   {"On configuration unload", comboUnload_},
                                                   {"Safe value", panel8_}};
  int row = 0;
  for (const auto& [text, widget] : rows) {
    gl->addWidget(new QLabel(QString::fromUtf8(text), prop), row, 0);
    gl->addWidget(widget, row++, 1);
  }
  rl->addWidget(panelProperty_);
}

void TFormDevice::ConnectControls() {
  connect(tree_, &QTreeWidget::itemSelectionChanged, this, [this] {
    if (!filling_) DeviceTreeViewChange();
  });
  connect(buttonOk_, &QPushButton::clicked, this, [this] { done(QDialog::Accepted); });
  connect(buttonCancel_, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
  connect(buttonApplyName_, &QToolButton::clicked, this, [this] { SpeedButtonApplyNameClick(); });
  connect(buttonCreateDevice_, &QPushButton::clicked, this, [this] { ButtonCreateDeviceClick(); });
  connect(buttonDelete_, &QToolButton::clicked, this, [this] { ButtonDeviceCFGDeleteClick(); });
  connect(buttonDeviceName_, &QToolButton::clicked, this, [this] { ButonDeviceNameClick(); });
  connect(buttonDisable_, &QToolButton::clicked, this,
          [this] { ButtonDeviceStateClick(SDeviceImage::kStateDisabled); });
  connect(buttonSuspend_, &QToolButton::clicked, this,
          [this] { ButtonDeviceStateClick(SDeviceImage::kStateSuspended); });
  connect(buttonActivate_, &QToolButton::clicked, this,
          [this] { ButtonDeviceStateClick(SDeviceImage::kStateIdle); });
  connect(buttonSendAllKeys_, &QToolButton::clicked, this, [this] { ButtonSendAllKeysClick(); });
  connect(buttonTerminal_, &QToolButton::clicked, this, [this] { ButtonTerminalClick(); });
  connect(keys_, &QTableWidget::cellChanged, this, [this](int r, int) {
    if (!filling_) KeyEdited(r);
  });
  connect(comboAppearence_, &QComboBox::activated, this, [this](int i) { ComboFlagsChange(0, i); });
  connect(comboLoad_, &QComboBox::activated, this, [this](int i) { ComboFlagsChange(1, i); });
  connect(comboUnload_, &QComboBox::activated, this, [this](int i) { ComboFlagsChange(2, i); });
  OnPropertyNumber(editMin_, kLowerItem);
  OnPropertyNumber(editMax_, kUpperItem);
  connect(buttonLoad_, &QToolButton::clicked, this, [this] { ButtonLoadConfigClick(); });
  connect(buttonSave_, &QToolButton::clicked, this, [this] { ButtonSaveConfigClick(); });
  connect(buttonSaveAs_, &QToolButton::clicked, this, [this] { ButtonSaveAsConfigClick(); });
  const std::pair<QToolButton*, uint8_t> levels[] = {
      {toolBasic_, 1}, {toolAdvanced_, 2}, {toolExpert_, 3}};
  for (const auto& [button, level] : levels)
    connect(button, &QToolButton::clicked, this,
            [this, level = level] { session_.RequestAccess(level); });
}

QTreeWidgetItem* TFormDevice::Root() const {
  return tree_->topLevelItemCount() > 0 ? tree_->topLevelItem(0) : nullptr;
}

void TFormDevice::SetMode(SFormDeviceMode mode) {
  auto* left = findChild<QWidget*>(QStringLiteral("Panel2"));
  // As wide as its captions need in the system's font, at least as drawn.
  left->setMinimumWidth(std::max(left->minimumWidth(), left->minimumSizeHint().width()));
  const int leftWidth = left->minimumWidth();
  mode_ = mode;
  const bool browse = mode == dmBrowse;
  groupProperty_->setVisible(!browse);
  groupButtons_->setVisible(browse);
  checkPulse_->setEnabled(browse);
  if (browse) {
    setWindowTitle(QStringLiteral("Device configuration"));
    SetFilter(7);
    buttonOk_->setEnabled(true);
    panelAll_->setVisible(true);
  } else {
    setWindowTitle(mode == dmAssign ? QStringLiteral("Edit variable")
                                    : QStringLiteral("New variable"));
    SetFilter(6);
    buttonOk_->setEnabled(false);
    panelAll_->setVisible(false);
    for (auto* r : {radioRead_, radioWrite_, radioARead_, radioDecision_}) r->setEnabled(false);
  }
  resize(leftWidth + 5 + (browse ? 360 : 0), height());
}

void TFormDevice::SetFilter(unsigned bits) {
  const bool changed = bits != filter_;
  filter_ = bits;
  filling_ = true;
  checkPulse_->setChecked(bits & 1u);
  checkRead_->setChecked(bits & 2u);
  checkWrite_->setChecked(bits & 4u);
  filling_ = false;
  // Device nodes are built again so that they list what the filter asks.
  if (changed && isVisible()) {
    tree_->clear();
    FormShow();
  }
}

void TFormDevice::SetAccessLevel(int level) {
  accessLevel_ = static_cast<uint8_t>(std::clamp(level, 1, 3));
  UpdateAccessControls(0);
  UpdateAccessControls(page_);
}

int8_t TFormDevice::SelectedDeviceState() const {
  const SDeviceImage* device = image_ ? image_->FindDevice(deviceName_) : nullptr;
  return device ? device->GetState() : int8_t{SDeviceImage::kStateDisabled};
}

void TFormDevice::UpdateAccessControls(int page) {
  const uint8_t level = accessLevel_;
  switch (page) {
    case 0:
      toolExpert_->setChecked(level == 3);
      toolAdvanced_->setChecked(level == 2);
      toolBasic_->setChecked(level == 1);
      for (auto* b : {buttonLoad_, buttonSave_, buttonSaveAs_}) b->setEnabled(level != 1);
      break;
    case 1:
      editNewDeviceName_->setEnabled(level == 3);
      buttonCreateDevice_->setEnabled(level == 3);
      break;
    case 2: {
      const int8_t state = SelectedDeviceState();
      buttonDisable_->setEnabled(level == 3 && state > 0);
      buttonSuspend_->setEnabled(level == 3 && state > 3);
      buttonActivate_->setEnabled(level == 3 && state <= 3);
      for (QWidget* w :
           std::initializer_list<QWidget*>{buttonDeviceName_, editDeviceName_, buttonDelete_,
                                           buttonUpdateKeys_, buttonSendAllKeys_})
        w->setEnabled(level == 3);
      keys_->setEnabled(level != 1);
      // A client over the network holds no instrument sessions.
      buttonTerminal_->setEnabled(level == 3 && session_.LocalServer());
      buttonTerminal_->setToolTip(
          session_.LocalServer()
              ? QStringLiteral("Text-based command terminal of the device's session")
              : QStringLiteral("A client over the network holds no instrument sessions"));
      break;
    }
    case 3: panelProperty_->setEnabled(level != 1); break;
    default: break;
  }
}

void TFormDevice::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!event->spontaneous()) FormShow();
}

void TFormDevice::FormShow() {
  panelDevice_->hide();
  panelKeys_->hide();
  panelProperty_->hide();
  editVariable_->setText(Q(FVariableName));
  editProperty_->setText(Q(FPropertyText));
  if (image_) editName_->setText(Q(image_->GetConfigTitle()));
  UpdateDeviceTree(true);
}

void TFormDevice::RebuildFromImage() {
  filling_ = true;
  tree_->clear();
  filling_ = false;
  deviceName_.clear();
  propIndex_ = -1;
  page_ = 1;
  loading_ = false;
  progress_->setVisible(false);
  ClearValueEditors();
  keys_->setRowCount(0);
  panelDevice_->hide();
  panelKeys_->hide();
  panelProperty_->hide();
  if (image_) editName_->setText(Q(image_->GetConfigTitle()));
  UpdateDeviceTree(true);
  UpdateAccessControls(0);
}

void TFormDevice::UpdateDeviceTree(bool selectVariable) {
  if (!image_) return;
  filling_ = true;
  std::string wantedProperty, wantedDevice;
  if (mode_ == dmAssign) {
    const size_t at = FPropertyText.find('@');
    if (at == std::string::npos) {
      wantedDevice = FPropertyText;
    } else {
      wantedProperty = FPropertyText.substr(0, at);
      wantedDevice = FPropertyText.substr(at + 1);
    }
  }
  QTreeWidgetItem* root = Root();
  if (!root) {
    root = new QTreeWidgetItem(tree_, {Q(image_->GetConfigTitle())});
    root->setData(0, kImageRole, kImageRoot);
  } else if (image_->GetItemState(SSpecImage::kItemTitle) != kItemUnchanged) {
    root->setText(0, Q(image_->GetConfigTitle()));
  }
  QTreeWidgetItem* selectNode = nullptr;
  QTreeWidgetItem* wantedDeviceNode = nullptr;
  const int32_t count = image_->GetDeviceCount();
  for (int32_t i = 0; i < count; ++i) {
    SDeviceImage* device = image_->GetDevice(i);
    if (!device) continue;
    QTreeWidgetItem* node = i < root->childCount() ? root->child(i) : nullptr;
    // A node that showed another device (one before it was deleted) is
    // built again, so that its children name this device's properties.
    if (node && node->data(0, kDataRole).toString() != Q(device->GetName())) {
      delete node;
      node = nullptr;
    }
    if (!node) {
      node = new QTreeWidgetItem();
      root->insertChild(i, node);
      node->setText(0, Q(device->GetName()));
      node->setData(0, kDataRole, Q(device->GetName()));
      if (filter_ & 6u) {
        for (int32_t p = 0; p < device->GetPropCount(); ++p) {
          const SPropImage* prop = device->GetPropImage(p);
          if (!prop) break;
          const int32_t access = prop->GetAccess();
          const bool readable = access & SPropImage::kAccessRead;
          const bool writable = access & SPropImage::kAccessWrite;
          if (!((filter_ & 2u) && readable) && !((filter_ & 4u) && writable)) continue;
          std::string text = prop->GetName() + ": ";
          if (readable) text += "r";
          if (writable) text += (access & SPropImage::kAccessSync) ? "w(sync) " : "w(async) ";
          auto* child = new QTreeWidgetItem(node, {Q(text)});
          child->setData(0, kImageRole, kImageProperty);
          child->setData(0, kDataRole, p);
          if (mode_ == dmAssign && prop->GetName() == wantedProperty &&
              device->GetName() == wantedDevice) {
            selectNode = child;
            (FVariableKind == 1 ? radioWrite_ : radioRead_)->setChecked(true);
          }
        }
      }
      if (filter_ & 1u) {
        for (int32_t o = 0; o < device->GetOutputCount(); ++o) {
          const SOutputImage* out = device->GetOutput(o);
          if (!out) break;
          char text[300];
          std::snprintf(text, sizeof text, "%s (%i)", out->GetName().c_str(), o);
          auto* child = new QTreeWidgetItem(node, {QString::fromUtf8(text)});
          child->setData(0, kImageRole, kImageOutput);
        }
      }
    }
    node->setData(0, kImageRole, DeviceImageOf(*device, i));
    if (mode_ == dmAssign && device->GetName() == wantedDevice) wantedDeviceNode = node;
  }
  while (root->childCount() > count) delete root->child(count);
  if (selectVariable) {
    if (mode_ == dmAssign) {
      if (wantedDeviceNode && selectNode) {
        wantedDeviceNode->setExpanded(true);
        tree_->setCurrentItem(selectNode);
      }
    }
  }
  root->setExpanded(true);
  filling_ = false;
  if (mode_ == dmAssign && selectVariable && selectNode) DeviceTreeViewChange();
  if (mode_ != dmBrowse) return;
  if (image_->GetItemState(SSpecImage::kItemDeviceTypes) != kItemUnchanged ||
      listDevice_->count() == 0) {
    listDevice_->clear();
    for (int32_t i = 0;; ++i) {
      const std::string* type = image_->GetListText(i);
      if (!type) break;
      listDevice_->addItem(Q(*type));
    }
  }
  // The selection shows what the image now holds.
  if (tree_->currentItem() && !selectVariable) {
    const int image = ImageOf(tree_->currentItem());
    if (image == kImageRoot || (image >= kImageUnknown && image <= kImageFirstDevice) ||
        image == kImageProperty)
      DeviceTreeViewChange();
  }
}

SPropImage* TFormDevice::SelectedProperty() const {
  SDeviceImage* device = image_ ? image_->FindDevice(deviceName_) : nullptr;
  return device && propIndex_ >= 0 ? device->GetPropImage(propIndex_) : nullptr;
}

void TFormDevice::ClearValueEditors() {
  delete valueEditor_;
  valueEditor_ = nullptr;
  delete safeValueEditor_;
  safeValueEditor_ = nullptr;
}

void TFormDevice::DeviceTreeViewChange() {
  QTreeWidgetItem* node = tree_->currentItem();
  if (!node) return;
  propIndex_ = -1;
  std::string description;
  const int image = ImageOf(node);
  const bool browse = mode_ == dmBrowse;
  if (image == kImageRoot) {
    description = "Configuration name:\n" + node->text(0).toStdString();
    panelProperty_->hide();
    panelDevice_->show();
    panelKeys_->hide();
    page_ = 1;
    if (browse) setWindowTitle(QStringLiteral("Device configuration"));
  } else if (image == kImageUnknown) {
    description = "Unknown device";
    panelProperty_->hide();
    panelDevice_->hide();
    page_ = 2;
    if (browse) setWindowTitle(QStringLiteral("Device configuration [???]"));
  } else if (image == kImageProperty) {
    QTreeWidgetItem* parent = node->parent();
    deviceName_ = parent ? parent->data(0, kDataRole).toString().toStdString() : std::string();
    propIndex_ = node->data(0, kDataRole).toInt();
    page_ = 3;
    SPropImage* prop = SelectedProperty();
    if (prop) {
      editProperty_->setText(Q(prop->GetName() + "@" + deviceName_));
      const int32_t access = prop->GetAccess();
      const bool readable = access & SPropImage::kAccessRead;
      const bool writable = access & SPropImage::kAccessWrite;
      radioRead_->setEnabled(readable);
      radioDecision_->setEnabled(readable);
      radioWrite_->setEnabled(writable);
      radioARead_->setEnabled(false);
      if (!browse) buttonOk_->setEnabled(true);
      if (mode_ == dmAssignNew) {
        editVariable_->setText(Q(prop->GetName()));
        if (writable)
          radioWrite_->setChecked(true);
        else if (readable)
          radioRead_->setChecked(true);
        radioDecision_->setChecked(false);
      }
      if (browse) {
        setWindowTitle(Q("Device configuration [" + deviceName_ + "]"));
        panelProperty_->setVisible(panelAll_->isVisible() && writable);
        if (writable) ShowPropertyPage(*prop);
        panelDevice_->hide();
        panelKeys_->hide();
      }
      SendInfoRequest(deviceName_, prop->GetName());
    }
  } else if (image == kImageOutput) {
    panelProperty_->hide();
    panelDevice_->hide();
    panelKeys_->hide();
    if (browse && node->parent())
      setWindowTitle(Q("Device configuration [" + node->parent()->text(0).toStdString() + "]"));
  } else if (image > kImageOutput) {
    description = "???";
  } else {
    deviceName_ = node->data(0, kDataRole).toString().toStdString();
    page_ = 2;
    editDeviceName_->setText(Q(deviceName_));
    panelProperty_->hide();
    panelDevice_->hide();
    panelKeys_->show();
    filling_ = true;
    keys_->setRowCount(0);
    SDeviceImage* device = image_ ? image_->FindDevice(deviceName_) : nullptr;
    if (browse && device) {
      for (int32_t k = 0; k < device->GetConfigKeyCount(); ++k) {
        const SConfigKey* key = device->GetConfigKey(k);
        if (!key) break;
        keys_->insertRow(k);
        auto* name = new QTableWidgetItem(Q(key->Name));
        name->setFlags(name->flags() & ~Qt::ItemIsEditable);
        name->setToolTip(Q(key->Name + ":\n" + key->Help));
        keys_->setItem(k, 0, name);
        keys_->setItem(k, 1, new QTableWidgetItem(Q(key->Value)));
      }
      const char* module = device->GetInterfaceModule(0);
      memoInterface_->setPlainText(module ? Q(std::string(module) + ": ?") : QStringLiteral("-"));
      setWindowTitle(Q("Device configuration [" + deviceName_ + "]"));
    }
    filling_ = false;
    SendInfoRequest(deviceName_, {});
  }
  if (image != kImageProperty) {
    editProperty_->setText(QStringLiteral("***"));
    if (mode_ == dmAssignNew) editVariable_->setText(QStringLiteral("***"));
    if (!browse) buttonOk_->setEnabled(false);
  }
  UpdateAccessControls(page_);
  memoInfo_->setPlainText(Q(description));
}

void TFormDevice::ShowPropertyPage(SPropImage& prop) {
  filling_ = true;
  const bool list = prop.IsList();
  const uint16_t flags = prop.GetFlagWord();
  editMin_->setEnabled(!list);
  editMax_->setEnabled(!list);
  comboAppearence_->setCurrentIndex((flags & SPropImage::kFlagHidden) ? 1 : 0);
  comboLoad_->setCurrentIndex(std::min((flags & SPropImage::kLoadModeMask) >> 4, 2));
  comboUnload_->setCurrentIndex(std::min((flags & SPropImage::kUnloadModeMask) >> 8, 1));
  ClearValueEditors();
  if (list) {
    const std::vector<std::string> options = prop.GetOptions();
    const int n = static_cast<int>(options.size());
    for (SSpinEdit* limit : {editMin_, editMax_}) {
      limit->SetUnit({});
      limit->SetMinIncrement(0);
      limit->SetMinValue(-kFullRange);
      limit->SetMaxValue(kFullRange);
    }
    ShowFieldNumber(*editMin_, 0);
    ShowFieldNumber(*editMax_, n > 0 ? n - 1 : 0);
    auto makeList = [&](QWidget* panel, const char* name, double value) {
      auto* combo = new QComboBox(panel);
      combo->setObjectName(QString::fromLatin1(name));
      for (const auto& o : options) combo->addItem(Q(o));
      ShowListChoice(*combo, value);
      panel->layout()->addWidget(combo);
      return combo;
    };
    auto* value = makeList(panel6_, "ValueEditor", prop.GetValue());
    auto* safe = makeList(panel8_, "SafeValueEditor", prop.GetSafeValue());
    connect(value, &QComboBox::activated, this, [this](int) { EditValueModified(kValueItem); });
    connect(safe, &QComboBox::activated, this, [this](int) { EditValueModified(kSafeValueItem); });
    valueEditor_ = value;
    safeValueEditor_ = safe;
  } else {
    // The limits span the property's full range, the values its user limits.
    const QString unit = Q(prop.GetUnit());
    for (SSpinEdit* limit : {editMin_, editMax_}) {
      limit->SetUnit(unit);
      limit->SetLastSignificantDigit(prop.GetDigits());
      limit->SetMinValue(std::max(-kFullRange, std::min(prop.GetRangeMin(), prop.GetRangeMax())));
      limit->SetMaxValue(std::min(kFullRange, std::max(prop.GetRangeMin(), prop.GetRangeMax())));
      limit->SetMinIncrement(prop.GetMinStep());
    }
    ShowFieldNumber(*editMin_, prop.GetLowerLimit());
    ShowFieldNumber(*editMax_, prop.GetUpperLimit());
    auto makeEdit = [&](QWidget* panel, const char* name, double value, int32_t item) {
      SSpinEdit* edit =
          NewNumberEdit(panel, name, prop.GetLowerLimit(), prop.GetUpperLimit(), {1, "", 1});
      edit->SetUnit(unit);
      edit->SetLastSignificantDigit(prop.GetDigits());
      if (prop.GetStep() > 0) edit->SetIncrement(prop.GetStep());
      ShowFieldNumber(*edit, value);
      panel->layout()->addWidget(edit);
      OnPropertyNumber(edit, item);
      return edit;
    };
    valueEditor_ = makeEdit(panel6_, "ValueEditor", prop.GetValue(), kValueItem);
    safeValueEditor_ = makeEdit(panel8_, "SafeValueEditor", prop.GetSafeValue(), kSafeValueItem);
  }
  safeValueEditor_->setEnabled(comboLoad_->currentIndex() == 2 ||
                               comboUnload_->currentIndex() == 1);
  filling_ = false;
}

void TFormDevice::SetDeviceDescription(const std::string& text) {
  QStringList lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (size_t at = 0; at < line.size() || at == 0; at += 2048) {
      lines << Q(line.substr(at, 2048));
      if (line.size() <= 2048) break;
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  memoInfo_->setPlainText(lines.join(QLatin1Char('\n')));
}

// --- blocks ---------------------------------------------------------------------

void TFormDevice::SendInfoRequest(const std::string& device, const std::string& property) {
  SItemList inner;
  if (!property.empty()) inner.push_back(TextItem(SDeviceImage::kItemPropName, property));
  inner.push_back(
      IntItem(SDeviceImage::kItemInfoRequest, property.empty() ? kInfoDevice : kInfoProperty));
  SItemList request;
  request.push_back(TextItem(SSpecImage::kItemDeviceName, device));
  request.push_back(FormDeviceNested(SSpecImage::kItemDevice, inner));
  auto block = std::make_unique<STCPIPSerialBlock>(tcpGeneralInfo);
  block->Items.push_back(IntItem(kInfoKindItem, kInfoDescription));
  block->Items.push_back(FormDeviceNested(kInfoRequestItem, request));
  block->PackItems();
  block->BuildDataBlock();
  session_.Send(std::move(block));
}

void TFormDevice::SendDevice(STCPIPSerialBlock& inner) {
  auto block = std::make_unique<STCPIPSerialBlock>(tcpSetParsCFG);
  block->Items.push_back(TextItem(SSpecImage::kItemDeviceName, deviceName_));
  block->Items.push_back(FormDeviceNested(SSpecImage::kItemDevice, inner.Items));
  block->PackItems();
  block->BuildDataBlock();
  session_.Send(std::move(block));
}

void TFormDevice::SendPropertyItem(const std::string& device, int32_t propIndex, int32_t item,
                                   double value) {
  STCPIPSerialBlock inner;
  inner.Items.push_back(IntItem(SDeviceImage::kItemPropPosition, propIndex));
  inner.Items.push_back(FormDeviceNested(SDeviceImage::kItemProp, {DoubleItem(item, value)}));
  deviceName_ = device;
  SendDevice(inner);
}

void TFormDevice::SpeedButtonApplyNameClick() {
  session_.Send(STCPIPSerialBlock::WithText(tcpSetParsCFG, SSpecImage::kItemTitle,
                                            editName_->text().toStdString()));
}

void TFormDevice::ButtonCreateDeviceClick() {
  const std::string alias = editNewDeviceName_->text().toStdString();
  QListWidgetItem* driver = listDevice_->currentItem();
  if (alias.empty() || alias == kAliasPlaceholder) {
    Prompts().ShowMessage(this, "Enter a device alias first.");
    return;
  }
  if (!ValidAlias(alias)) {
    Prompts().ShowMessage(this,
                          "The device alias \"" + alias +
                              "\" may hold only letters, digits and \"_\": it becomes one entry "
                              "of the configuration's device list, which \",\" and blanks split.");
    return;
  }
  if (!driver) {
    Prompts().ShowMessage(this, "Select a device driver first.");
    return;
  }
  session_.Send(STCPIPSerialBlock::WithText(
      tcpSetParsCFG, SSpecImage::kItemAddDevice,
      alias + std::string(SSpecImage::kTypeSeparator) + driver->text().toStdString()));
}

void TFormDevice::ButtonDeviceCFGDeleteClick() {
  if (deviceName_.empty()) return;
  // The prompt service has no caption; the question is the one the user reads.
  if (Prompts().Ask(this, "Do you want to delete device " + deviceName_ + "?",
                    SPromptService::Buttons::kYesNo) != SPromptService::Answer::kYes)
    return;
  session_.Send(
      STCPIPSerialBlock::WithText(tcpSetParsCFG, SSpecImage::kItemRemoveDevice, deviceName_));
}

void TFormDevice::ButonDeviceNameClick() {
  STCPIPSerialBlock inner;
  inner.Items.push_back(TextItem(SDeviceImage::kItemName, editDeviceName_->text().toStdString()));
  SendDevice(inner);
}

void TFormDevice::ButtonDeviceStateClick(int8_t state) {
  STCPIPSerialBlock inner;
  inner.Items.push_back(IntItem(SDeviceImage::kItemState, state));
  SendDevice(inner);
}

void TFormDevice::KeyEdited(int row) {
  if (!buttonUpdateKeys_->isChecked() || !keys_->item(row, 0) || !keys_->item(row, 1)) return;
  STCPIPSerialBlock inner;
  inner.Items.push_back(
      TextItem(SDeviceImage::kItemKeyName, keys_->item(row, 0)->text().toStdString()));
  inner.Items.push_back(FormDeviceNested(
      SDeviceImage::kItemKey,
      {TextItem(SConfigKey::kItemValue, keys_->item(row, 1)->text().toStdString())}));
  SendDevice(inner);
}

void TFormDevice::ButtonSendAllKeysClick() {
  STCPIPSerialBlock inner;
  for (int row = 0; row < keys_->rowCount(); ++row) {
    if (!keys_->item(row, 0) || !keys_->item(row, 1)) continue;
    inner.Items.push_back(
        TextItem(SDeviceImage::kItemKeyName, keys_->item(row, 0)->text().toStdString()));
    inner.Items.push_back(FormDeviceNested(
        SDeviceImage::kItemKey,
        {TextItem(SConfigKey::kItemValue, keys_->item(row, 1)->text().toStdString())}));
  }
  SendDevice(inner);
}

void TFormDevice::ComboFlagsChange(int which, int index) {
  SPropImage* prop = SelectedProperty();
  if (!prop || filling_) return;
  // From the mirror's word; the combos show the mirror again until the echo.
  uint32_t flags = prop->GetFlagWord();
  switch (which) {
    case 0:
      flags = index == 1 ? (flags | SPropImage::kFlagHidden) : (flags & ~SPropImage::kFlagHidden);
      break;
    case 1:
      flags = (flags & ~SPropImage::kLoadModeMask) | ((static_cast<uint32_t>(index) & 0xF) << 4);
      break;
    default:
      flags = (flags & ~SPropImage::kUnloadModeMask) | ((static_cast<uint32_t>(index) & 0xF) << 8);
      break;
  }
  STCPIPSerialBlock inner;
  inner.Items.push_back(IntItem(SDeviceImage::kItemPropPosition, propIndex_));
  inner.Items.push_back(FormDeviceNested(
      SDeviceImage::kItemProp, {IntItem(SPropImage::kItemFlags, static_cast<int32_t>(flags))}));
  SendDevice(inner);
  ShowPropertyPage(*prop);
}

void TFormDevice::OnPropertyNumber(SSpinEdit* edit, int32_t item) {
  // Enter and every step send (Enter stays in the editor, it does not close
  // the window), as does leaving a changed editor.
  connect(edit, &SSpinEdit::OnValueModified, this, [this, item] {
    if (!filling_) EditValueModified(item);
  });
  connect(edit, &QLineEdit::editingFinished, this, [this, edit, item] {
    if (!filling_ && edit->isModified()) EditValueModified(item);
  });
}

void TFormDevice::EditValueModified(int which) {
  SPropImage* prop = SelectedProperty();
  if (!prop) return;
  double value = 0;
  if (auto* combo = qobject_cast<QComboBox*>(which == kValueItem       ? valueEditor_
                                             : which == kSafeValueItem ? safeValueEditor_
                                                                       : nullptr)) {
    // Only the server's echo changes the mirror.
    value = combo->currentIndex();
  } else {
    QLineEdit* field =
        which == kLowerItem ? editMin_
        : which == kUpperItem
            ? editMax_
            : qobject_cast<QLineEdit*>(which == kValueItem ? valueEditor_ : safeValueEditor_);
    if (!field) return;
    const char* name = which == kLowerItem   ? "Minimum value"
                       : which == kUpperItem ? "Maximum value"
                       : which == kValueItem ? "Current value"
                                             : "Safe value";
    double low = -kFullRange, high = kFullRange;
    if (which == kLowerItem || which == kUpperItem) {
      low = std::max(-kFullRange, prop->GetRangeMin());
      high = std::min(kFullRange, prop->GetRangeMax());
      if (low > high) std::swap(low, high);
    } else {
      low = prop->GetLowerLimit();
      high = prop->GetUpperLimit();
    }
    if (!ReadNumberField(*field, name, low, high, value)) return;
    field->setModified(false);
  }
  SendPropertyItem(deviceName_, propIndex_, which, value);
}

std::string TFormDevice::ChooseRemoteFile(bool save) {
  TSimpleFTPBrowser browser(this);
  browser.setWindowTitle(save ? QStringLiteral("Save Device Config as ...")
                              : QStringLiteral("Select configuration file"));
  browser.SetSaveMode(save);
  browser.SetListingKind(0);
  browser.SetConnection(session_.Options().Network.Host, session_.Options().Network.Port);
  browser.SetPeerSource(session_.Link());
  if (!Prompts().RunModal(browser)) return {};
  return browser.ChosenPath();
}

void TFormDevice::ButtonLoadConfigClick() {
  const std::string path = ChooseRemoteFile(false);
  if (path.empty()) return;
  loading_ = true;
  progress_->setVisible(true);
  session_.Send(STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, 0, 1, path));
}

void TFormDevice::ButtonSaveConfigClick() {
  session_.Send(STCPIPSerialBlock::WithIntAndText(tcpSaveCFGCFPfile, 0, 0, 1, ""));
}

void TFormDevice::ButtonSaveAsConfigClick() {
  const std::string path = ChooseRemoteFile(true);
  if (path.empty()) return;
  session_.Send(STCPIPSerialBlock::WithIntAndText(tcpSaveCFGCFPfile, 0, 0, 1, path));
}

void TFormDevice::done(int result) {
  FVariableName = editVariable_->text().toStdString();
  FPropertyText = editProperty_->text().toStdString();
  FVariableKind = radioRead_->isChecked()       ? 0
                  : radioWrite_->isChecked()    ? 1
                  : radioDecision_->isChecked() ? 2
                                                : 0;
  // Only the browse-mode window is the main window's to free; an assign
  // dialog is its caller's.
  if (mode_ == dmBrowse) {
    session_.PostWindowClose(kCloseCode);
    hide();
    setResult(result);
    return;
  }
  QDialog::done(result);
}

void TFormDevice::ButtonTerminalClick() {
  SServer* server = session_.LocalServer();
  if (!server || deviceName_.empty()) return;
  STextBasedInterfaceSession* text = nullptr;
  {
    const auto lock = server->Lock();
    SDeviceInterface* registry = server->Spectrometer().GetDeviceInterface();
    for (const auto& type : InterfaceTypes()) {
      SInterface* module = registry ? registry->FindInterface(type.Name) : nullptr;
      for (size_t i = 0; module && !text && i < module->GetSessionCount(); ++i) {
        SInterfaceSession* s = module->GetSession(static_cast<int32_t>(i));
        if (s && s->GetName() == deviceName_) text = dynamic_cast<STextBasedInterfaceSession*>(s);
      }
      if (text) break;
    }
    if (text && text->OpenCommandWindow(this)) return;
  }
  Prompts().ShowMessage(this, "The device " + deviceName_ + " has no text-based session.");
}
