#pragma once
// "DUMMYTB": a simulated text bus without a library. Every text written to a
// session is logged; nothing is ever read, so text drivers run without
// hardware and their queries fail their reads.
#include "framework/text_session.h"

class SDummyTBInterface : public SInterface {
public:
  static constexpr const char* kTypeName = "DUMMYTB";

  SDummyTBInterface();
  ~SDummyTBInterface() override;

  // Always session number 0, whatever was asked for.
  std::unique_ptr<SInterfaceSession> CreateSession(std::string_view deviceName, SIniFileEx* ini,
                                                   int32_t number) override;
};

class SDummyTBInterfaceSession : public STextBasedInterfaceSession {
public:
  SDummyTBInterfaceSession(SInterface* owner, int32_t number, std::string_view deviceName,
                           SIniFileEx* ini);
  ~SDummyTBInterfaceSession() override;

  bool RawWrite(const char* bytes, std::size_t length, const SWriteOptions& options) override;
};
