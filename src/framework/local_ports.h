#pragma once
// Where the port names of a configuration lead on this computer ("COM1" to
// "COM4", "LPT1:" and "LPT2:"), and which other paths a port session may
// open. They come from the local settings file, never from a loaded
// configuration: a client can send a configuration, so it must not choose
// what the server opens read-write.
//
// Section "Ports" of the settings file:
//   COM1=/dev/ttyUSB0      (defaults /dev/ttyS0 .. /dev/ttyS3)
//   LPT1=/dev/lp0          (defaults /dev/lp0, /dev/lp1)
//   ParPort1=/dev/parport0 (raw port lines of lpt1 .. lpt10 through ppdev;
//                           defaults /dev/parport0 .. /dev/parport9)
//   AllowedPaths=/dev/pts/*,/home/lab/out/*.txt   (shell patterns, "," or ";")
//   AllowedHosts=192.168.1.20, 10.0.0.5:1001      (hosts a TCP/IP session may
//                           be moved to besides those the configuration
//                           names: "host" at any port or "host:port",
//                           "[v6 address]:port"; none by default)
// Without an installed record the defaults apply, and only the aliases,
// /dev/tty* and /dev/lp* may be opened.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class SIniFileEx;

struct SLocalPorts {
  std::array<std::string, 4> Com{"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"};
  std::array<std::string, 2> Lpt{"/dev/lp0", "/dev/lp1"};
  std::array<std::string, 10> ParPort{
      "/dev/parport0", "/dev/parport1", "/dev/parport2", "/dev/parport3", "/dev/parport4",
      "/dev/parport5", "/dev/parport6", "/dev/parport7", "/dev/parport8", "/dev/parport9"};
  std::vector<std::string> AllowedPaths;  // patterns beside /dev/tty* and /dev/lp*
  std::vector<std::string> AllowedHosts;  // "host" or "host:port" entries

  // True when an entry of AllowedHosts names host (without case) at any
  // port or at this port.
  bool IsHostAllowed(std::string_view host, int32_t port) const;

  // True when path (made absolute and normal first) is a device path of an
  // alias, matches /dev/tty* or /dev/lp*, or matches an allowed pattern.
  // A "*" never crosses a "/".
  bool IsAllowed(std::string_view path) const;
};

// A copy of the installed record (the defaults before any).
SLocalPorts LocalPorts();
void InstallLocalPorts(SLocalPorts ports);
// Section "Ports" of a settings file; missing keys keep the defaults.
SLocalPorts ReadLocalPorts(SIniFileEx& settings);
