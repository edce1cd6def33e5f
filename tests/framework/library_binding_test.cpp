/*
 * Binds a table of entries from a shared library to function pointers and checks them after
 * success, after the binding ends and after a failure. Each row holds a name, its aliases and the
 * address of the pointer to fill, so the pointers must outlive the SBoundLibrary, which sets them
 * to null when destroyed.
 */
#include "framework/library_binding.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using AddFn = int (*)(int, int);
using NameFn = const char* (*)();

TEST(LibraryBindingTest, BindsEveryEntryByNameOrAliasOrNone) {
  AddFn add = nullptr;
  NameFn name = nullptr;
  {
    const SLibraryEntry entries[] = {
        {"FakeVendorAdd", {}, reinterpret_cast<void**>(&add)},
        {"FakeVendorNameA", {"FakeVendorName"}, reinterpret_cast<void**>(&name)},
    };
    SBoundLibrary lib;
    CaptureLog log;
    ASSERT_TRUE(lib.BindFile(MORVASK_FAKE_VENDOR_LIB, entries));
    EXPECT_EQ(add(2, 3), 5);
    EXPECT_STREQ(name(), "fake vendor");
    EXPECT_TRUE(log.Texts().empty());
  }
  // Gone with the binding.
  EXPECT_EQ(add, nullptr);
  EXPECT_EQ(name, nullptr);

  const SLibraryEntry missing[] = {
      {"FakeVendorAdd", {}, reinterpret_cast<void**>(&add)},
      {"NoSuchEntry", {"NorThis"}, reinterpret_cast<void**>(&name)},
  };
  SBoundLibrary lib;
  CaptureLog log;
  EXPECT_FALSE(lib.BindFile(MORVASK_FAKE_VENDOR_LIB, missing));
  EXPECT_FALSE(lib.IsBound());
  // All or nothing: the library has FakeVendorAdd, but the failure of NoSuchEntry leaves this
  // pointer null too.
  EXPECT_EQ(add, nullptr);
  ASSERT_EQ(log.Texts().size(), 1u);
  EXPECT_NE(log.Texts()[0].find(":NoSuchEntry. "), std::string::npos);

  CaptureLog log2;
  EXPECT_FALSE(lib.BindFile("libno-such-library.so", missing));
  ASSERT_EQ(log2.Texts().size(), 1u);
  EXPECT_NE(log2.Texts()[0].find("Can't open libno-such-library.so. "), std::string::npos);
}

}  // namespace
