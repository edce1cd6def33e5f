// The parameter tree's edit commands: axis kinds and options, moving, adding,
// assigning and deleting variables, and the value dialogs. Each command ends
// in at most one experiment edit; the tree changes only when the server's
// update comes back.
#include <QAction>

#include <cstring>
#include <optional>

#include "core/axis.h"
#include "core/axis_vector.h"
#include "core/condition.h"
#include "core/data_block.h"
#include "core/tcpip_serial_block.h"
#include "core/variable.h"
#include "forms/dialogs/edit_condition_dialog.h"
#include "forms/dialogs/edit_par_list_dialog.h"
#include "forms/dialogs/edit_parameter_dialog.h"
#include "forms/dialogs/edit_property_dialogs.h"
#include "forms/dialogs/editor_fields.h"
#include "forms/dialogs/form_device.h"
#include "forms/prompt_service.h"
#include "forms/views/par_tree_view.h"
#include "framework/prop_image.h"
#include "framework/spectrometer_image.h"

namespace {

// Axis-vector items.
constexpr int32_t kParTreeCommandsItemSelectAxis = 2;
constexpr int32_t kParTreeCommandsItemAxis = 3;
// A nested axis item applies to the axis named by the select or create item before it, so the
// order of the items in a block matters.
constexpr int32_t kItemCreateAxis = 4;
constexpr int32_t kItemMoveAxisUp = 5;
constexpr int32_t kItemMoveAxisDown = 6;
// Axis items.
constexpr int32_t kItemNewSlot = 19;
constexpr int32_t kItemDeleteVariable = 21;
constexpr int32_t kParTreeCommandsItemVariable = 22;
constexpr int32_t kItemMoveVariableUp = 23;
constexpr int32_t kItemMoveVariableDown = 24;
constexpr int32_t kParTreeCommandsItemFlags = 26;
constexpr int32_t kParTreeCommandsItemKind = 27;
// Variable items.
constexpr int32_t kItemName = 0;
constexpr int32_t kItemType = 1;
constexpr int32_t kItemSource = 48;
// The second sum axis.
constexpr uint32_t kAxisSum1 = kAxisS | 0x2;

// Ties the object name of a menu action to the axis kind it asks for. AxisTypeExecute compares the
// names as text, so a name here must match the one given in BuildActions.
struct SKindAction {
  const char* action;
  uint32_t kind;
};
constexpr SKindAction kKindActions[] = {
    {"AxisSum", kAxisS}, {"AxisSum1", kAxisSum1},   {"AxisX", kAxisX},         {"AxisY", kAxisY},
    {"AxisZ", kAxisZ},   {"AxisTransient", kAxisT}, {"AxisIntegrate", kAxisI}, {"AxisPar", kAxisP},
    {"AxisDFT", kAxisF}, {"AxisAmp", kAxisA},       {"AxisAmpRMS", kAxisR},
};

const char* const kPplWarning =
    "This is a special variable.\nModification of this variable could cause an error.\nDo you "
    "want to continue?";
const char* const kDeleteQuestion = "You are going to delete variable.\nAre you sure ?";

std::string GoneText(const std::string& name) {
  return "The variable " + name + " is no longer in the experiment; nothing was changed.";
}

}  // namespace

// Ownership of the block passes to the sender; with no sender set the edit is dropped without a
// message.
void TParTreeView::Send(std::unique_ptr<SDataBlock> block) {
  if (sender_) sender_(std::move(block));
}

// Returns the first match in axis order, or null. The pointer leads into the shared vector and no
// lock is taken here, so the caller has to hold one for as long as it uses the result.
SVariable* TParTreeView::FindVariable(const std::string& name) const {
  if (!axes_) return nullptr;
  for (size_t i = 0; i < axes_->Count(); ++i)
    if (SVariable* v = axes_->GetAt(i)->FindVariable(name)) return v;
  return nullptr;
}

