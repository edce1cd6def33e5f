#pragma once
// A fake vendor library as a test sees it: opened by path (the module that
// binds the same path shares this instance), its control entries by name.
#include <dlfcn.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ini_file.h"
#include "thread_cpu_time.h"

inline std::string FakePath(const std::string& name) {
  return std::string(MORVASK_FAKES_DIR) + "/libmorvask_fake_" + name + ".so";
}

class FakeLibrary {
public:
  explicit FakeLibrary(const std::string& name) : path_(FakePath(name)) {
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle_, nullptr) << dlerror();
  }
  ~FakeLibrary() {
    if (handle_) dlclose(handle_);
  }
  FakeLibrary(const FakeLibrary&) = delete;
  FakeLibrary& operator=(const FakeLibrary&) = delete;

  template <typename Fn>
  Fn Get(const char* entry) const {
    void* found = handle_ ? dlsym(handle_, entry) : nullptr;
    EXPECT_NE(found, nullptr) << entry;
    return reinterpret_cast<Fn>(found);
  }
  const std::string& Path() const { return path_; }

  // The calls recorded through the fake's "<prefix>CallCount"/"<prefix>Call".
  std::vector<std::string> Calls(const std::string& prefix) const {
    const auto count = Get<int (*)()>((prefix + "CallCount").c_str());
    const auto call = Get<const char* (*)(int)>((prefix + "Call").c_str());
    std::vector<std::string> calls;
    for (int i = 0; count && call && i < count(); ++i) calls.emplace_back(call(i));
    return calls;
  }

private:
  std::string path_;
  void* handle_ = nullptr;
};

// The calls that begin with name.
inline std::vector<std::string> CallsOf(const std::vector<std::string>& calls,
                                        const std::string& name) {
  std::vector<std::string> found;
  for (const auto& c : calls)
    if (c.rfind(name + "(", 0) == 0) found.push_back(c);
  return found;
}

// Wall and thread CPU time of one call.
struct SMeasured {
  double WallSeconds = 0;
  double CpuSeconds = 0;
};

template <typename F>
SMeasured Measure(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu = ThreadCpuSeconds();
  f();
  SMeasured m;
  m.CpuSeconds = ThreadCpuSeconds() - cpu;
  m.WallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return m;
}
