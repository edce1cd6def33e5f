#include "forms/tools/pulse_config_edit.h"

#include "core/data_block.h"
#include "core/tcpip_serial_block.h"
#include "experiment/pulse_config.h"
#include "forms/session/client_session.h"

namespace pulse_config_edit {
namespace {

SSerialBlock PulseConfigEditNested(int32_t id, const SItemList& items) {
  SSerialBlock nested(id);
  STCPIPSerialBlock::PackItems(nested, items);
  return nested;
}

}  // namespace

SItemList CommandLevel(const std::string& command, SItemList commandItems) {
  SItemList items;
  items.push_back(TextItem(kCommandName, command));
  items.push_back(PulseConfigEditNested(kCommandItems, commandItems));
  return items;
}

SItemList PatternLevel(const std::string& command, const std::string& pattern,
                       SItemList patternItems) {
  SItemList items;
  items.push_back(TextItem(kChildName, pattern));
  items.push_back(PulseConfigEditNested(kChildItems, patternItems));
  return CommandLevel(command, std::move(items));
}

SItemList ChannelLevel(const std::string& command, const std::string& pattern, int32_t channel,
                       SItemList channelItems) {
  SItemList items;
  items.push_back(IntItem(kChildName, channel));
  items.push_back(PulseConfigEditNested(kChildItems, channelItems));
  return PatternLevel(command, pattern, std::move(items));
}

std::unique_ptr<STCPIPSerialBlock> EditBlock(SItemList configItems) {
  auto block = std::make_unique<STCPIPSerialBlock>(tcpSetParsCFP);
  block->Items = std::move(configItems);
  block->PackItems();
  block->BuildDataBlock();
  return block;
}

void Send(SClientSession& session, SItemList configItems) {
  session.Send(EditBlock(std::move(configItems)));
}

SPulseCommand* FindCommand(SPulseConfig& config, const std::string& command) {
  return command.empty() ? nullptr : config.FindCommand(command);
}

SPattern* FindPattern(SPulseConfig& config, const std::string& command,
                      const std::string& pattern) {
  SPulseCommand* c = FindCommand(config, command);
  return c && !pattern.empty() ? c->FindPattern(pattern) : nullptr;
}

SVirtChannel* FindChannel(SPulseConfig& config, const std::string& command,
                          const std::string& pattern, int channel) {
  SPattern* p = FindPattern(config, command, pattern);
  if (!p || channel < 0 || static_cast<size_t>(channel) >= p->channels.size()) return nullptr;
  return &p->channels[static_cast<size_t>(channel)];
}

}  // namespace pulse_config_edit
