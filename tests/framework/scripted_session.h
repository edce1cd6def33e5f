#pragma once
// The scripted text session that device and driver tests talk through.
//
// A script is a table of exact commands (the bytes as they reach the bus,
// after the session's transforms) and their replies. Every write is
// recorded; a scripted command queues its reply for the next read; a command
// that is not in the table fails, and the session's error text names it.
// Replies may hold any bytes, zeros included. The same table serves the
// binary write and read.
//
//   SDeviceInterface registry(nullptr);
//   auto script = UseScriptedInterface(registry, "NIVISA");
//   script->Reply("*IDN?\n", "ACME,1,2,3\n");
//   ... the driver opens its "NIVISA" session and queries ...
//   EXPECT_EQ(script->Writes(), (std::vector<std::string>{"*IDN?\n"}));
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/device_interface.h"
#include "framework/text_session.h"

class SScript {
public:
  // Each write of command takes the next reply; the last one stays for
  // further writes.
  void Reply(std::string command, std::string reply);
  // A command that is accepted and answered by nothing.
  void Accept(std::string command);
  // From now on commands not in the table are accepted and answered by nothing.
  void AcceptOthers();
  // Every command that begins with prefix fails (the bus reports an error),
  // scripted or not.
  void Refuse(std::string prefix);

  std::vector<std::string> Writes() const;      // every write, in order
  // How often a session dropped its pending input.
  int Flushes() const;
  void NoteFlush();
  std::vector<std::string> Unscripted() const;  // the writes that failed
  // Scripted replies no write took: commands never written, and replies
  // queued behind those taken. An opt-in check that a script holds no stale
  // step.
  std::vector<std::string> Unused() const;
  void ClearWrites();

  // Session side: the reply of a written command, or nothing when the
  // command is accepted without one. False for an unscripted command.
  bool Take(std::string_view command, std::optional<std::string>& reply);

private:
  mutable std::mutex mutex_;  // guards everything below; sessions run on device threads
  std::map<std::string, std::deque<std::optional<std::string>>, std::less<>> table_;
  std::vector<std::string> writes_;
  std::vector<std::string> unscripted_;
  std::vector<std::string> refused_;
  std::set<std::string, std::less<>> frontTaken_;  // commands whose next reply went out
  bool acceptOthers_ = false;
  int flushes_ = 0;
};

class SScriptedSession : public STextBasedInterfaceSession {
public:
  // Reads "TextWriteProc" and "TextReadProc" from the device's section when
  // an ini file is given, as bus sessions do.
  SScriptedSession(SInterface* owner, int32_t number, std::string_view deviceName, SIniFileEx* ini,
                   std::shared_ptr<SScript> script);
  ~SScriptedSession() override;

  bool RawWrite(const char* bytes, std::size_t length, const SWriteOptions& options) override;
  bool RawRead(char* buffer, std::size_t& length, const SReadOptions& options) override;
  std::string GetLastErrorText() override;
  bool WriteBinary(const void* header, std::size_t headerLength, const void* data,
                   std::size_t dataLength) override;
  bool ReadBinary(void* buffer, std::size_t& count, int32_t timeoutMs) override;
  // A reply not read yet is dropped.
  void FlushInput() override;

  SScript& Script() { return *script_; }

private:
  bool Send(std::string command);

  std::shared_ptr<SScript> script_;
  std::mutex mutex_;  // guards pending_ and lastError_
  std::optional<std::string> pending_;
  std::string lastError_;
};

class SScriptedInterface : public SInterface {
public:
  SScriptedInterface(std::string typeName, std::shared_ptr<SScript> script);
  ~SScriptedInterface() override;

  std::unique_ptr<SInterfaceSession> CreateSession(std::string_view deviceName, SIniFileEx* ini,
                                                   int32_t number) override;

private:
  std::shared_ptr<SScript> script_;
};

// Makes interfaces of typeName whose sessions all follow script; for a
// registry or a spectrometer's test interface types.
SInterfaceCreator ScriptedInterfaceCreator(std::string typeName, std::shared_ptr<SScript> script);

// Makes the registry create scripted sessions for typeName; every session of
// that type shares the returned script.
std::shared_ptr<SScript> UseScriptedInterface(SDeviceInterface& registry, std::string typeName);

// Control bytes shown as \n, \r or \xNN, for messages.
std::string VisibleText(std::string_view bytes);
