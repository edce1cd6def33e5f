// The spectrometer's requests: configuration loads, saves and their names,
// its image and pulse configuration set (and what of them a run refuses),
// and the general information.
#include "net/server.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "core/tcpip_serial_block.h"
#include "core/text_utils.h"
#include "experiment/compiler.h"
#include "experiment/experiment.h"
#include "framework/image_items.h"
#include "net/server_dispatch_internal.h"
#include "runner/demon.h"
#include "runner/job_list.h"
#include "runner/spectrometer.h"

namespace {

// Items of a spectrometer block from this id on are the pulse configuration's.
constexpr int32_t kFirstPulseConfigItem = 64;
// Flag of an image change after which the experiment is prepared again.
constexpr uint32_t kPrepareExperiment = kImageNames;

// Directory kinds (the selector's low byte) of the configuration directory.
constexpr uint8_t kKindConfiguration = 0;
constexpr uint8_t kKindPulseConfiguration = 1;
constexpr std::string_view kConfigExtension = "cfg";
constexpr std::string_view kPulseConfigExtension = "cfp";

// Configuration modes (the selector shifted right by 8 bits).
constexpr int32_t kModeConfiguration = 0;
constexpr int32_t kModePulses = 1;
constexpr int32_t kModeBoth = 2;

// The name a configuration save writes: a name without extension gets the
// kind's, one with another extension is refused, and so is a name that is
// only an extension.
bool SaveFileName(std::string_view name, std::string_view extension, std::string& written,
                  std::string& reason) {
  const std::size_t sep = name.find_last_of("\\/");
  const std::string_view file = sep == std::string_view::npos ? name : name.substr(sep + 1);
  const std::size_t dot = file.rfind('.');
  if (file.empty() || dot == 0) {
    reason = "no file name";
    return false;
  }
  if (dot != std::string_view::npos && UpperCase(file.substr(dot + 1)) != UpperCase(extension)) {
    reason = "only ." + std::string(extension) + " files are saved here";
    return false;
  }
  written = ChangeExtension(name, extension);
  return true;
}

}  // namespace

using namespace server_dispatch_internal;

void SServer::RegisterPulseCommands() {
  compiler_->ClearPulseCommands();
  for (const SPulseCommand& command : spectrometer_->commands)
    compiler_->AddPulseCommand(command.name, static_cast<int>(command.patterns.size()) + 1);
}

void SServer::LoadConfiguration(SDataBlock& block, SPeerThread* requester) {
  // The devices of a run are not unloaded under it.
  if (RefusedWhileRunning(block)) return;
  int32_t selector = 0;
  std::string name;
  STCPIPSerialBlock::FromDataBlock(block)->ReadIntAndText(kItemSelector, selector, kItemText, name);
  const int32_t mode = selector >> 8;
  std::string configName = name;
  std::string pulseName;
  if (name.empty()) {
    configName = spectrometer_->GetDeviceConfigName();
    // The file the pulse configuration came from (its name key names no file).
    pulseName = spectrometer_->fileName;
  } else if (mode % 2 != 0) {
    pulseName = name;
  }
  if (mode == kModeConfiguration || mode == kModeBoth) {
    if (configName.empty()) return;
    SClientPath config, pulses;
    if (!ResolveFor(requester, selector, configName, config)) return;
    // Loading reads the pulse configuration of the same name beside it.
    if (!ResolveFor(requester, selector, SSpectrometer::GetPulseConfigFileName(config.Relative),
                    pulses))
      return;
    activationAsked_ = {};
    if (!AdmitOpening(requester, "Configuration '" + Quoted(configName) + "' is not loaded"))
      return;
    spectrometer_->StartLoadConfiguration(config.Base, config.Relative);
    if (spectrometer_->IsOpening()) {
      // The rest follows once its instruments are open (OnInstrumentsOpened).
      SDeferred load;
      load.Block = std::make_unique<SDataBlock>(block.Code);
      load.Block->SourceLink = block.SourceLink;
      if (requester) load.Peer = requester->weak_from_this();
      load.InProcess = requester == nullptr;
      loadRequester_ = std::move(load);
      return;
    }
  } else if (mode == kModePulses) {
    // A missing file would only reset the pulse configuration.
    if (pulseName.empty()) return;
    SClientPath pulses;
    if (!ResolveFor(requester, selector, pulseName, pulses)) return;
    spectrometer_->LoadPulseConfig(pulses.Base, pulses.Relative);
  }
  ConfigurationLoaded(block.SourceLink, requester);
}