// Looks a variable up again after a dialog, when its row may have gone. It hands out the axis
// kind, a plain number that stays usable once the lock is released. The message appears outside
// the locked scope, so the vector isn't held while the user reads it; with no vector at all the
// result is empty and nothing is shown.
std::optional<uint32_t> TParTreeView::AxisKindOfVariable(const std::string& name) {
  if (!axes_) return std::nullopt;
  {
    const SAxisVectorLock lock(*axes_);
    const SVariable* v = FindVariable(name);
    if (v && v->GetAxis()) return v->GetAxis()->GetKind();
  }
  Prompts().ShowMessage(this, GoneText(name));
  return std::nullopt;
}

void TParTreeView::AxisTypeExecute(const char* action) {
  for (const auto& k : kKindActions)
    if (std::strcmp(k.action, action) == 0) ChangeAxisKind(k.kind);
}

// Changes the kind of the current axis, or moves the current variable to an axis of the given
// kind. An axis is addressed by its present kind, with the new kind as the value to set.
void TParTreeView::ChangeAxisKind(uint32_t kind) {
  const int row = CurrentRow();
  if (!axes_ || row < 0 || row >= RowCount() || mode_ != tmEdit) return;
  std::unique_ptr<SDataBlock> block;
  {
    const SAxisVectorLock lock(*axes_);
    SAxis* axis = AxisOfRow(row);
    if (IsAxisRow(row)) {
      block = MakeAxisEdit(VectorId(), axis->GetKind(),
                           {IntItem(kParTreeCommandsItemKind, static_cast<int32_t>(kind))});
    } else {
      // The variable goes whole into a fresh slot of the axis of that kind,
      // which the server creates when the vector has none.
      SVariable* v = VariableOfRow(row);
      SSerialBlock whole(kParTreeCommandsItemVariable);
      v->Serialize(whole, false);
      // The steps depend on their order: select the old axis, delete the variable there by name,
      // go to the target axis, open a slot and fill it. The variable was serialized beforehand,
      // and both halves travel in one block, so it isn't left out between two edits.
      block = MakeVectorEdit(
          VectorId(),
          {IntItem(kParTreeCommandsItemSelectAxis, static_cast<int32_t>(axis->GetKind())),
           NestedItem(kParTreeCommandsItemAxis, {TextItem(kItemDeleteVariable, v->GetName())}),
           IntItem(kItemCreateAxis, static_cast<int32_t>(kind)),
           NestedItem(kParTreeCommandsItemAxis, {SSerialBlock(kItemNewSlot), whole})});
    }
  }
  Send(std::move(block));
}

// Sends the whole flags value with one bit flipped and the others as the local copy has them:
// flags 5 with bit 4 become 1, with bit 2 they become 7.
void TParTreeView::ToggleAxisOption(uint8_t bit) {
  const int row = CurrentRow();
  if (!axes_ || !IsAxisRow(row)) return;
  std::unique_ptr<SDataBlock> block;
  {
    const SAxisVectorLock lock(*axes_);
    const SAxis* axis = AxisOfRow(row);
    block = MakeAxisEdit(VectorId(), axis->GetKind(),
                         {IntItem(kParTreeCommandsItemFlags, axis->GetFlags() ^ bit)});
  }
  Send(std::move(block));
}

void TParTreeView::AxisRandomExecute() { ToggleAxisOption(kAxisRandom); }
void TParTreeView::AxisFlyBackExecute() { ToggleAxisOption(kAxisFlyBack); }
void TParTreeView::AxisForce2PauseExecute() { ToggleAxisOption(kAxisPause); }

// Builds both the add and the change edit. Adding opens a new slot in the axis and doesn't read
// oldName; changing finds the variable by oldName and passes newName as its name, so a rename goes
// in the same edit.
void TParTreeView::SendAssign(bool add, const std::string& oldName, const std::string& newName,
                              const std::string& property, uint8_t type, uint32_t kind) {
  const SItemList variable = {IntItem(kItemType, type), TextItem(kItemName, newName),
                              TextItem(kItemSource, property)};
  Send(MakeAxisEdit(VectorId(), kind,
                    add ? SItemList{SSerialBlock(kItemNewSlot),
                                    NestedItem(kParTreeCommandsItemVariable, variable)}
                        : VariableEditItems(oldName, variable)));
}

