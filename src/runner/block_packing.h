#pragma once
// How the points of a run are packed into acquisition blocks: which Exp axes
// the devices loop over within one block, the loop-dimension record they are
// given, and how a device's trace number finds its data-index entry.
//
// A block is a run of consecutive points of the loop (sequences), acquired
// with one arm, trigger and read. The record that the devices get:
//   dimension 0  the values of one trace (the transient axis' points; 1 for
//                an integrating axis, kind 0x10010);
//   dimension 1  the traces of one sequence (triggers), repeated by the
//                transient axis' repeats (accumulated on the instrument);
//   dimensions 2-5  one per packed axis, innermost first: its points in the
//                block and its repeats, which the devices loop and which
//                therefore fold onto the same data.
// Axes are packed whole, from the first axis after the transient axis
// outward, while the points of the block stay within the traces per block;
// the next axis may then be packed by a part of its points (the largest
// divisor of its point count that fits), so that every block of a scan has
// the same shape. Packing never reaches the scan axis (scans end between
// blocks) nor an axis with a read-out variable (reads run between points).
// An axis of one point and one repeat needs no dimension.
//
// Data placement does not follow the record: the loop still visits every
// point, so each point's traces get their data-index entries positioned from
// the current axis positions through the data sets' own strides (random
// order and partly packed axes land right that way). The record's strides
// only number the entries: entry = trigger + triggers x sequence of the block.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/acquisition_slice.h"

class SAxisVector;

struct SBlockLayout {
  SAcquisitionSlice slice;  // with computed strides
  int32_t sequences = 1;    // points (sequences) per block
  int32_t triggers = 1;     // traces of one sequence
  int32_t traceSlots = 1;   // data-index entries per block: triggers x sequences
  int32_t loopRepeats = 1;  // product of the packed axes' repeats
  size_t steppedAxis = 0;   // the innermost axis the loop steps
  // Per Exp axis: whether it is acquired within one block, its slice
  // dimension (2-5, or -1 when it needs none or is not packed) and its
  // points in one block (1 when not packed).
  std::vector<bool> packed;
  std::vector<int32_t> dimensionOf;
  std::vector<int32_t> pointsInBlock;

  bool IsPacked(size_t axis) const { return axis < packed.size() && packed[axis]; }
  // Its repeats are looped by the devices, not by the run loop.
  bool LoopsRepeats(size_t axis) const {
    return axis < dimensionOf.size() && dimensionOf[axis] >= 0;
  }
  // The data-index entry of a trace of the block.
  int32_t SlotOf(int32_t sequence, int32_t trigger) const { return trigger + triggers * sequence; }
};

// Traces (points) per block asked for: 1 for a tune; otherwise the product of
// the point counts of the axes after the transient axis, in order, while it
// stays within packAxis and up to the first axis with a read-out variable,
// then at most maxSeqPerShot (when above 0); at least 1.
int32_t CountTracesPerBlock(const SAxisVector& axes, int32_t packAxis, int32_t maxSeqPerShot,
                            bool tune);

// Lays the block over the axes. Throws SError with "Number of dimensions
// exceed maximum for acquisition system. Contact developers." when the packed
// axes need more dimensions than the record has, and a plain message for
// axes the loop cannot run (none, or counts below 1).
SBlockLayout ComputeBlockLayout(const SAxisVector& axes, int32_t tracesPerBlock);

// Whether an axis holds a variable that is read between points.
bool HasReadOutVariable(const SAxisVector& axes, size_t axis);
