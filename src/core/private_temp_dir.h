#pragma once
// A directory of this process's own under the system's temporary folder
// (mode 0700, made by mkdtemp), removed with everything in it at the end.
// Temporary files go here, never under a fixed name in a shared folder,
// where another user could place a link or read what we write.
#include <string>

class SPrivateTempDir {
public:
  // Throws SError when no directory can be made.
  explicit SPrivateTempDir(const std::string& stem = "morvask");
  ~SPrivateTempDir();
  SPrivateTempDir(const SPrivateTempDir&) = delete;
  SPrivateTempDir& operator=(const SPrivateTempDir&) = delete;

  // With its trailing separator.
  const std::string& Path() const { return path_; }

private:
  std::string path_;
};
