/*
 * Lets the user place controls on a panel, each bound by name to one property of one device, and
 * keeps them in step with a server's configuration. Incoming blocks go through ProcessBlock into
 * mirror_, a local image of the devices, and from there into the widgets. User input takes the
 * other way: a widget's handler finds its record in controls_ and SendValue packs a command,
 * leaving mirror_ alone until the server reports back. RebuildControls creates missing widgets and
 * LayoutControls must follow it, because it gives them the index their handlers use. The dialog at
 * the end fills in the stored line of a new control.
 */
#include "forms/tools/frame_device_control.h"

#include <QComboBox>
#include <QContextMenuEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>

#include "controls/not_known.h"
#include "controls/spin_edit.h"
#include "core/ini_file.h"
#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"
#include "forms/dialogs/editor_fields.h"
#include "forms/dialogs/form_device.h"
#include "forms/program_options.h"
#include "forms/prompt_service.h"
#include "forms/session/client_session.h"
#include "forms/session/gui_client_interface.h"
#include "framework/device_image.h"
#include "framework/prop_image.h"
#include "net/server.h"

namespace {

const char* const kFrameDeviceControlSource = "DeviceControlFrame";
const char* const kFrameSource = "RemoteFrame";

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The distance in property units between two neighbouring scroll positions. With ScrollMin 0,
// ScrollMax 10 and 5 steps it is 2, so positions 0 to 4 stand for 0, 2, 4, 6 and 8; the last
// position lies one step below ScrollMax.
double FrameDeviceControlStepOf(const SDCFrameControlLine& c) {
  return (c.ScrollMax - c.ScrollMin) / c.Steps;
}

// The options' fields without a property to take limits from.
constexpr double kNoLimit = 1e25;
// A bar runs from 0 to Steps - 1, so with fewer than two steps it would have no second position to
// move to.
constexpr double kMinSteps = 2;
constexpr double kMaxSteps = 1000;

}  // namespace

TFrameDeviceControl::TFrameDeviceControl(SClientSession& session, QWidget* parent)
    : TRemoteFrame1(parent), session_(session) {
  setObjectName(QStringLiteral("FrameDeviceControl"));
}

// Destruction may come without a Disconnect before it, so the tap is removed here too; otherwise
// the session would keep a link whose frame is gone.
TFrameDeviceControl::~TFrameDeviceControl() {
  session_.RemoveConfigurationTap(Link());
  ClearControls();
}

// The tap is taken off before the base class closes the connection, so the session stops reporting
// to this link first.
void TFrameDeviceControl::Disconnect() {
  session_.RemoveConfigurationTap(Link());
  TRemoteFrame1::Disconnect();
}

// Deletes the widgets but keeps the record's Line. The null Control is what tells RebuildControls
// to make a new widget, so both pointers must be cleared along with the deletion.
void TFrameDeviceControl::FreeWidgets(SDCFrameControl& c) {
  delete c.Control;
  c.Control = nullptr;
  delete c.LabelControl;
  c.LabelControl = nullptr;
}

void TFrameDeviceControl::ClearControls() {
  for (auto& c : controls_) FreeWidgets(c);
  controls_.clear();
}

// Fields not passed in keep the defaults of the line. Only the new record lacks a widget, so the
// rebuild leaves the other controls as they are.
void TFrameDeviceControl::AddControl(uint8_t kind, const std::string& label,
                                     const std::string& device, const std::string& property) {
  SDCFrameControl c;
  c.Line.Kind = kind;
  c.Line.LabelText = label;
  c.Line.DeviceName = device;
  c.Line.PropertyName = property;
  controls_.push_back(std::move(c));
  RebuildControls();
  LayoutControls();
}

// A joined frame gets its reports through the session's tap. A frame with its own connection has
// to ask for the configuration instead; ProcessBlock takes a block with that same code as a new
// configuration and builds the widgets again.
void TFrameDeviceControl::ConnectTo() {
  const SNetworkOptions& net = session_.Options().Network;
  Connect(kClientKind, net.Host, net.Port, session_.Link());
  // The in-process server answers and reports to the GUI link only.
  if (Joined())
    session_.AddConfigurationTap(Link());
  else if (IsConnected())
    Send(STCPIPSerialBlock::WithRawInt(tcpInfoCFGCFPfile, 0));
}

