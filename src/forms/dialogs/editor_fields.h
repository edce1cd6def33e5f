#pragma once
// What the value editors share: the check of a typed number before a field
// takes it, and the experiment edits they send.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/serial_block.h"

class QDialog;
class QHBoxLayout;
class SDataBlock;
class SSpinEdit;

using SEditSender = std::function<void(std::unique_ptr<SDataBlock>)>;

// A right-aligned OK / Cancel row ("ButtonOk", "ButtonCancel") that accepts or
// rejects dialog; neither button takes Enter, which belongs to the fields.
QHBoxLayout* OkCancelRow(QDialog* dialog);

// Enter in field takes its text only when it reads with the field's unit and
// lies inside its range; otherwise a message names the field, the field shows
// its confirmed value again and no value-modified event fires, so nothing is
// sent. Spin steps stay inside the range by themselves. With emptyAllowed an
// empty field is no value: Enter there does nothing.
void GuardSpinField(SSpinEdit& field, const std::string& name, bool emptyAllowed = false);
// Renames a guarded field whose meaning changes (one editor for several values).
void SetSpinFieldName(SSpinEdit& field, const std::string& name);
// The same check, for a caller that reads the field itself.
bool CheckSpinField(SSpinEdit& field, const std::string& name, double& value);

// The experiment edit holding vectorId (8 experiment axes, 9 setup axes)
// with the given axis-vector items.
std::unique_ptr<SDataBlock> MakeVectorEdit(int32_t vectorId, const SItemList& vectorItems);
// The edit applying axisItems to the axis of kind.
std::unique_ptr<SDataBlock> MakeAxisEdit(int32_t vectorId, uint32_t kind,
                                         const SItemList& axisItems);
// Axis items that apply variableItems to the variable called name.
SItemList VariableEditItems(const std::string& name, const SItemList& variableItems);
// A nested item holding a packed item list.
SSerialBlock NestedItem(int32_t id, const SItemList& items);
// One item of the experiment's stream processing parameters.
std::unique_ptr<SDataBlock> MakeStreamProcEdit(int32_t item, int32_t value);
