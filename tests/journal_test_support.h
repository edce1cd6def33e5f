#pragma once
// Names and journals as a save of another process leaves them, for tests of
// the completion of interrupted saves.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/atomic_file.h"

// The id of a process that has ended (and been reaped).
inline pid_t GonePid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// This process's temporaries' names: ".~PID.START.HOST-N".
inline std::string OwnSuffix(uint32_t tag) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("atomic-probe-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  SAtomicFile probe((dir / "p").string(), 0, tag);
  std::string suffix = probe.TempPath().substr((dir / "p").string().size());
  probe.Discard();
  fs::remove_all(dir);
  return suffix;
}

// The name part of a process of this host that is gone.
inline std::string Suffix(pid_t pid, uint32_t tag) {
  const std::string own = OwnSuffix(tag);
  return ".~" + std::to_string(pid) + ".1" + own.substr(own.rfind('.'));
}

// "<device> <inode>" of a file, as a journal records it.
inline std::string Id(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
}
