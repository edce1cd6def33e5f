// The field window's record and commands: a peer's record items (the
// window's side), a peer's command items (the controller's side) and the
// field controller's key texts.
//
// Input: the bytes of a packed item list, used both as a record block and
// as a command block; its first line is also given to the list keys.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include "core/tcpip_serial_block.h"
#include "drivers/field/field_controller.h"
#include "framework/field_form_options.h"

namespace {
constexpr size_t kFieldFormMaxInput = 4096;
constexpr std::string_view kFieldFormName = "field_form";
}  // namespace

int FuzzFieldForm(const uint8_t* data, size_t size) {
  if (size > kFieldFormMaxInput) return 0;
  const std::string_view input = FuzzText(data, size);
  SItemList items;
  STCPIPSerialBlock::UnpackItems(input, items);

  // A window applies every item; what it took goes out again and reads back.
  SFieldFormOptions record;
  for (const SSerialBlock& item : items) record.ApplySerialItem(item);
  record.MarkAllChanged();
  SSerialBlock block(1);
  record.Serialize(block);
  SFieldFormOptions copy;
  SItemList again;
  STCPIPSerialBlock::UnpackItems(block, again);
  for (const SSerialBlock& item : again)
    FUZZ_CHECK(kFieldFormName,
               (copy.ApplySerialItem(item) & SFieldFormOptions::kSummaryFailed) == 0);
  FUZZ_CHECK(kFieldFormName, copy.Values().Rates.size() == record.Values().Rates.size());

  // The base controller carries every command out on its record only.
  SFieldController controller("Field", nullptr, nullptr);
  SSerialBlock commands(SDeviceImage::kItemFormCommands, std::string(input));
  controller.ApplyFormCommands(commands);
  std::string_view line, rest;
  FuzzSplit(input, "\n", line, rest);
  for (const char* key : {"Rates4TheForm", "PID", "CenterField", "Current2Field", "FieldError"})
    controller.DefineConfigKey(key, line, "");
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("field_form", FuzzFieldForm);
