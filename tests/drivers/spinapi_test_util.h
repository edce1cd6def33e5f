#pragma once
// The fake PulseBlaster library as the driver tests see it: its controls,
// the register writes it recorded, and those writes read back as board
// instructions.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/ini_file.h"
#include "fakes/fake_library.h"
#include "fakes/fake_spinapi.h"

// One pb_outp call.
struct PbWrite {
  int reg;
  int value;
  bool operator==(const PbWrite&) const = default;
};

// One instruction as the board receives it: data is the board's field
// (passes - 1 for a loop, multiplier - 2 for a long delay), delay in ticks.
struct PbInstruction {
  uint32_t flags;
  uint8_t op;
  int32_t data;
  uint32_t delay;
  bool operator==(const PbInstruction&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const PbInstruction& i) {
  return os << "{flags 0x" << std::hex << i.flags << std::dec << ", op " << int{i.op} << ", data "
            << i.data << ", " << i.delay << " ticks}";
}
inline std::ostream& operator<<(std::ostream& os, const PbWrite& w) {
  return os << w.value << "->reg " << w.reg;
}

// The data as the driver means it.
inline int32_t DriverData(const PbInstruction& i) {
  return i.op == 2 ? i.data + 1 : i.op == 7 ? i.data + 2 : i.data;
}

// Register-6 bytes, ten to an instruction, high bytes first.
inline std::vector<PbInstruction> DecodeInstructions(const std::vector<PbWrite>& writes) {
  std::vector<uint8_t> bytes;
  for (const PbWrite& w : writes)
    if (w.reg == 6) bytes.push_back(static_cast<uint8_t>(w.value));
  EXPECT_EQ(bytes.size() % 10, 0u) << "a partial instruction word";
  std::vector<PbInstruction> out;
  for (std::size_t k = 0; k + 10 <= bytes.size(); k += 10) {
    const uint8_t* b = &bytes[k];
    const uint32_t word = (uint32_t{b[3]} << 16) | (uint32_t{b[4]} << 8) | b[5];
    out.push_back(
        {(uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | b[2], static_cast<uint8_t>(word & 0xF),
         static_cast<int32_t>(word >> 4),
         ((uint32_t{b[6]} << 24) | (uint32_t{b[7]} << 16) | (uint32_t{b[8]} << 8) | b[9]) + 3});
  }
  return out;
}

// Holds the fake loaded for the test's life, so that the driver binds the
// same instance, and resets it.
class FakeSpinapi {
public:
  explicit FakeSpinapi(bool partial = false) : fake_("spinapi", "FakeSpinapi", partial) {
    fake_.Reset();
  }

  const std::string& Path() const { return fake_.Path(); }
  void SetCountBoards(int n) { fake_.Get<void (*)(int)>("SetCountBoards")(n); }
  void SetInit(int rc) { fake_.Get<void (*)(int)>("SetInit")(rc); }
  void SetOutpFailure(long from, int rc) {
    fake_.Get<void (*)(long, int)>("SetOutpFailure")(from, rc);
  }
  void SetError(const char* text) { fake_.Get<void (*)(const char*)>("SetError")(text); }
  void Clear() { fake_.Get<void (*)()>("ClearCalls")(); }
  int SelectedBoard() { return fake_.Get<int (*)()>("SelectedBoard")(); }
  int Closes() { return fake_.Get<int (*)()>("CloseCount")(); }
  std::vector<PbWrite> Writes() {
    const long n = fake_.Get<long (*)()>("OutpCount")();
    const auto at = fake_.Get<int (*)(long, int*, int*)>("OutpAt");
    std::vector<PbWrite> out;
    for (long i = 0; i < n; ++i) {
      PbWrite w{};
      if (at(i, &w.reg, &w.value)) out.push_back(w);
    }
    return out;
  }
  std::vector<PbInstruction> Instructions() { return DecodeInstructions(Writes()); }

private:
  FakeLibrary fake_;
};

// A configuration whose section `name` has the given keys and whose
// library entry names the fake.
inline std::unique_ptr<SIniFileEx> PulseBlasterIni(const std::string& name, const std::string& keys,
                                                   const std::string& library) {
  auto ini = std::make_unique<SIniFileEx>("");
  ini->LoadFromText("[" + name + "]\n" + keys + "\n[interfaces]\nspinapi = " + library + "\n");
  return ini;
}
