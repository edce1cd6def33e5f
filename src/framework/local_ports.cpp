/*
 * Keeps the process-wide port settings and decides whether a device path or a network host may be
 * used. ReadLocalPorts builds the settings, InstallLocalPorts stores them and LocalPorts returns a
 * copy, so checks run on one consistent set without the lock. Both checks refuse what no entry
 * matches.
 */
#include "framework/local_ports.h"

#include <fnmatch.h>

#include <filesystem>
#include <mutex>

#include "core/ini_file.h"
#include "core/text_utils.h"

namespace {

constexpr const char* kSection = "Ports";
constexpr const char* kAllowedKey = "AllowedPaths";
constexpr const char* kHostsKey = "AllowedHosts";
constexpr const char* kBuiltInPatterns[] = {"/dev/tty*", "/dev/lp*"};

std::mutex& PortsMutex() {
  static std::mutex m;
  return m;
}

SLocalPorts& Installed() {
  static SLocalPorts ports;  // guarded by PortsMutex()
  return ports;
}

// FNM_PATHNAME keeps a wildcard from matching a slash, FNM_PERIOD from matching a leading dot:
// "/dev/tty*" takes "/dev/ttyS0" but not "/dev/tty/x".
bool Matches(const std::string& pattern, const std::string& path) {
  return fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0;
}

}  // namespace

bool SLocalPorts::IsAllowed(std::string_view path) const {
  if (path.empty()) return false;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(std::string(path), ec);
  if (ec) return false;
  // Resolves dots in the text alone, so "/dev/../tmp/x" is compared as "/tmp/x". A symbolic link
  // is judged by its own name, not its target.
  const std::string normal = absolute.lexically_normal().string();
  for (const auto& alias : Com)
    if (!alias.empty() && normal == std::filesystem::path(alias).lexically_normal().string())
      return true;
  for (const auto& alias : Lpt)
    if (!alias.empty() && normal == std::filesystem::path(alias).lexically_normal().string())
      return true;
  for (const char* pattern : kBuiltInPatterns)
    if (Matches(pattern, normal)) return true;
  for (const auto& pattern : AllowedPaths)
    if (!pattern.empty() && Matches(pattern, normal)) return true;
  return false;
}

bool SLocalPorts::IsHostAllowed(std::string_view host, int32_t port) const {
  if (host.empty()) return false;
  const std::string wanted = UpperCase(host);
  const std::string atPort = ":" + std::to_string(port);
  for (const auto& entry : AllowedHosts) {
    // An entry without a port admits the host on every port. For host "::1" and port 5025, "::1",
    // "[::1]" and "[::1]:5025" match, but "[::1]:80" does not.
    const std::string e = UpperCase(entry);
    // "[v6]:port", "[v6]", "v4:port", "name:port", or a bare host (a v6
    // address without brackets has several colons and is a bare host).
    if (e == wanted || e == "[" + wanted + "]" || e == wanted + atPort ||
        e == "[" + wanted + "]" + atPort)
      return true;
  }
  return false;
}

SLocalPorts LocalPorts() {
  std::lock_guard lock(PortsMutex());
  return Installed();
}

void InstallLocalPorts(SLocalPorts ports) {
  std::lock_guard lock(PortsMutex());
  Installed() = std::move(ports);
}

SLocalPorts ReadLocalPorts(SIniFileEx& settings) {
  SLocalPorts ports;
  // Keys count from one, so element 0 is read from "COM1"; the value already in ports serves as
  // the default.
  for (std::size_t i = 0; i < ports.Com.size(); ++i)
    ports.Com[i] = IniReadString(settings, kSection, "COM" + std::to_string(i + 1), ports.Com[i]);
  for (std::size_t i = 0; i < ports.Lpt.size(); ++i)
    ports.Lpt[i] = IniReadString(settings, kSection, "LPT" + std::to_string(i + 1), ports.Lpt[i]);
  for (std::size_t i = 0; i < ports.ParPort.size(); ++i)
    ports.ParPort[i] =
        IniReadString(settings, kSection, "ParPort" + std::to_string(i + 1), ports.ParPort[i]);
  for (auto& pattern : SplitList(IniReadString(settings, kSection, kAllowedKey, ""), ",;")) {
    const std::string_view trimmed = Trim(pattern);
    // Drops the blank parts that doubled or trailing separators leave.
    if (!trimmed.empty()) ports.AllowedPaths.emplace_back(trimmed);
  }
  for (auto& host : SplitList(IniReadString(settings, kSection, kHostsKey, ""), ",;")) {
    const std::string_view trimmed = Trim(host);
    if (!trimmed.empty()) ports.AllowedHosts.emplace_back(trimmed);
  }
  return ports;
}
