/*
 * Reads the server's settings from one section of an ini file and hands them to the server, its
 * spectrometer and its job list. Read comes first and only fills the fields; nothing reaches the
 * server before ApplyTo. A rejected address list does not stop the settings after it from being
 * applied.
 */
#include "net/server_settings.h"

#include "core/ini_file.h"
#include "core/mail_box.h"
#include "net/server.h"
#include "runner/job_list.h"
#include "runner/spectrometer.h"

namespace {
const char* const kServerSettingsSource = "Server";

// Zero and negative numbers give def, so a limit of 0 cannot be set to mean none.
int32_t Positive(const SIniFileEx& ini, std::string_view section, std::string_view key,
                 int32_t def) {
  const int value = ini.ReadInteger(section, key, def);
  return value > 0 ? value : def;
}
}  // namespace

// Each field is its own default, so a second Read keeps what the first one found for a key that is
// now missing.
void SServerSettings::Read(const SIniFileEx& ini, std::string_view section) {
  ListenAddress = ini.ReadString(section, "ListenAddress", ListenAddress);
  AllowedPeers = ini.ReadString(section, "AllowedPeers", AllowedPeers);
  LabPeers = ini.ReadString(section, "LabPeers", LabPeers);
  MaxConnections = Positive(ini, section, "MaxConnections", MaxConnections);
  MaxReceiveBytes = Positive(ini, section, "MaxReceiveBytes", MaxReceiveBytes);
  BlockTimeOut = Positive(ini, section, "BlockTimeOut", BlockTimeOut);
  MaxDevicesPerBlock = Positive(ini, section, "MaxDevicesPerBlock", MaxDevicesPerBlock);
  MaxDevices = Positive(ini, section, "MaxDevices", MaxDevices);
  MaxChatBytes = Positive(ini, section, "MaxChatBytes", MaxChatBytes);
  MaxJobs = Positive(ini, section, "MaxJobs", MaxJobs);
}

void SServerSettings::ApplyTo(SServer& server) const {
  server.SetListenAddress(ListenAddress);
  if (!server.SetAllowedClients(AllowedPeers))
    SMailBox::Printf(&server, kServerSettingsSource, mlError,
                     "AllowedPeers '%s' is not understood; '%s' stays.", AllowedPeers.c_str(),
                     server.AllowedClients().c_str());
  if (!server.SetLabClients(LabPeers))
    SMailBox::Printf(&server, kServerSettingsSource, mlError,
                     "LabPeers '%s' is not understood; '%s' stays.", LabPeers.c_str(),
                     server.LabClients().c_str());
  STCPServerLimits limits;
  // Read lets only values above 0 through; a negative set by hand would turn into a huge size
  // here.
  limits.MaxConnections = static_cast<std::size_t>(MaxConnections);
  limits.MaxReceiveBytes = static_cast<std::size_t>(MaxReceiveBytes);
  limits.BlockTimeOut = std::chrono::milliseconds(BlockTimeOut);
  server.SetLimits(limits);
  server.Spectrometer().SetMaxDevicesPerBlock(MaxDevicesPerBlock);
  server.Spectrometer().SetMaxDevices(MaxDevices);
  server.SetMaxChatBytes(static_cast<std::size_t>(MaxChatBytes));
  // The job count is a setting, the value bound the server's own.
  server.Jobs().SetBounds(static_cast<std::size_t>(MaxJobs), server.EchoValueBound());
}
