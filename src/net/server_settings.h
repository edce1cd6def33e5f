#pragma once
// Where the server listens, whom it serves and what a client may make it
// hold: read from the program's settings file, applied when the server is
// made or goes on-line.
#include <cstdint>
#include <string>
#include <string_view>

class SIniFileEx;
class SServer;

struct SServerSettings {
  // Nobody on the link is authenticated: loopback only until a lab widens it.
  std::string ListenAddress = "127.0.0.1";
  std::string AllowedPeers = "127.0.0.1, ::1";
  // The lab's machines: their connections are the lab's from their first.
  std::string LabPeers;
  int32_t MaxConnections = 64;
  int32_t MaxReceiveBytes = 256 * 1024 * 1024;  // all connections together
  int32_t BlockTimeOut = 10000;                 // ms
  int32_t MaxDevicesPerBlock = 32;
  int32_t MaxDevices = 64;      // received blocks bring the spectrometer to at most
  int32_t MaxChatBytes = 4096;  // a chat message, nickname and text together
  int32_t MaxJobs = 256;

  // Missing keys keep the defaults; numbers below 1 too.
  void Read(const SIniFileEx& ini, std::string_view section);
  // An address list that does not parse is logged and the server keeps its own.
  void ApplyTo(SServer& server) const;
};
