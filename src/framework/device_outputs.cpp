// Pulse outputs of a device and the loops an instrument runs over the
// sequences of a scan.
#include "core/mail_box.h"
#include "framework/device.h"

void SDevice::SelectSequence(int32_t index, bool newProgram) {
  sequence_ = index;
  newProgram_ = newProgram;
  if (!newProgram) return;
  for (SOutputImage& output : Outputs()) {
    output.EdgeCount = 0;
    output.LastEdge = 0;
  }
}

int32_t SDevice::AddPulseEdge(int32_t /*owner*/, int32_t output, long double /*time*/,
                              uint8_t kind) {
  if (!newProgram_) return -1;
  if (output < 0 || output >= GetOutputCount()) {
    SMailBox::Printf(ServerLog, GetName(), mlError, "Addressing of non exist channel (%i).",
                     output);
    return -1;
  }
  SOutputImage& o = Outputs()[static_cast<std::size_t>(output)];
  // Full: the caller moves on to its next hardware channel.
  if (o.EdgeCount / 2 >= o.GetCapacity()) return 0;
  if (kind == SOutputImage::kEdgeRising || kind == SOutputImage::kEdgeFalling) {
    if (o.LastEdge == static_cast<int8_t>(kind)) {
      SMailBox::Printf(ServerLog, GetName(), mlError, "Output %i, overlap of pulses", output);
      return -1;
    }
    o.LastEdge = static_cast<int8_t>(kind);
  }
  if (kind != kEdgeNoChange) ++o.EdgeCount;
  return 1;
}

int32_t SDevice::AddAdjustablePulse(int32_t owner, int32_t output, long double time, uint8_t kind) {
  const int32_t result = AddPulseEdge(owner, output, time, kind);
  if (result != 1) return result;
  SMailBox::Printf(ServerLog, GetName(), mlError, "Adjustable pulse feature is not supported.");
  return -1;
}

void SDevice::SetLoopDimensions(const SAcquisitionSlice& record) { loops_.Set(record); }

int32_t SDevice::GetOpeningLoopCounts(std::vector<int32_t>& out) const {
  return loops_.OpeningCounts(sequence_, out);
}

int32_t SDevice::GetClosingLoopCounts(std::vector<int32_t>& out) const {
  return loops_.ClosingCounts(sequence_, out);
}
