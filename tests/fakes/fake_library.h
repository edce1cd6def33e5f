#pragma once
// A fake vendor library as a test sees it: opened by path (the module that
// binds the same path shares this instance), its control entries by name.
// Every fake names its control entries "<prefix><Entry>" (FakeAwgReset,
// FakeNiDaqCallCount...); a library made with its prefix reaches them by the
// bare entry name.
#include <dlfcn.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The fake's library file; the partial one leaves out its last entry.
inline std::string FakePath(const std::string& name, bool partial = false) {
  return std::string(MORVASK_FAKES_DIR) + "/libmorvask_fake_" + name +
         (partial ? "_partial.so" : ".so");
}

class FakeLibrary {
public:
  explicit FakeLibrary(const std::string& name, std::string prefix = "", bool partial = false)
      : path_(FakePath(name, partial)), prefix_(std::move(prefix)) {
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle_, nullptr) << dlerror();
  }
  ~FakeLibrary() {
    if (handle_) dlclose(handle_);
  }
  FakeLibrary(const FakeLibrary&) = delete;
  FakeLibrary& operator=(const FakeLibrary&) = delete;

  // The entry prefix + entry; a missing entry fails the test and is null.
  template <typename Fn>
  Fn Get(const std::string& entry) const {
    return Find<Fn>(prefix_ + entry);
  }
  // The fake's "<prefix>Reset": nothing scripted, nothing recorded.
  void Reset() const {
    if (const auto reset = Get<void (*)()>("Reset")) reset();
  }
  const std::string& Path() const { return path_; }

  // The calls recorded through "<prefix>CallCount"/"<prefix>Call" (the
  // library's own prefix unless another is given).
  std::vector<std::string> Calls(const std::string& prefix) const {
    const auto count = Find<int (*)()>(prefix + "CallCount");
    const auto call = Find<const char* (*)(int)>(prefix + "Call");
    std::vector<std::string> calls;
    for (int i = 0; count && call && i < count(); ++i) calls.emplace_back(call(i));
    return calls;
  }
  std::vector<std::string> Calls() const { return Calls(prefix_); }
  // The calls after the first `from`.
  std::vector<std::string> CallsFrom(std::size_t from) const {
    std::vector<std::string> all = Calls();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())));
    return all;
  }
  std::size_t CallCount() const {
    const auto count = Get<int (*)()>("CallCount");
    return count ? static_cast<std::size_t>(count()) : 0;
  }

private:
  template <typename Fn>
  Fn Find(const std::string& name) const {
    void* found = handle_ ? dlsym(handle_, name.c_str()) : nullptr;
    EXPECT_NE(found, nullptr) << name;
    return reinterpret_cast<Fn>(found);
  }

  std::string path_;
  std::string prefix_;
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
