// The WaveMaster's reading of a waveform: the "DESC," reply with its
// descriptor and the "DAT1," reply with its codes, each behind a
// definite-length block header.
//
// Input: byte 0: bit 0 sequence mode; byte 1: samples / 4; bytes 2-3: the
// length of the DESC reply (little-endian); then the DESC reply, then the
// DAT1 reply.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <cmath>
#include <vector>

#include "drivers/digitizers/lecroy_scopes.h"

namespace {
constexpr size_t kLecroyWaveformMaxInput = 1 << 16;
constexpr std::string_view kLecroyWaveformName = "lecroy_waveform";
}  // namespace

int FuzzLeCroyWaveform(const uint8_t* data, size_t size) {
  if (size < 4 || size > kLecroyWaveformMaxInput) return 0;
  const bool sequence = (data[0] & 1u) != 0;
  const uint32_t samples = data[1] * 4u;
  const size_t descLength =
      std::min<size_t>(data[2] | (static_cast<size_t>(data[3]) << 8), size - 4);
  const std::string_view desc = FuzzText(data + 4, descLength);
  const std::string_view dat = FuzzText(data + 4 + descLength, size - 4 - descLength);
  std::string_view block;
  SLeCroyWaveMasterAux aux;
  if (!ReadLeCroyBlock(desc, block) || !aux.Decode(block.data(), block.size())) return 0;
  std::string_view codes;
  if (!ReadLeCroyBlock(dat, codes)) return 0;
  FUZZ_CHECK(kLecroyWaveformName,
             codes.data() >= dat.data() && codes.data() + codes.size() <= dat.data() + dat.size());
  std::vector<double> trace;
  if (DecodeLeCroyTrace(aux, codes, sequence, samples, trace))
    FUZZ_CHECK(kLecroyWaveformName, trace.size() == samples);
  else
    FUZZ_CHECK(kLecroyWaveformName, trace.empty());
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("lecroy_waveform", FuzzLeCroyWaveform);
