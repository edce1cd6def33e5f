#pragma once
// The Acqiris stand-in library as the driver tests use it: reset, scripted
// statuses and data, recorded calls.
#include <cstdint>
#include <string>
#include <vector>

#include "core/ini_file.h"
#include "fakes/fake_library.h"

class AcqirisFake {
public:
  AcqirisFake() { Reset(); }
  void Reset() { lib.Get<void (*)()>("FakeAcqirisReset")(); }
  void Script(const char* name, long status, int times = -1) {
    lib.Get<void (*)(const char*, long, int)>("FakeAcqirisScript")(name, status, times);
  }
  void SetModel(const char* model) { lib.Get<void (*)(const char*)>("FakeAcqirisSetModel")(model); }
  void SetModeReadback(int32_t mode) {
    lib.Get<void (*)(int32_t)>("FakeAcqirisSetModeReadback")(mode);
  }
  void SetMemoryReadback(int32_t samples, int32_t segments) {
    lib.Get<void (*)(int32_t, int32_t)>("FakeAcqirisSetMemoryReadback")(samples, segments);
  }
  // The library gets raw bytes and their count, so T must be the sample type the driver reads:
  // int8_t in digitizer mode, double in averager mode.
  template <typename T>
  void SetData(const std::vector<T>& values) {
    lib.Get<void (*)(const void*, size_t)>("FakeAcqirisSetData")(values.data(),
                                                                 values.size() * sizeof(T));
  }
  void SetDescriptor(int32_t samples, int32_t first, double gain, double offset) {
    lib.Get<void (*)(int32_t, int32_t, double, double)>("FakeAcqirisSetDescriptor")(samples, first,
                                                                                    gain, offset);
  }
  std::vector<std::string> Calls() const { return lib.Calls("FakeAcqiris"); }
  std::vector<std::string> CallsOf(const std::string& name) const {
    // The leading :: reaches the free function, which this member would otherwise hide.
    return ::CallsOf(Calls(), name);
  }
  // A configuration whose interfaces section binds this library.
  std::string InterfacesSection() const { return "[interfaces]\nACQIRIS=" + lib.Path() + "\n"; }

  FakeLibrary lib{"aqdrv4"};
};