// Copies what the dialog needs while the lock is held, then asks and runs the dialog without it,
// so the vector isn't blocked while the user decides.
void TParTreeView::ParamEditExecute() {
  if (!axes_ || !session_) return;
  std::string name, source;
  uint8_t type = 0;
  bool ppl = false;
  {
    const SAxisVectorLock lock(*axes_);
    const SVariable* v = VariableOfRow(CurrentRow());
    if (!v) return;
    name = v->GetName();
    source = v->GetDeviceText();
    type = static_cast<uint8_t>(v->GetObjectType());
    // The type is tested first, so IsPplVariable is asked of parameters only.
    ppl = type == SObject::otParameter && v->IsPplVariable();
  }
  if (ppl && Prompts().Ask(this, kPplWarning, SPromptService::Buttons::kYesNo) !=
                 SPromptService::Answer::kYes)
    return;
  TFormDevice dialog(*session_, spectrometer_, this);
  dialog.SetMode(dmAssign);
  // These fields work both ways: they preset the dialog and hold the user's choice once it is
  // accepted.
  dialog.FVariableName = name;
  dialog.FPropertyText = source;
  dialog.FVariableKind = type;
  if (!Prompts().RunModal(dialog)) return;
  // The rows may have been rebuilt meanwhile: the variable is found again
  // by its name, so that no other variable is changed.
  const std::optional<uint32_t> kind = AxisKindOfVariable(name);
  if (!kind) return;
  SendAssign(false, name, dialog.FVariableName, dialog.FPropertyText, dialog.FVariableKind, *kind);
}

void TParTreeView::ParamAddExecute() {
  if (!axes_ || !session_) return;
  // The axis is the one of the row chosen before the dialog, found again by
  // its kind afterwards, since the rows may be rebuilt meanwhile.
  uint32_t kind = 0;
  {
    const SAxisVectorLock lock(*axes_);
    const SAxis* axis = AxisOfRow(CurrentRow());
    if (!axis) return;
    kind = axis->GetKind();
  }
  TFormDevice dialog(*session_, spectrometer_, this);
  dialog.SetMode(dmAssignNew);
  dialog.FVariableName.clear();
  dialog.FPropertyText.clear();
  // axes_ is tested again because ShowAxes may have set it to null while the dialog ran.
  if (!Prompts().RunModal(dialog) || !axes_) return;
  {
    const SAxisVectorLock lock(*axes_);
    // FindKind gives an index; one at or beyond Count means that no axis has this kind.
    if (axes_->FindKind(kind) >= axes_->Count()) {
      Prompts().ShowMessage(this, "The axis is no longer in the experiment; nothing was added.");
      return;
    }
  }
  SendAssign(true, {}, dialog.FVariableName, dialog.FPropertyText, dialog.FVariableKind, kind);
}

void TParTreeView::ParamDeleteExecute() {
  if (!axes_) return;
  std::string name;
  {
    const SAxisVectorLock lock(*axes_);
    const SVariable* v = VariableOfRow(CurrentRow());
    if (!v) return;
    name = v->GetName();
  }
  if (Prompts().Ask(this, kDeleteQuestion, SPromptService::Buttons::kYesNo) !=
      SPromptService::Answer::kYes)
    return;
  // The axis is looked up after the question, so the edit names the axis that holds the variable
  // by then.
  const std::optional<uint32_t> kind = AxisKindOfVariable(name);
  if (!kind) return;
  Send(MakeAxisEdit(VectorId(), *kind, {TextItem(kItemDeleteVariable, name)}));
}

void TParTreeView::ParamMoveUpExecute() { MoveRow(true); }
void TParTreeView::ParamMoveDnExecute() { MoveRow(false); }

