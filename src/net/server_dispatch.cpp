// The command dispatcher: one line per command code, the dispatch of a block,
// refusals, and the client paths the handlers resolve. The handlers, by what
// they serve, are in server_dispatch_*.cpp.
#include "net/server.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/tcpip_serial_block.h"
#include "net/server_dispatch_internal.h"
#include "runner/demon.h"
#include "runner/spectrometer.h"

using namespace server_dispatch_internal;

// A block's code is its index here, so an entry's position must equal the value of its tcp code;
// inserting or reordering lines without the enum sends commands to the wrong handler. Dispatch
// bounds the code, may hold the block back while the instruments open, then runs the entry's
// handler. Handlers turn a request down through Refuse or RefuseFormatted, and codes the server
// does not take as requests point to UnknownCommand.
const SServer::SCommandEntry SServer::kCommands[tcpLastMessage + 1] = {
    {"tcpUndefined", &SServer::UnknownCommand},
    {"tcpPeerThreadConfig", &SServer::PeerThreadConfig},
    {"tcpLogMessage", &SServer::UnknownCommand},
    {"tcpChatMessage", &SServer::ChatMessage},
    {"tcpLoadCFGCFPfile", &SServer::LoadConfiguration},
    {"tcpSaveCFGCFPfile", &SServer::SaveConfiguration},
    {"tcpInfoCFGCFPfile", &SServer::SendConfiguration},
    {"tcpSetParsCFG", &SServer::SetParsCFG},
    {"tcpSetParsCFP", &SServer::SetParsCFP},
    {"tcpFTPdir_request", &SServer::DirectoryRequest},
    {"tcpFTPdir", &SServer::UnknownCommand},
    {"tcpFTPfile_request", &SServer::FileRequest},
    {"tcpFTPfile", &SServer::UnknownCommand},
    {"tcpLoadTPLEXPfile", &SServer::LoadExperiment},
    {"tcpSendTPLEXPfile", &SServer::ReceiveExperiment},
    {"tcpInfoTPLEXPfile", &SServer::SendExperiment},
    {"tcpFinalTPLEXPfile", &SServer::SendExperiment},
    {"tcpEditTPLEXPfile", &SServer::EditExperiment},
    {"tcpRevertTPLEXPfile", &SServer::LoadExperiment},
    {"tcpDataUpdateRequest", &SServer::DataUpdateRequest},
    {"tcpDataUpdate", &SServer::UnknownCommand},
    {"tcpAllData", &SServer::SaveRequest},
    {"tcpInfoDemon", &SServer::SendRunner},
    {"tcpEditDemon", &SServer::EditRunner},
    {"tcpInfoBatch", &SServer::SendBatch},
    {"tcpEditBatch", &SServer::EditBatch},
    {"tcpInfoAcqEngine", &SServer::SendAcqEngine},
    {"tcpEditAcqEngine", &SServer::EditAcqEngine},
    {"tcpInfoServer", &SServer::UnknownCommand},
    {"tcpEditServer", &SServer::EditServer},
    {"tcpGeneralInfo", &SServer::GeneralInfo},
    {"tcpClientState", &SServer::UnknownCommand},
    {"tcpLastMessage", &SServer::UnknownCommand},
};

// Anything not listed counts as a change, so a new command raises the experiment epoch until it is
// added here.
bool SServer::ReadsOnly(int code) {
  switch (code) {
    case tcpPeerThreadConfig:
    case tcpChatMessage:
    case tcpInfoCFGCFPfile:
    case tcpFTPdir_request:
    case tcpFTPfile_request:
    case tcpInfoTPLEXPfile:
    case tcpFinalTPLEXPfile:
    case tcpInfoDemon:
    case tcpInfoBatch:
    case tcpInfoAcqEngine:
    case tcpGeneralInfo: return true;
    default: return false;
  }
}

// The int argument is checked at both ends because it indexes the table directly.
const char* SServer::CommandName(int code) {
  return code >= 0 && code <= tcpLastMessage ? kCommands[code].Name : "?";
}