void SServer::ConfigurationLoaded(SCommunicationInterface* sourceLink, SPeerThread* requester) {
  RegisterPulseCommands();
  {
    auto lock = runner_->LockExperiment();
    {
      SExperimentLock experimentLock(*experiment_);
      experiment_->itemStates.Mark(SExperiment::sidProgText);
    }
    runner_->SetExperiment(experiment_.get());
    runner_->SetJobList(jobs_.get());
  }
  SDataBlock info(tcpInfoTPLEXPfile);
  info.SourceLink = sourceLink;
  info.WriteHeader();
  Dispatch(info, requester);
  // Answered as the load's: to every client.
  SDataBlock load(tcpLoadCFGCFPfile);
  SendConfiguration(load, requester);
}

void SServer::SendConfiguration(SDataBlock& block, SPeerThread* requester) {
  auto reply = std::make_unique<STCPIPSerialBlock>(tcpInfoCFGCFPfile);
  spectrometer_->Serialize(*reply, false);
  const int32_t target =
      requester != nullptr && block.Code == tcpInfoCFGCFPfile ? requester->Id() : -1;
  if (Built(this, tcpInfoCFGCFPfile, [&] { reply->BuildDataBlockFor(target); }))
    Send(std::move(reply));
  spectrometer_->ResetChanged();
  spectrometer_->SPulseConfig::ClearChanges();
}

void SServer::SaveConfiguration(SDataBlock& block, SPeerThread* requester) {
  int32_t selector = 0;
  std::string name;
  STCPIPSerialBlock::FromDataBlock(block)->ReadIntAndText(kItemSelector, selector, kItemText, name);
  const int32_t mode = selector >> 8;
  const auto kind = static_cast<uint8_t>(selector);
  auto refuse = [&](const std::string& shown, const std::string& reason) {
    Printf(this, kServerDispatchSource, mlNotice, "Save request of client %s for '%s' refused: %s.",
           ClientText(requester).c_str(), Quoted(shown).c_str(), reason.c_str());
  };
  // Configurations are written into the configuration directory only, so
  // that no save can replace an experiment or a template.
  if ((kind != kKindConfiguration && kind != kKindPulseConfiguration) ||
      mode < kModeConfiguration || mode > kModeBoth)
    return refuse(name, "selector " + std::to_string(selector) + " names no configuration save");
  const bool config = mode == kModeConfiguration || mode == kModeBoth;
  const bool pulses = mode == kModePulses || mode == kModeBoth;
  std::string configName, pulseName;
  if (name.empty()) {
    configName = spectrometer_->GetDeviceConfigName();
    pulseName = spectrometer_->fileName;
  } else if (config) {
    configName = name;
  } else {
    pulseName = name;
  }
  if (config && configName.empty()) return;
  if (mode == kModePulses && pulseName.empty()) return;
  std::string reason;
  if (config && !SaveFileName(configName, kConfigExtension, configName, reason))
    return refuse(configName, reason);
  if (mode == kModeBoth && pulseName.empty())
    pulseName = SSpectrometer::GetPulseConfigFileName(configName);
  if (pulses && !SaveFileName(pulseName, kPulseConfigExtension, pulseName, reason))
    return refuse(pulseName, reason);
  // Both places are checked before either file is written.
  SClientPath configWhere, pulseWhere;
  if (config && !ResolveSaveFor(requester, selector, configName, configWhere)) return;
  if (pulses && !ResolveSaveFor(requester, selector, pulseName, pulseWhere)) return;
  if (config) spectrometer_->SaveConfiguration(configWhere.Base, configWhere.Relative);
  if (pulses) spectrometer_->SPulseConfig::Save(pulseWhere.Base, pulseWhere.Relative);
}

bool SServer::ResolveSaveFor(SPeerThread* requester, int32_t kind, std::string_view path,
                             SClientPath& out) {
  // The name as it is written (with its extension), so that no link of
  // that name can lead the write elsewhere.
  if (!ResolveFor(requester, kind, path, out)) return false;
  // A save makes no directories from a client's name.
  std::error_code ec;
  if (out.Relative.empty() ||
      !std::filesystem::is_directory(std::filesystem::path(out.Full()).parent_path(), ec)) {
    const std::string shown = Quoted(path);
    Printf(this, kServerDispatchSource, mlNotice, "Save request of client %s for '%s' refused: %s.",
           ClientText(requester).c_str(), shown.c_str(), "its directory does not exist");
    return false;
  }
  return true;
}