// Replaces the present controls by the stored ones. With the prefix "c" the count is read from
// "cn" and the lines from "c0", "c1" and so on. A missing count reads as "0", while a missing line
// still takes up a place in the list.
void TFrameDeviceControl::LoadControls(SIniFileEx& ini, std::string_view section,
                                       std::string_view prefix) {
  const std::string p(prefix);
  const int32_t count = DeviceControlCount(ini.ReadString(section, p + "n", "0"));
  ClearControls();
  for (int32_t i = 0; i < count; ++i) {
    SDCFrameControl c;
    c.Line = ParseDeviceControlLine(ini.ReadString(section, p + std::to_string(i), ""));
    controls_.push_back(std::move(c));
  }
  RebuildControls();
  LayoutControls();
}

void TFrameDeviceControl::SaveControls(SIniFileEx& ini, std::string_view section,
                                       std::string_view prefix) const {
  const std::string p(prefix);
  ini.WriteInteger(section, p + "n", static_cast<int>(controls_.size()));
  for (size_t i = 0; i < controls_.size(); ++i)
    ini.WriteString(section, p + std::to_string(i), FormatDeviceControlLine(controls_[i].Line));
}

// Looked up by name at each use instead of being kept in the record, so no control holds a pointer
// into mirror_ while a block changes it. Callers must expect null, for instance before the first
// configuration has come.
SPropImage* TFrameDeviceControl::PropertyOf(const SDCFrameControl& c) {
  return mirror_.FindPropImage(c.Line.DeviceName, c.Line.PropertyName);
}

// Makes widgets only for records without one, so it can be called after each addition. Values are
// filled in before the signals are connected, which keeps the first display from being sent to the
// server as user input. Handlers read the "index" property at the time of the event, not a
// captured number, because deletions shift the records. Until LayoutControls has set that property
// it reads as 0, which would address the first control.
void TFrameDeviceControl::RebuildControls() {
  for (size_t i = 0; i < controls_.size(); ++i) {
    SDCFrameControl& c = controls_[i];
    if (c.Control) continue;
    SPropImage* prop = PropertyOf(c);
    switch (c.Line.Kind) {
      case SDCFrameControlLine::kValue:
        // Without a property the kind of editor cannot be known, so a number field stands in. When
        // a configuration arrives, ProcessBlock frees it and this choice is made again.
        if (prop && prop->IsList()) {
          auto* combo = new QComboBox(this);
          c.Control = combo;
          UpdateComboBoxControl(c, *prop);
          // Qt emits activated only for a choice by the user, so refilling the list from a report
          // sends nothing.
          connect(combo, &QComboBox::activated, this, [this, combo](int) {
            ComboBoxValueModified(static_cast<size_t>(combo->property("index").toInt()));
          });
        } else {
          auto* edit = new SSpinEdit(this);
          edit->SetValueType(vtFloat);
          // Enter sends only a number in range, with or without the unit.
          GuardSpinField(*edit, c.Line.LabelText);
          c.Control = edit;
          if (prop) UpdateSpinEditControl(c, *prop);
          connect(edit, &SSpinEdit::OnValueModified, this, [this, edit] {
            SpinEditValueModified(static_cast<size_t>(edit->property("index").toInt()));
          });
        }
        c.LabelControl = new QLabel(Q(c.Line.LabelText), this);
        break;
      case SDCFrameControlLine::kButton: {
        auto* button = new QPushButton(Q(c.Line.LabelText), this);
        button->setFixedHeight(22);
        c.Control = button;
        connect(button, &QPushButton::clicked, this, [this, button] {
          ActionButtonValueModified(static_cast<size_t>(button->property("index").toInt()));
        });
        break;
      }
      case SDCFrameControlLine::kScrollBar: {
        auto* bar = new QScrollBar(Qt::Horizontal, this);
        bar->setFixedHeight(18);
        // One position per step, counted from 0: 100 steps give the positions 0 to 99.
        bar->setRange(0, c.Line.Steps - 1);
        c.Control = bar;
        if (prop) UpdateScrollBarControl(c, *prop);
        // Unlike activated, valueChanged is also emitted when the program moves the bar, so the
        // handler has to check filling_.
        connect(bar, &QScrollBar::valueChanged, this, [this, bar](int) {
          if (!filling_)
            ScrollBarValueModified(static_cast<size_t>(bar->property("index").toInt()));
        });
        c.LabelControl = new QLabel(Q(c.Line.LabelText), this);
        break;
      }
      default: break;
    }
    // A child created after its parent became visible stays hidden until it is shown explicitly.
    for (QWidget* w : {c.Control, static_cast<QWidget*>(c.LabelControl)})
      if (w) w->show();
  }
  RefreshEnabled();
}

