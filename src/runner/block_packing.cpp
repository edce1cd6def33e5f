/*
 * Sizes an acquisition block and builds the slice record that describes it. CountTracesPerBlock
 * gives a target, which ComputeBlockLayout takes as a ceiling: the block it lays out may hold
 * fewer points. Both walk outward from axis 1, stop before the last axis and end at the first axis
 * that HasReadOutVariable reports. No state is kept between calls.
 */
#include "runner/block_packing.h"

#include <algorithm>

#include "core/axis.h"
#include "core/axis_vector.h"
#include "core/error.h"
#include "core/variable.h"

namespace {

constexpr const char* kTooManyDimensions =
    "Number of dimensions exceed maximum for acquisition system. Contact developers.";
constexpr int kFirstLoopDimension = 2;

// The mask has more than one bit, so all of them must be set; a plain non-zero test would also
// accept kinds that share just one.
bool IsIntegrating(uint32_t kind) { return (kind & kAxisI) == kAxisI; }

// The largest divisor of points that is at most limit (1 at least).
int32_t LargestDivisorWithin(int32_t points, int64_t limit) {
  // For 12 points and a limit of 5, 5 fails and 4 divides, so the result is 4.
  for (int64_t d = std::min<int64_t>(points, limit); d > 1; --d)
    if (points % d == 0) return static_cast<int32_t>(d);
  return 1;
}

}  // namespace

bool HasReadOutVariable(const SAxisVector& axes, size_t axis) {
  if (axis >= axes.Count() || !axes.GetAt(axis)) return false;
  for (const SVariable* v : axes.GetAt(axis)->Variables()) {
    if (!v) continue;
    const int type = v->GetObjectType();
    if ((type == SObject::otVariable || type == SObject::otDecision) && v->GetDeviceIndex() >= 0 &&
        v->GetParamIndex() >= 0)
      return true;
  }
  return false;
}

int32_t CountTracesPerBlock(const SAxisVector& axes, int32_t packAxis, int32_t maxSeqPerShot,
                            bool tune) {
  if (tune) return 1;
  int64_t traces = 1;
  for (size_t i = 1; i + 1 < axes.Count(); ++i) {
    const SAxis* a = axes.GetAt(i);
    if (!a || HasReadOutVariable(axes, i)) break;
    const int64_t next = traces * std::max(a->GetPointCount(), 1);
    // Counts 4, 5, 3 with packAxis 30 give 4, then 20; 60 is too many, so 20 stays.
    if (next > packAxis) break;
    traces = next;
  }
  // The cap need not be a product of point counts: 20 capped to 8 gives 8, and over axes of 4 and
  // 5 points the layout then packs just 4.
  if (maxSeqPerShot > 0) traces = std::min<int64_t>(traces, maxSeqPerShot);
  return static_cast<int32_t>(std::max<int64_t>(traces, 1));
}

SBlockLayout ComputeBlockLayout(const SAxisVector& axes, int32_t tracesPerBlock) {
  const size_t n = axes.Count();
  if (n < 2) throw SError("The experiment has no scan axis.");
  for (size_t i = 0; i < n; ++i)
    if (!axes.GetAt(i) || axes.GetAt(i)->GetPointCount() < 1 || axes.GetAt(i)->GetRepeats() < 1)
      throw SError("An axis of the experiment has no points.");
  SBlockLayout layout;
  layout.packed.assign(n, false);
  layout.dimensionOf.assign(n, -1);
  layout.pointsInBlock.assign(n, 1);
  layout.steppedAxis = 1;

  SAcquisitionSlice& s = layout.slice;
  s.Reset();
  const SAxis& transient = *axes.GetAt(0);
  s.sizes[0] = IsIntegrating(transient.GetKind()) ? 1 : transient.GetPointCount();
  s.sizes[1] = std::max(transient.GetTriggers(), 1);
  s.repeats[1] = transient.GetRepeats();

  int64_t inner = 1;
  int dimension = kFirstLoopDimension;
  for (size_t i = 1; tracesPerBlock > 1 && i + 1 < n; ++i) {
    const SAxis& a = *axes.GetAt(i);
    if (HasReadOutVariable(axes, i)) break;
    const int32_t points = a.GetPointCount();
    // With 20 traces per block and axes of 4 and 10 points, the first is packed whole; 40 exceeds
    // 20, so the second gets the largest divisor of 10 within 20 / 4 = 5, which is 5.
    const int32_t chunk = inner * points <= tracesPerBlock
                              ? points
                              : LargestDivisorWithin(points, tracesPerBlock / inner);
    // No divisor above 1 fits, so this axis stays unpacked. A one-point axis passes and the walk
    // goes on outward.
    if (chunk == 1 && points > 1) break;
    layout.packed[i] = true;
    layout.pointsInBlock[i] = chunk;
    if (chunk > 1 || a.GetRepeats() > 1) {
      if (dimension >= SAcquisitionSlice::kDimensions) throw SError(kTooManyDimensions);
      s.sizes[dimension] = chunk;
      s.repeats[dimension] = a.GetRepeats();
      layout.dimensionOf[i] = dimension++;
    }
    inner *= chunk;
    // A split axis leaves every outer axis to the loop.
    if (chunk < points) break;
  }
  std::fill(std::begin(s.strides), std::end(s.strides), 1);
  s.ComputeStrides();
  if (!s.IsValid()) throw SError("The acquisition block is too large.");
  // Starts past dimension 1, so the transient axis' repeats stay out of this product.
  for (int d = kFirstLoopDimension; d < SAcquisitionSlice::kDimensions; ++d)
    layout.loopRepeats *= s.repeats[d];
  layout.sequences = static_cast<int32_t>(inner);
  layout.triggers = s.sizes[1];
  layout.traceSlots = layout.triggers * layout.sequences;
  return layout;
}
