#pragma once
// Helpers shared by the test programs.
#include "core/tcpip_serial_block.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

// The ids of the top-level items of a packed block, in order.
inline std::vector<int> ItemIds(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  std::vector<int> ids;
  for (const auto& item : items) ids.push_back(item.Id);
  return ids;
}

// A directory of the running test's own, emptied on the test's first call.
// ctest runs tests as parallel processes, so tests never share a scratch path.
inline std::filesystem::path TestScratchDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "scratch";
  for (char& c : name)
    if (c == '/') c = '_';
  const auto dir = std::filesystem::path(MORVASK_TEST_BINARY_DIR) / "scratch" / name;
  static std::string emptiedFor;
  if (emptiedFor != name) {
    std::filesystem::remove_all(dir);
    emptiedFor = name;
  }
  std::filesystem::create_directories(dir);
  return dir;
}