void SServer::BroadcastPulseConfigChanges() {
  auto changes = std::make_unique<STCPIPSerialBlock>(tcpSetParsCFP);
  spectrometer_->SPulseConfig::Serialize(*changes, true);
  spectrometer_->SPulseConfig::ClearChanges();
  if (Built(this, tcpSetParsCFP, [&] { changes->BuildDataBlock(); })) Send(std::move(changes));
}

void SServer::BroadcastPulseConfig() {
  auto whole = std::make_unique<STCPIPSerialBlock>(tcpSetParsCFP);
  spectrometer_->SPulseConfig::Serialize(*whole, false);
  if (Built(this, tcpSetParsCFP, [&] { whole->BuildDataBlock(); })) Send(std::move(whole));
}

void SServer::ApplyImageWhileRunning(const SSerialBlock& request, int code) {
  // The run loop reads the pulse configuration at every point: while a run
  // is active only the image's own items are applied, under the same device
  // caps as when idle. The running experiment keeps the shape its loop
  // walks: not prepared.
  spectrometer_->DeserializeImage(request);
  SItemList items;
  STCPIPSerialBlock::UnpackItems(request, items);
  const bool pulses = std::any_of(items.begin(), items.end(), [](const SSerialBlock& item) {
    return item.Id >= kFirstPulseConfigItem;
  });
  if (pulses) {
    Printf(this, kServerDispatchSource, mlNotice,
           "Pulse configuration changes of '%s' refused: an experiment is running.",
           CommandName(code));
    BroadcastPulseConfig();
  }
}

void SServer::SetParsCFG(SDataBlock& block, SPeerThread*) {
  const auto request = STCPIPSerialBlock::FromDataBlock(block);
  if (RunIsActive()) return ApplyImageWhileRunning(*request, tcpSetParsCFG);
  const uint32_t flags = spectrometer_->Deserialize(*request);
  if ((flags & kPrepareExperiment) == 0) return;
  {
    // A running experiment keeps the shape its loop walks.
    auto lock = runner_->LockExperiment();
    if (!experiment_->IsRunning()) runner_->PrepareExperiment(experiment_.get());
  }
  spectrometer_->ResolveChannels();
  BroadcastPulseConfigChanges();
}

void SServer::SetParsCFP(SDataBlock& block, SPeerThread*) {
  // Every item of the pulse configuration shapes the sequences (commands,
  // channels, placements, repetition and dwell times), which the run loop
  // reads at every point: while a run is active edits are refused, as
  // loads are, so that no point is programmed half old, half new.
  if (RefusedWhileRunning(block)) {
    BroadcastPulseConfig();
    return;
  }
  uint32_t flags = spectrometer_->ApplyPulseConfigBlock(*STCPIPSerialBlock::FromDataBlock(block));
  if (flags & pcStructure) {
    spectrometer_->ResolveChannels();
    RegisterPulseCommands();
    flags |= pcValues;
  }
  if (flags & pcValues) SetAlertBits(kAlertPulseSettings);
  if (flags & pcTiming) {
    auto image = std::make_unique<STCPIPSerialBlock>(tcpSetParsCFG);
    // The image's own items: the pulse configuration's follow in their block.
    spectrometer_->SSpecImage::Serialize(*image, true);
    spectrometer_->ResetChanged();
    if (Built(this, tcpSetParsCFG, [&] { image->BuildDataBlock(); })) Send(std::move(image));
  }
  if (flags != 0) BroadcastPulseConfigChanges();
}

void SServer::GeneralInfo(SDataBlock& block, SPeerThread*) {
  int32_t selector = -1;
  SSerialBlock item;
  STCPIPSerialBlock::ReadIntAndItem(std::string_view(block.Payload(), block.PayloadLength()),
                                    kItemInfoSelector, selector, kItemInfoText, item);
  std::string answer;
  switch (selector) {
    case kInfoServer: answer = "irServer"; break;
    case kInfoDemon: answer = "irDemon"; break;
    case kInfoDevices:
      if (RunIsActive())
        ApplyImageWhileRunning(item, tcpGeneralInfo);
      else
        spectrometer_->Deserialize(item);
      answer = spectrometer_->GetInfo();
      break;
    default: break;
  }
  if (answer.empty()) return;
  std::unique_ptr<STCPIPSerialBlock> reply;
  if (Built(this, tcpGeneralInfo, [&] {
        reply = STCPIPSerialBlock::WithIntAndText(tcpGeneralInfo, kItemInfoSelector, selector,
                                                  kItemInfoText, answer);
      }))
    Send(std::move(reply));
}