void TParTreeView::MoveRow(bool up) {
  const int row = CurrentRow();
  if (!axes_ || row < 0 || row >= RowCount()) return;
  std::unique_ptr<SDataBlock> block;
  {
    const SAxisVectorLock lock(*axes_);
    if (IsAxisRow(row)) {
      // Axes can be moved in the experiment tree (tag 0) but not in the setup tree.
      if (tag_ != 0) return;
      const int32_t item = up ? kItemMoveAxisUp : kItemMoveAxisDown;
      block = MakeVectorEdit(VectorId(),
                             {IntItem(item, static_cast<int32_t>(AxisOfRow(row)->GetKind()))});
    } else {
      // A variable moves only within its own axis.
      const int neighbour = up ? row - 1 : row + 1;
      // An axis row is followed by the rows of its variables, so an axis row or the end of the
      // list marks the border. With axes in rows 0 and 3 and variables in 1 and 2, row 1 can't go
      // up and row 2 can't go down.
      if (neighbour < 0 || neighbour >= RowCount() || IsAxisRow(neighbour)) return;
      const SVariable* v = VariableOfRow(row);
      block =
          MakeAxisEdit(VectorId(), v->GetAxis()->GetKind(),
                       {TextItem(up ? kItemMoveVariableUp : kItemMoveVariableDown, v->GetName())});
    }
  }
  Send(std::move(block));
}

// Opens the value dialog that fits the variable's type. The dialog is created and loaded under the
// lock, since loading reads the variable; an axis row or an unbound variable opens nothing.
void TParTreeView::MagicButtonExecute() {
  const int row = CurrentRow();
  if (mode_ == tmRun || !axes_ || row < 0 || row >= RowCount()) return;
  const SBlockSender sender = [this](std::unique_ptr<SDataBlock> b) { Send(std::move(b)); };
  std::unique_ptr<QDialog> dialog;
  {
    const SAxisVectorLock lock(*axes_);
    SVariable* v = VariableOfRow(row);
    if (!v || !v->IsBound()) return;
    switch (v->GetObjectType()) {
      case SObject::otParameter: {
        const SPropImage* prop =
            spectrometer_ ? spectrometer_->GetPropImage(v->GetDeviceIndex(), v->GetParamIndex())
                          : nullptr;
        // A parameter's dialog is loaded from its property image; without one there is nothing to
        // edit against.
        if (!prop) return;
        auto d = std::make_unique<TEditParameterDialog>(this, sender);
        d->Tag = VectorId();
        d->LoadFromVariable(*v, *prop);
        dialog = std::move(d);
        break;
      }
      case SObject::otDecision: {
        auto d = std::make_unique<TEditConditionDialog>(this, sender, VectorId());
        d->LoadFromDecision(dynamic_cast<const SDecision*>(v));
        dialog = std::move(d);
        break;
      }
      case SObject::otVariable:
        if (v->GetAxis() && v->GetAxis()->IsSignalAxis()) {
          auto d = std::make_unique<TEditTransPropertyDialog>(this, sender);
          d->LoadFromVariable(v);
          dialog = std::move(d);
        } else {
          auto d = std::make_unique<TEditPropertyDialog>(this, sender, VectorId());
          d->LoadFromVariable(v);
          dialog = std::move(d);
        }
        break;
      default: return;
    }
  }
  // The lock is released before the dialog runs: the dialogs address the
  // variable by name, never by row.
  Prompts().RunModal(*dialog);
  // An array edit still waiting goes out before the dialog is freed.
  if (auto* parameter = dynamic_cast<TEditParameterDialog*>(dialog.get()))
    parameter->FlushPendingArray();
}

void TParTreeView::ParamListEditExecute() {
  const int row = CurrentRow();
  if (mode_ == tmRun || !axes_ || row < 0 || row >= RowCount()) return;
  TEditParListDialog dialog(
      this, [this](std::unique_ptr<SDataBlock> b) { Send(std::move(b)); }, VectorId());
  {
    const SAxisVectorLock lock(*axes_);
    // On a variable row, or without a spectrometer image, the dialog still opens but no axis is
    // loaded into it.
    if (IsAxisRow(row) && spectrometer_) dialog.LoadAxis(*AxisOfRow(row), *spectrometer_);
  }
  Prompts().RunModal(dialog);
}