void SServer::Dispatch(SDataBlock& block, SPeerThread* requester) {
  // The cast keeps the code within 0 to 255, so one upper check is enough: a byte held as -1
  // becomes 255, not an index before the table.
  const int code = static_cast<uint8_t>(block.Code);
  if (code > tcpLastMessage) return UnknownCommand(block, requester);
  // Lives until Dispatch returns, so it covers the handler and OpeningStarted as well.
  const SServingScope serving(this, requester, block.SourceLink);
  receivedBytes_.fetch_add(block.PayloadLength(), std::memory_order_relaxed);
  // Raised before the handler runs, and also for a block that is then held or refused, so a new
  // epoch means a possible change, not a completed one.
  if (!ReadsOnly(code)) experimentEpoch_.fetch_add(1, std::memory_order_relaxed);
  // While the replay of what waited for the instruments reads a load, what
  // would have waited waits behind it.
  const bool replaying =
      replaying_ != std::thread::id{} && replaying_ != std::this_thread::get_id();
  // Sampled before the handler, so that the check at the end can tell an opening this command
  // began from one already under way.
  const bool opening = spectrometer_->IsOpening();
  // The replaying thread itself passes this test on the replay side; otherwise it would queue its
  // own blocks again.
  if ((opening || replaying) && HeldWhileOpening(block, requester)) return;
  {
    // Not while a loaded experiment is prepared against the shape it changes.
    std::optional<SShapeChange> shape;
    // Held only for blocks that change the shape, and released at the inner brace, before
    // OpeningStarted.
    if (ChangesShape(block)) shape.emplace(*this);
    (this->*kCommands[code].Run)(block, requester);
  }
  if (!opening && spectrometer_->IsOpening()) OpeningStarted(requester);
}

// The text passes through "%s" because it may contain percent signs. Once AnswerRefusal has taken
// it, nothing is logged here.
void SServer::Refuse(SPeerThread* requester, const std::string& text) {
  if (AnswerRefusal(text)) return;
  if (requester) requester->Refused();
  Printf(this, kServerDispatchSource, mlNotice, "%s", text.c_str());
}

// Text longer than the buffer is cut by vsnprintf, which still ends it with a null.
void SServer::RefuseFormatted(SPeerThread* requester, const char* format, ...) {
  std::array<char, SMailBox::kFormatBufferSize> text{};
  va_list args;
  va_start(args, format);
  std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  // To the client refused and the operator, not to every client's log.
  const SServing* serving = ServingHere();
  // The direct answer is used only if the block being served belongs to this same requester;
  // otherwise the refusal is marked on the requester and logged.
  if (serving != nullptr && serving->Requester == requester &&
      AnswerRefusalFrom(kServerDispatchSource, text.data()))
    return;
  if (requester) requester->Refused();
  Print(this, kServerDispatchSource, mlNotice, text.data());
}

// Also called by Dispatch for codes past the table, before any serving scope exists. Narrowing to
// uint8_t first logs -1 as ff, not ffffffff.
void SServer::UnknownCommand(SDataBlock& block, SPeerThread* requester) {
  if (requester) requester->Refused();
  Printf(this, kServerDispatchSource, mlNotice, "Unknown command. Code %x. Length %d.",
         static_cast<unsigned>(static_cast<uint8_t>(block.Code)),
         static_cast<int>(block.PayloadLength()));
}

// A client's faulty request is logged as a note: an error would stop a
// run while stop on error is on, and no client may stop another's run so.
bool SServer::ResolveFor(SPeerThread* requester, int32_t kind, std::string_view path,
                         SClientPath& out) {
  std::string reason;
  if (ResolvePath(kind, path, out, reason)) return true;
  const std::string shown = Quoted(path);
  RefuseFormatted(requester, "Request of client %s for '%s' refused: %s.",
                  ClientText(requester).c_str(), shown.c_str(), reason.c_str());
  return false;
}

// Relative and empty paths go straight to ResolveFor. A path with a leading "/" is tried as
// absolute first, and only then below the kind's folder.
bool SServer::ResolveReadFor(SPeerThread* requester, int32_t kind, std::string_view path,
                             SClientPath& out) {
  if (path.empty() || path[0] != '/') return ResolveFor(requester, kind, path, out);
  std::string reason;
  if (ResolveAbsolutePath(path, out, reason)) return true;
  // Earlier clients meant a leading "/" as the top of the kind's folder.
  SClientPath below;
  // Kept apart from reason, so a refusal reports why the absolute path failed, not the fallback.
  std::string unused;
  std::error_code ec;
  // The fallback counts only if the file exists. With the error_code overload a failed lookup
  // gives false and ends in the refusal instead of throwing.
  if (ResolvePath(kind, path, below, unused) && std::filesystem::exists(below.Full(), ec)) {
    out = std::move(below);
    return true;
  }
  RefuseFormatted(requester, "Request of client %s for '%s' refused: %s.",
                  ClientText(requester).c_str(), Quoted(path).c_str(), reason.c_str());
  return false;
}

// True means the command is refused and the notice already logged, so the caller has only to stop.
bool SServer::RefusedWhileRunning(const SDataBlock& block) {
  if (!RunIsActive()) return false;
  Printf(this, kServerDispatchSource, mlNotice, "Command '%s' refused: an experiment is running.",
         CommandName(static_cast<uint8_t>(block.Code)));
  return true;
}

// Either sign of a run is enough: the runner must be both idle and not active before this is
// false.
bool SServer::RunIsActive() const { return !runner_->IsIdle() || runner_->IsActive(); }
