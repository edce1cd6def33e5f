#pragma once
// "DUMMYTB": a simulated text bus without a library. Every text written to a
// session is logged. Behind each session answers a simulated SCPI-like
// instrument, so that text drivers and the terminal work without hardware:
//   "*IDN?"          -> kIdentity, the device's keyword after its model
//                       field when the configuration names one
//   "<header> <v>"   -> remembered ("*RST" forgets everything)
//   "<header>?"      -> the value last set for the header, "0" when none was
// Headers match without case and without a leading ':'; commands joined by
// ';' are taken one by one and their replies joined by ';'. Every reply ends
// with a line feed. A read with no reply waiting fails, as a silent
// instrument's would.
#include <map>
#include <mutex>
#include <string>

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
  static constexpr const char* kIdentity = "Morvask4EPR,Simulated text instrument,0,1.0";
  static constexpr const char* kNothingToRead = "No reply is waiting: nothing was asked.";

  SDummyTBInterfaceSession(SInterface* owner, int32_t number, std::string_view deviceName,
                           SIniFileEx* ini);
  ~SDummyTBInterfaceSession() override;

  bool RawWrite(const char* bytes, std::size_t length, const SWriteOptions& options) override;
  bool RawRead(char* buffer, std::size_t& length, const SReadOptions& options) override;
  std::string GetLastErrorText() override;

private:
  // One command of a written line; appends its reply, if any, to replies.
  void Take(std::string_view command, std::string& replies);

  std::mutex mutex_;  // guards settings_, reply_ and lastError_
  std::map<std::string, std::string> settings_;
  std::string identity_ = kIdentity;  // set before the session is shared
  std::string reply_;  // not yet read
  std::string lastError_;
};
