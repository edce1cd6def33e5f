#include "framework/dummy_tb_interface.h"

#include "core/mail_box.h"

namespace {
constexpr const char* kSource = "DUMMYTB";
}  // namespace

SDummyTBInterface::SDummyTBInterface() {
  SetName(kTypeName);
  SetLoaded(true);
}

SDummyTBInterface::~SDummyTBInterface() { CloseAllSessions(); }

std::unique_ptr<SInterfaceSession> SDummyTBInterface::CreateSession(std::string_view deviceName,
                                                                    SIniFileEx* ini,
                                                                    int32_t /*number*/) {
  if (!IsLoaded()) return nullptr;
  return std::make_unique<SDummyTBInterfaceSession>(this, 0, deviceName, ini);
}

SDummyTBInterfaceSession::SDummyTBInterfaceSession(SInterface* owner, int32_t number,
                                                   std::string_view deviceName, SIniFileEx* ini)
    : STextBasedInterfaceSession(owner, number, deviceName, ini) {
  SetDefaultOptions(NewWriteOptions(false), NewReadOptions(false));
  SetOpen(true);
}

SDummyTBInterfaceSession::~SDummyTBInterfaceSession() = default;

bool SDummyTBInterfaceSession::RawWrite(const char* bytes, std::size_t length,
                                        const SWriteOptions& /*options*/) {
  // Print, not Printf: a command may hold "%".
  SMailBox::Print(ServerLog, kSource, mlNotice, std::string_view(bytes, length));
  return true;
}