// Fills columns from top to bottom, then moves right. With room for 4 rows, control 5 goes to
// column 1, row 1 (5 / 4 and 5 % 4). It must run after every change to the list, not just on a
// resize, since it also renumbers the widgets.
void TFrameDeviceControl::LayoutControls() {
  // At least one row, however low the panel.
  const int rows = std::max(1, (height() - 3) / kRowHeight);
  for (size_t i = 0; i < controls_.size(); ++i) {
    SDCFrameControl& c = controls_[i];
    const int index = static_cast<int>(i);
    const int x = (index / rows) * kColumnWidth;
    const int y = 3 + kRowHeight * (index % rows);
    // Ties the widget to its present place in controls_. After a deletion the later records move
    // down by one, and a stale number would send the value to another property.
    if (c.Control) c.Control->setProperty("index", index);
    switch (c.Line.Kind) {
      case SDCFrameControlLine::kValue:
        if (c.LabelControl) c.LabelControl->setGeometry(x + 10, y - 1, 80, 20);
        if (c.Control) c.Control->setGeometry(x + 90, y - 2, 90, 22);
        break;
      case SDCFrameControlLine::kButton:
        if (c.Control) c.Control->setGeometry(x + 10, y - 2, 170, 22);
        break;
      case SDCFrameControlLine::kScrollBar:
        if (c.LabelControl) c.LabelControl->setGeometry(x + 10, y - 1, 50, 20);
        if (c.Control) c.Control->setGeometry(x + 60, y - 2, 120, 18);
        break;
      default: break;
    }
  }
}

void TFrameDeviceControl::resizeEvent(QResizeEvent* event) {
  TRemoteFrame1::resizeEvent(event);
  LayoutControls();
}

// ComboBoxValueModified sends the row number, not the text, so the options must be added in the
// property's own order.
void TFrameDeviceControl::UpdateComboBoxControl(SDCFrameControl& c, const SPropImage& prop) {
  auto* combo = qobject_cast<QComboBox*>(c.Control);
  if (!combo) return;
  filling_ = true;
  combo->clear();
  for (const auto& o : prop.GetOptions()) combo->addItem(Q(o));
  ShowListChoice(*combo, prop.GetValue(), -1);
  filling_ = false;
}

void TFrameDeviceControl::UpdateSpinEditControl(SDCFrameControl& c, const SPropImage& prop) {
  auto* edit = qobject_cast<SSpinEdit*>(c.Control);
  // A report never overwrites what the user is typing (a new unit would
  // show the value again too); the next one after Enter shows.
  if (!edit || (edit->hasFocus() && edit->isModified())) return;
  const QString unit = QString::fromStdString(prop.GetUnit());
  if (edit->Unit() != unit) edit->SetUnit(unit);
  // The limits are set ahead of the value, so that the value is shown under the range it belongs
  // to and not the previous one.
  edit->SetMinValue(prop.GetLowerLimit());
  edit->SetMaxValue(prop.GetUpperLimit());
  // A step of zero or less means the property gives none, and the editor keeps its own increment.
  if (prop.GetStep() > 0) edit->SetIncrement(prop.GetStep());
  if (prop.GetMinStep() > 0) edit->SetMinIncrement(prop.GetMinStep());
  // The value held, with every digit it has (and what Esc brings back).
  edit->SetConfirmedValueExt(prop.GetValue());
}

