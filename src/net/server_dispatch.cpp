// The command dispatcher: one line per command code.
#include "core/tcpip_serial_block.h"
#include "net/server.h"

namespace {
const char* const kSource = "STCPIPServerThread";
}  // namespace

const SServer::SCommandEntry SServer::kCommands[tcpLastMessage + 1] = {
    {"tcpUndefined", &SServer::UnknownCommand},
    {"tcpPeerThreadConfig", &SServer::PeerThreadConfig},
    {"tcpLogMessage", &SServer::UnknownCommand},
    {"tcpChatMessage", &SServer::NotAvailable},
    {"tcpLoadCFGCFPfile", &SServer::NotAvailable},
    {"tcpSaveCFGCFPfile", &SServer::NotAvailable},
    {"tcpInfoCFGCFPfile", &SServer::NotAvailable},
    {"tcpSetParsCFG", &SServer::NotAvailable},
    {"tcpSetParsCFP", &SServer::NotAvailable},
    {"tcpFTPdir_request", &SServer::NotAvailable},
    {"tcpFTPdir", &SServer::UnknownCommand},
    {"tcpFTPfile_request", &SServer::NotAvailable},
    {"tcpFTPfile", &SServer::UnknownCommand},
    {"tcpLoadTPLEXPfile", &SServer::NotAvailable},
    {"tcpSendTPLEXPfile", &SServer::NotAvailable},
    {"tcpInfoTPLEXPfile", &SServer::NotAvailable},
    {"tcpFinalTPLEXPfile", &SServer::NotAvailable},
    {"tcpEditTPLEXPfile", &SServer::NotAvailable},
    {"tcpRevertTPLEXPfile", &SServer::NotAvailable},
    {"tcpDataUpdateRequest", &SServer::NotAvailable},
    {"tcpDataUpdate", &SServer::UnknownCommand},
    {"tcpAllData", &SServer::NotAvailable},
    {"tcpInfoDemon", &SServer::NotAvailable},
    {"tcpEditDemon", &SServer::NotAvailable},
    {"tcpInfoBatch", &SServer::NotAvailable},
    {"tcpEditBatch", &SServer::NotAvailable},
    {"tcpInfoAcqEngine", &SServer::NotAvailable},
    {"tcpEditAcqEngine", &SServer::NotAvailable},
    {"tcpInfoServer", &SServer::UnknownCommand},
    {"tcpEditServer", &SServer::NotAvailable},
    {"tcpGeneralInfo", &SServer::NotAvailable},
    {"tcpClientState", &SServer::UnknownCommand},
    {"tcpLastMessage", &SServer::UnknownCommand},
};

const char* SServer::CommandName(int code) {
  return code >= 0 && code <= tcpLastMessage ? kCommands[code].Name : "?";
}

void SServer::Dispatch(SDataBlock& block, SPeerThread* requester) {
  const int code = static_cast<uint8_t>(block.Code);
  if (code > tcpLastMessage) return UnknownCommand(block, requester);
  (this->*kCommands[code].Run)(block, requester);
}

void SServer::UnknownCommand(SDataBlock& block, SPeerThread*) {
  Printf(this, kSource, mlNotice, "Unknown command. Code %x. Length %d.",
         static_cast<unsigned>(static_cast<uint8_t>(block.Code)),
         static_cast<int>(block.PayloadLength()));
}

// Handlers of the commands that need the runner, the spectrometer or the
// batch come with them.
void SServer::NotAvailable(SDataBlock& block, SPeerThread*) {
  Printf(this, kSource, mlError, "Command '%s' is not available.",
         CommandName(static_cast<uint8_t>(block.Code)));
}

void SServer::PeerThreadConfig(SDataBlock& block, SPeerThread* requester) {
  if (requester == nullptr) {
    localConfig_.Deserialize(block, this, 0);
    return;
  }
  const std::shared_ptr<SThreadConfig> config = requester->ConfigRef();
  if (!config) return;
  config->Deserialize(block, this, requester->Id());
  requester->LocalInterface.store(config->GetClientId() == localClientId_ ? 1 : 0);
}
