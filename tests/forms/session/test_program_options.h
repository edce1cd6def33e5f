#pragma once
// Options read from a settings file of the test's own, as the program reads
// them: logs, folders and autosave under dir, the network role and port.
#include <filesystem>
#include <memory>
#include <string>

#include "forms/program_options.h"
#include "test_support.h"

inline std::unique_ptr<SProgramOptions> TestProgramOptions(const std::filesystem::path& dir,
                                                           const std::string& name, int role,
                                                           int32_t port, int startupMode) {
  const std::filesystem::path settings = dir / (name + ".ini");
  WriteFileBytes(
      settings,
      "[logging]\nClientLogFile=" + (dir / (name + "-client.log")).string() +
          "\nServerLogFile=" + (dir / (name + "-server.log")).string() +
          "\nPriority=0\n[dir]\ncfgdir=" + ExampleFile("dummy.cfg").parent_path().string() +
          "\ntpldir=" + dir.string() + "\ndatdir=" + dir.string() + "\nasavedir=" +
          (dir / "autosave").string() + "\n[Network]\nServer=" + std::to_string(role) +
          "\nHost=127.0.0.1\nPort=" + std::to_string(port) +
          "\n[Action]\nStartupMode=" + std::to_string(startupMode) + "\n");
  auto options = std::make_unique<SProgramOptions>();
  options->LoadOptions(settings.string());
  return options;
}