// Narrows the record's range to the property's limits, for good, then moves the bar. With limits
// 10 to 50, 20 steps and a value of 31 the step is 2, (31 - 10) / 2 is 10.5, and the bar goes to
// 10. That position stands for 30, so without filling_ a mere report of 31 would make the bar send
// 30 back.
void TFrameDeviceControl::UpdateScrollBarControl(SDCFrameControl& c, const SPropImage& prop) {
  auto* bar = qobject_cast<QScrollBar*>(c.Control);
  if (!bar) return;
  filling_ = true;
  if (c.Line.ScrollMin < prop.GetLowerLimit()) c.Line.ScrollMin = prop.GetLowerLimit();
  if (c.Line.ScrollMax > prop.GetUpperLimit()) c.Line.ScrollMax = prop.GetUpperLimit();
  // No range, no position to show.
  if (c.Line.ScrollMax != c.Line.ScrollMin) {
    const double position =
        std::trunc((prop.GetValue() - c.Line.ScrollMin) / FrameDeviceControlStepOf(c.Line));
    // NaN passes through clamp unchanged and converting it to int is undefined, so in that case
    // the bar stays where it is.
    if (std::isfinite(position))
      bar->setValue(
          static_cast<int>(std::clamp(position, 0.0, static_cast<double>(bar->maximum()))));
  }
  filling_ = false;
}

// A control needs both the edit rights and a property in mirror_. It is called whenever either may
// have changed.
void TFrameDeviceControl::RefreshEnabled() {
  for (auto& c : controls_)
    if (c.Control) c.Control->setEnabled(editable_ && PropertyOf(c) != nullptr);
}

void TFrameDeviceControl::SetEditRights(bool editable) {
  editable_ = editable;
  RefreshEnabled();
}

// Packs from the inside out: the value goes into a property block, and that with the property's
// name into a device block. Each inner block is copied into the list of the outer one, so it must
// be packed before the outer list is made. The device's name stands ahead of the device block in
// the command.
void TFrameDeviceControl::SendValue(const SDCFrameControl& c, double value) {
  // A control whose property is gone sends nothing.
  if (!editable_ || !IsConnected() || !PropertyOf(c)) return;
  SItemList valueItems{DoubleItem(SPropImage::kItemValue, value)};
  SSerialBlock valueList(SDeviceImage::kItemProp);
  STCPIPSerialBlock::PackItems(valueList, valueItems);
  SItemList deviceItems{TextItem(SDeviceImage::kItemPropName, c.Line.PropertyName), valueList};
  SSerialBlock device(SSpecImage::kItemDevice);
  STCPIPSerialBlock::PackItems(device, deviceItems);
  auto block = std::make_unique<STCPIPSerialBlock>(tcpSetParsCFG);
  block->Items.push_back(TextItem(SSpecImage::kItemDeviceName, c.Line.DeviceName));
  block->Items.push_back(device);
  block->PackItems();
  block->BuildDataBlock();
  Send(std::move(block));
}

void TFrameDeviceControl::SpinEditValueModified(size_t index) {
  if (index >= controls_.size()) return;
  SDCFrameControl& c = controls_[index];
  auto* edit = qobject_cast<SSpinEdit*>(c.Control);
  SPropImage* prop = PropertyOf(c);
  if (!edit || !prop || !IsConnected() || !editable_) return;
  double value = 0;
  if (!CheckSpinField(*edit, c.Line.LabelText, value)) return;
  // Clearing the flag lets UpdateSpinEditControl show the server's answer even though the field
  // still has the focus.
  edit->setModified(false);
  SendValue(c, value);
}

void TFrameDeviceControl::ComboBoxValueModified(size_t index) {
  if (index >= controls_.size()) return;
  auto* combo = qobject_cast<QComboBox*>(controls_[index].Control);
  if (combo) SendValue(controls_[index], combo->currentIndex());
}

// A button has no value of its own to read; it sends the fixed number chosen in the options
// dialog.
void TFrameDeviceControl::ActionButtonValueModified(size_t index) {
  if (index < controls_.size()) SendValue(controls_[index], controls_[index].Line.ActionValue);
}

// The reverse of UpdateScrollBarControl: with ScrollMin 10 and a step of 2, position 10 gives 10 +
// 10 * 2 = 30. The value is also kept in the record's ActionValue.
void TFrameDeviceControl::ScrollBarValueModified(size_t index) {
  if (index >= controls_.size()) return;
  SDCFrameControl& c = controls_[index];
  auto* bar = qobject_cast<QScrollBar*>(c.Control);
  if (!bar || !IsConnected()) return;
  const double value = c.Line.ScrollMin + bar->value() * FrameDeviceControlStepOf(c.Line);
  c.Line.ActionValue = value;
  SendValue(c, value);
}

