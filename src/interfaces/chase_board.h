#pragma once
// What the sessions of the two Chase board modules share. A session does no
// I/O of its own: drivers call the board through the copy of the module's
// entries that the derived session carries. It is open while its module is
// loaded (a session exists only then).
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/interface.h"
#include "interfaces/chase_segment.h"

class SChaseBoardSession : public SInterfaceSession {
public:
  using AWGSegment = SChaseSegment;

  SChaseBoardSession(SInterface* owner, int32_t number, std::string_view deviceName)
      : SInterfaceSession(owner, number, deviceName, nullptr), module_(owner) {}

  bool IsOpen() const override { return module_->IsLoaded(); }
  // The board has no keys of its own.
  SConfigKey* DefineConfigKey(std::string_view, std::string_view, std::string_view, bool) override {
    return nullptr;
  }
  std::string GetInfoText() override { return "no info"; }

private:
  SInterface* module_;
};
