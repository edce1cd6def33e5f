#pragma once
// An HP 8719ET to 8752ES network analyzer used as the swept source of an
// experiment ("HP87xxEx"): when an axis sweeps its "Sweep" property, the
// analyzer's point count, centre and span are programmed from the axis
// before the run, and each point then triggers one sweep. It always talks
// through an "EMVISA" session and reads nothing back.
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/text_instrument.h"

class SHP87xxEx : public STextDevice {
public:
  enum : int32_t { kCenter = 0, kSpan = 1, kSweep = 2 };

  SHP87xxEx(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SHP87xxEx() override;

  // A "Sweep" axis: point count, centre, span and one trigger. A descending
  // axis is refused (logged, and the run stops before its first point).
  void PrepareSweep(int32_t index, int32_t count, const double* values, SCounterEvent* counter,
                    int32_t flag) override;
  void DoCommand(SInputCommand& command, bool discard) override;

  // Each false when the analyzer did not take the command.
  bool SetCenter(double hz);
  bool SetSpan(double hz);
  bool TriggerSweep();
  bool SetPoints(uint32_t count);
};