// Handles whole configurations and parameter changes, and ignores other codes. If a block cannot
// be read, the error is logged and the widgets are still refreshed from what mirror_ holds.
void TFrameDeviceControl::ProcessBlock(SDataBlock& block) {
  if (block.Code != tcpLoadCFGCFPfile && block.Code != tcpInfoCFGCFPfile &&
      block.Code != tcpSetParsCFG)
    return;
  try {
    mirror_.Deserialize(*STCPIPSerialBlock::FromDataBlock(block));
  } catch (const std::exception& e) {
    SMailBox::Printf(ClientLog(), kFrameSource, mlNotice,
                     "Error '%s' during '%s' command deserailization.",  // spelling kept
                     e.what(), SServer::CommandName(static_cast<uint8_t>(block.Code)));
  }
  // A new configuration: widgets are built again against it.
  const bool rebuild = block.Code == tcpLoadCFGCFPfile || block.Code == tcpInfoCFGCFPfile;
  for (auto& c : controls_) {
    SPropImage* prop = PropertyOf(c);
    // Under a new configuration the property may be gone, or may have turned from a number into a
    // list, so the old widgets are not reused.
    if (rebuild) {
      FreeWidgets(c);
      continue;
    }
    // Only properties marked as changed by this block are shown again; the others keep their
    // display.
    if (!c.Control || !prop || prop->GetChangeMask() == 0) continue;
    if (c.Line.Kind == SDCFrameControlLine::kValue && prop->IsList()) {
      try {
        UpdateComboBoxControl(c, *prop);
      } catch (const std::exception& e) {
        SMailBox::Printf(ClientLog(), kFrameDeviceControlSource, mlNotice,
                         "Error '%s' during UpdateComboBoxControl.", e.what());
      }
    } else if (c.Line.Kind == SDCFrameControlLine::kValue) {
      try {
        UpdateSpinEditControl(c, *prop);
      } catch (const std::exception& e) {
        SMailBox::Printf(ClientLog(), kFrameDeviceControlSource, mlNotice,
                         "Error '%s' during UpdateSpinEditControl.", e.what());
      }
    } else if (c.Line.Kind == SDCFrameControlLine::kScrollBar) {
      UpdateScrollBarControl(c, *prop);
    }
  }
  if (rebuild) {
    RebuildControls();
    LayoutControls();
  }
  RefreshEnabled();
  // This has to come last, since the loop above relies on the change marks. Left uncleared, they
  // would make the next block refresh these controls again.
  mirror_.ResetChanged();
}

// Removes the control whose widget or label lies under the point, given in the frame's
// coordinates.
void TFrameDeviceControl::DeleteControlAt(int x, int y) {
  for (size_t i = 0; i < controls_.size(); ++i) {
    for (QWidget* w : {controls_[i].Control, static_cast<QWidget*>(controls_[i].LabelControl)}) {
      if (!w) continue;
      const QRect r = w->geometry();
      // QRect's right() is left + width - 1, so the 1 is added to reach the real edge: a label at
      // 10 with a width of 80 has right() 89 and is hit up to 90.
      if (x >= r.left() && x <= r.right() + 1 && y >= r.top() && y <= r.bottom() + 1) {
        FreeWidgets(controls_[i]);
        controls_.erase(controls_.begin() + static_cast<std::ptrdiff_t>(i));
        // Closes the gap and renumbers the rest. The return after it is needed, because the erase
        // has shifted the records the loop is walking over.
        LayoutControls();
        return;
      }
    }
  }
}

