#include "core/private_temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/error.h"

namespace {

std::filesystem::path SystemTempFolder() {
  std::error_code ec;
  auto folder = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : folder;
}

}  // namespace

SPrivateTempDir::SPrivateTempDir(const std::string& stem) {
  const std::string pattern = (SystemTempFolder() / (stem + "-XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!mkdtemp(name.data()))
    throw SError("Can not create a temporary directory in '" + pattern +
                 "': " + std::strerror(errno));
  path_ = std::string(name.data()) + "/";
}

SPrivateTempDir::~SPrivateTempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);  // nothing to report at the end
}
