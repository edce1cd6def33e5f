#include "forms/dialogs/editor_fields.h"

#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>

#include <algorithm>
#include <cmath>
#include <vector>

#include "controls/not_known.h"
#include "controls/spin_edit.h"
#include "core/data_block.h"
#include "core/error.h"
#include "core/tcpip_serial_block.h"
#include "core/units.h"
#include "forms/number_field.h"
#include "forms/prompt_service.h"

namespace {

constexpr int32_t kSidStreamProcPars = 12;
constexpr int32_t kEditorFieldsItemSelectAxis = 2;
constexpr int32_t kEditorFieldsItemAxis = 3;
constexpr int32_t kEditorFieldsItemSelectVariable = 18;
constexpr int32_t kEditorFieldsItemVariable = 22;
constexpr double kTiny = 1e-14;

std::string Exact(const SSpinEdit& field, double v) { return field.ExactText(v).toStdString(); }

// The units a field reads ("T or G"); empty for a field without a unit.
std::string ReadUnits(const SSpinEdit& field) {
  std::string units = field.Unit().toStdString();
  if (units.empty()) return units;
  for (const SSpinEdit::SOtherUnit& other : field.OtherUnits())
    if (!other.Unit.isEmpty()) units += " or " + other.Unit.toStdString();
  return units;
}

class SFieldGuard : public QObject {
public:
  SFieldGuard(SSpinEdit& field, std::string name, bool emptyAllowed)
      : QObject(&field), field_(field), name_(std::move(name)), emptyAllowed_(emptyAllowed) {
    setObjectName(QStringLiteral("FieldGuard"));
  }
  void SetName(const std::string& name) { name_ = name; }

protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != &field_ || event->type() != QEvent::KeyPress) return false;
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
    if (emptyAllowed_ && field_.text().trimmed().isEmpty()) return true;
    double value = 0;
    return !CheckSpinField(field_, name_, value);
  }

private:
  SSpinEdit& field_;
  std::string name_;
  bool emptyAllowed_;
};

}  // namespace

void GuardSpinField(SSpinEdit& field, const std::string& name, bool emptyAllowed) {
  // A bare number is in the unit the field shows, as in the field window.
  std::vector<SSpinEdit::SOtherUnit> others = field.OtherUnits();
  if (std::none_of(others.begin(), others.end(),
                   [](const SSpinEdit::SOtherUnit& o) { return o.Unit.isEmpty(); })) {
    others.push_back({QString(), 1.0});
    field.SetOtherUnits(std::move(others));
  }
  field.installEventFilter(new SFieldGuard(field, name, emptyAllowed));
}

void SetSpinFieldName(SSpinEdit& field, const std::string& name) {
  for (QObject* child : field.children())
    if (auto* guard = dynamic_cast<SFieldGuard*>(child)) guard->SetName(name);
}

QHBoxLayout* OkCancelRow(QDialog* dialog) {
  auto* buttons = new QHBoxLayout;
  auto* ok = new QPushButton(QStringLiteral("OK"), dialog);
  ok->setObjectName(QStringLiteral("ButtonOk"));
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), dialog);
  cancel->setObjectName(QStringLiteral("ButtonCancel"));
  ok->setAutoDefault(false);
  cancel->setAutoDefault(false);
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  return buttons;
}

bool CheckSpinField(SSpinEdit& field, const std::string& name, double& value) {
  // Only what the lab typed is checked: a stored value stands as stored.
  if (field.ShowsHeld()) {
    value = field.ConfirmedValue();
    return true;
  }
  const std::string text = field.text().trimmed().toStdString();
  const std::string quoted = field.QuoteTyped(field.text()).toStdString();
  std::string reason;
  if (field.ValueType() != vtHex) {
    // The field's own reader: its unit with a prefix, the other units it
    // takes, a bare number in the unit it shows.
    if (!field.TextValue(value)) reason = NotANumberReason(name, text, ReadUnits(field));
    const double lo = field.MinValue(), hi = field.MaxValue();
    const bool limits = std::fabs(hi - lo) + hi >= kTiny;
    // What was typed is quoted, never a rounded copy of it.
    if (reason.empty() && limits && (value < lo || value > hi))
      reason = name + ": " + quoted + " is outside " +
               RangeText(Exact(field, lo), Exact(field, hi)) + ".";
    else if (reason.empty() && field.ValueType() == vtInt && value != std::floor(value))
      reason = NotWholeReason(field, name, quoted);
    else if (reason.empty() && !field.OnResolution(value))
      reason = name + ": " + quoted + " is not a multiple of " +
               Exact(field, field.MinIncrement()) + ".";
  } else {
    value = field.GetValue();
    if (IsNotKnown(value)) reason = NotANumberReason(name, text, ReadUnits(field));
  }
  if (reason.empty()) return true;
  field.ShowConfirmed();
  field.MarkRefused();
  Prompts().ShowMessage(field.window(), reason);
  return false;
}

SSerialBlock NestedItem(int32_t id, const SItemList& items) {
  SSerialBlock nested(id);
  STCPIPSerialBlock::PackItems(nested, items);
  return nested;
}

std::unique_ptr<SDataBlock> MakeVectorEdit(int32_t vectorId, const SItemList& vectorItems) {
  auto block = std::make_unique<STCPIPSerialBlock>(tcpEditTPLEXPfile);
  block->Items.push_back(NestedItem(vectorId, vectorItems));
  block->PackItems();
  block->BuildDataBlock();
  return block;
}

std::unique_ptr<SDataBlock> MakeAxisEdit(int32_t vectorId, uint32_t kind,
                                         const SItemList& axisItems) {
  return MakeVectorEdit(vectorId, {IntItem(kEditorFieldsItemSelectAxis, static_cast<int32_t>(kind)),
                                   NestedItem(kEditorFieldsItemAxis, axisItems)});
}

SItemList VariableEditItems(const std::string& name, const SItemList& variableItems) {
  return {TextItem(kEditorFieldsItemSelectVariable, name),
          NestedItem(kEditorFieldsItemVariable, variableItems)};
}

std::unique_ptr<SDataBlock> MakeStreamProcEdit(int32_t item, int32_t value) {
  auto block = std::make_unique<STCPIPSerialBlock>(tcpEditTPLEXPfile);
  block->Items.push_back(NestedItem(kSidStreamProcPars, {IntItem(item, value)}));
  block->PackItems();
  block->BuildDataBlock();
  return block;
}