// The tags are those contextMenuEvent passes: 0 adds a control, 1 deletes all, 2 connects and 3
// disconnects.
void TFrameDeviceControl::MenuItemClick(int tag) {
  switch (tag) {
    case 0: {
      if (!editable_) return;
      // Both dialogs work on mirror_ or on a property inside it, so the hold is taken before the
      // first one opens and lasts to the end of the case.
      const SHoldBlocks hold(*this);
      TFormDevice dialog(session_, &mirror_, this);
      dialog.SetMode(dmAssignNew);
      if (!Prompts().RunModal(dialog)) return;
      // The choice comes as property@device and is split at the first "@": "Gain@Amp" gives the
      // property Gain of the device Amp. Text without "@" adds nothing.
      const size_t at = dialog.FPropertyText.find('@');
      if (at == std::string::npos) return;
      SDCFrameControl c;
      c.Line.PropertyName = dialog.FPropertyText.substr(0, at);
      c.Line.DeviceName = dialog.FPropertyText.substr(at + 1);
      c.Line.LabelText = dialog.FVariableName;
      const SPropImage* prop = PropertyOf(c);
      // The dialog writes straight into c.Line, so the record joins controls_ only after it has
      // been accepted.
      TFormDeviceControlOptions options(this, prop, c.Line);
      // Cancel discards the new control.
      if (!Prompts().RunModal(options)) return;
      controls_.push_back(std::move(c));
      RebuildControls();
      LayoutControls();
      break;
    }
    case 1:
      if (editable_) ClearControls();
      break;
    case 2: ConnectTo(); break;
    case 3: Disconnect(); break;
    default: break;
  }
}

// Over a widget the menu offers its deletion; over empty space it offers the actions for the whole
// frame. Connecting and disconnecting do not depend on the edit rights.
void TFrameDeviceControl::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  QWidget* under = childAt(event->pos());
  if (under && under != this) {
    // The position is kept because the deletion runs later, from the menu, when the event's own
    // position is no longer at hand.
    mouseX_ = event->pos().x();
    mouseY_ = event->pos().y();
    menu.addAction(QStringLiteral("Delete control"), this,
                   [this] {
                     // Asked again at the click, as the rights may have been withdrawn while the
                     // menu was open.
                     if (editable_) DeleteControlAtMouse();
                   })
        ->setEnabled(editable_);
  } else {
    menu.addAction(QStringLiteral("Add control"), this, [this] { MenuItemClick(0); })
        ->setEnabled(editable_);
    menu.addAction(QStringLiteral("Delete all"), this, [this] { MenuItemClick(1); })
        ->setEnabled(editable_);
    menu.addSeparator();
    menu.addAction(QStringLiteral("Connect"), this, [this] { MenuItemClick(2); });
    menu.addAction(QStringLiteral("Disconnect"), this, [this] { MenuItemClick(3); });
  }
  menu.exec(event->globalPos());
}

// --- TFormDeviceControlOptions ---------------------------------------------------

TFormDeviceControlOptions::TFormDeviceControlOptions(QWidget* owner, const SPropImage* prop,
                                                     SDCFrameControlLine& record)
    : QDialog(owner), record_(record) {
  // The caller's record is held by reference and must outlive the dialog. It is not written before
  // OK has passed its checks, so Cancel has nothing to undo.
  setObjectName(QStringLiteral("FormDeviceControlOptions"));
  setWindowTitle(QStringLiteral("Advance control options"));
  resize(361, 229);
  auto* form = new QFormLayout(this);
  auto edit = [this](const char* name) {
    auto* e = new QLineEdit(this);
    e->setObjectName(QString::fromLatin1(name));
    return e;
  };
  editLabel_ = edit("EditLabel");
  editLabel_->setText(Q(record.LabelText));
  comboControlOptions_ = new QComboBox(this);
  comboControlOptions_->setObjectName(QStringLiteral("ComboControlOptions"));
  // The row number is stored as the record's Kind, so the order of these entries must follow the
  // kind constants.
  comboControlOptions_->addItems({QStringLiteral("Edit box/Selection"),
                                  QStringLiteral("Action button"), QStringLiteral("Scroll bar")});
  const double low = prop ? prop->GetLowerLimit() : -kNoLimit;
  const double high = prop ? prop->GetUpperLimit() : kNoLimit;
  // Makes a number field with the property's unit, step and limits, or with limits of plus and
  // minus kNoLimit when there is no property.
  auto number = [this, prop, low, high](const char* name, const char* caption, double value) {
    auto* e = new SSpinEdit(this);
    e->setObjectName(QString::fromLatin1(name));
    e->SetValueType(vtFloat);
    if (prop) e->SetUnit(Q(prop->GetUnit()));
    if (prop && prop->GetStep() > 0) e->SetIncrement(prop->GetStep());
    e->SetMinValue(low);
    e->SetMaxValue(high);
    e->SetConfirmedValue(value);
    GuardSpinField(*e, caption);
    return e;
  };
  editValue_ = number("EditValue", "Value", prop ? prop->GetValue() : record.ActionValue);
  // With a property, Min and Max start at its full limits, and the range in the record is used
  // only without one.
  editMin_ = number("EditMin", "Min", prop ? prop->GetLowerLimit() : record.ScrollMin);
  editMax_ = number("EditMax", "Max", prop ? prop->GetUpperLimit() : record.ScrollMax);
  editSteps_ = number("EditSteps", "Steps", record.Steps);
  // Steps is a count, not an amount of the property, so the helper's unit, type, increment and
  // limits are replaced. The value is then set once more, because the first time it was set under
  // the property's limits: a range of 0 to 1 has no room for 100 steps.
  editSteps_->SetUnit(QString());
  editSteps_->SetValueType(vtInt);
  editSteps_->SetIncrement(1);
  editSteps_->SetMinValue(kMinSteps);
  editSteps_->SetMaxValue(kMaxSteps);
  editSteps_->SetConfirmedValue(record.Steps);
  form->addRow(QStringLiteral("Control label"), editLabel_);
  form->addRow(QStringLiteral("Control type"), comboControlOptions_);
  form->addRow(QStringLiteral("Value"), editValue_);
  form->addRow(QStringLiteral("Min"), editMin_);
  form->addRow(QStringLiteral("Max"), editMax_);
  form->addRow(QStringLiteral("Steps"), editSteps_);
  auto* buttons = new QHBoxLayout();
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(QStringLiteral("BitBtn1"));
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setObjectName(QStringLiteral("BitBtn2"));
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  form->addRow(buttons);
  connect(ok, &QPushButton::clicked, this, [this] { done(QDialog::Accepted); });
  connect(cancel, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
  connect(comboControlOptions_, &QComboBox::currentIndexChanged, this,
          [this] { ComboControlOptionsChange(); });
  // The signal reports only later changes, so the first state of the fields is set by hand.
  ComboControlOptionsChange();
}

// Leaves open only the fields BitBtn1Click will read for the chosen type: the value for a button,
// the range and steps for a scroll bar, none of them for an edit box.
void TFormDeviceControlOptions::ComboControlOptionsChange() {
  const int kind = comboControlOptions_->currentIndex();
  editValue_->setEnabled(kind == 1);
  editMin_->setEnabled(kind == 2);
  editMax_->setEnabled(kind == 2);
  editSteps_->setEnabled(kind == 2);
}

// Reads everything into locals first and fills the record only when all checks have passed, so a
// refused field leaves it unchanged. Numbers that do not belong to the chosen type keep what the
// record held.
bool TFormDeviceControlOptions::BitBtn1Click() {
  const std::string label = editLabel_->text().toStdString();
  if (label.find(',') != std::string::npos) {
    // The stored line separates its fields with ",".
    Prompts().ShowMessage(this, "Control label: \",\" cannot be part of a label.");
    return false;
  }
  const int kind = comboControlOptions_->currentIndex();
  double value = record_.ActionValue, minimum = record_.ScrollMin, maximum = record_.ScrollMax;
  double steps = record_.Steps;
  if (kind == 1 && !CheckSpinField(*editValue_, "Value", value)) return false;
  if (kind == 2) {
    if (!CheckSpinField(*editMin_, "Min", minimum)) return false;
    if (!CheckSpinField(*editMax_, "Max", maximum)) return false;
    if (!CheckSpinField(*editSteps_, "Steps", steps)) return false;
  }
  // A combo box without a choice reports -1, which is stored as 0, the first type.
  record_.Kind = static_cast<uint8_t>(std::max(kind, 0));
  record_.LabelText = label;
  record_.ActionValue = value;
  record_.ScrollMin = minimum;
  record_.ScrollMax = maximum;
  record_.Steps = static_cast<int32_t>(std::trunc(steps));
  return true;
}

// QDialog's accept and reject also end here, so the checks cannot be passed by closing with the
// keyboard. When a field is refused the dialog stays open for correction.
void TFormDeviceControlOptions::done(int result) {
  if (result == QDialog::Accepted && !BitBtn1Click()) return;
  QDialog::done(result);
}
