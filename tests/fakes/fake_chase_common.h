/* What both fake Chase libraries share: the record with an observer. */
#ifndef MORVASK_FAKE_CHASE_COMMON_H
#define MORVASK_FAKE_CHASE_COMMON_H

#include <stdexcept>
#include <string>

#include "fake_script.h"

namespace {

// The unnamed namespace gives each source that includes this header its own copy of these
// variables, so the two libraries do not share switches or observer.
int open_answer;
int open_throws;
void (*observer)(const char*);

// The text is passed through "%s" so that a percent sign in it is not read as a format. The
// observer runs after the call is recorded, on the calling thread, and its pointer is good only
// during that call.
void Record(const std::string& text) {
  fake_record("%s", text.c_str());
  if (observer) observer(text.c_str());
}

// A null first or a count of 0 gives "[]". The stride is in bytes, which is why the record address
// is computed on a char pointer.
std::string Segments(int count, const int32_t* first, std::size_t stride) {
  std::string text = "[";
  for (int i = 0; i < count && first; ++i) {
    /* Number, the pointer, Points, Repeats, BeginValue, EndValue, TriggerFlag, Next. */
    const char* record =
        reinterpret_cast<const char*>(first) + stride * static_cast<std::size_t>(i);
    const int32_t number = *reinterpret_cast<const int32_t*>(record);
    // Skips Number with its padding and the data pointer, 16 bytes with 8-byte pointers. From
    // there Points is at 0, Repeats at 4 and Next at 20, behind the three fields left out.
    const char* after = record + 2 * sizeof(void*);
    const uint32_t points = *reinterpret_cast<const uint32_t*>(after);
    const uint32_t repeats = *reinterpret_cast<const uint32_t*>(after + 4);
    const int32_t next = *reinterpret_cast<const int32_t*>(after + 20);
    if (i > 0) text += ",";
    text += std::to_string(number) + ":" + std::to_string(points) + ":" + std::to_string(repeats) +
            ":" + std::to_string(next);
  }
  return text + "]";
}

/* Every field but the pointer, and the samples as runs: per record
 * "Number:Points:Repeats:BeginValue:EndValue:TriggerFlag:Next{value*count ...}". */
[[maybe_unused]] std::string Table(int count, const int32_t* first, std::size_t stride) {
  std::string text;
  for (int i = 0; i < count && first; ++i) {
    const char* record =
        reinterpret_cast<const char*>(first) + stride * static_cast<std::size_t>(i);
    // The pointer sits one pointer size into the record, because alignment pads the 4-byte Number
    // up to it.
    const uint16_t* data = *reinterpret_cast<const uint16_t* const*>(record + sizeof(void*));
    const char* after = record + 2 * sizeof(void*);
    const int32_t* f = reinterpret_cast<const int32_t*>(after);
    // Points and Repeats are read through a signed pointer but printed as unsigned, so counts
    // above 2147483647 do not turn negative.
    const uint32_t points = static_cast<uint32_t>(f[0]);
    if (i > 0) text += " ";
    text += std::to_string(*reinterpret_cast<const int32_t*>(record)) + ":" +
            std::to_string(points) + ":" + std::to_string(static_cast<uint32_t>(f[1])) + ":" +
            std::to_string(f[2]) + ":" + std::to_string(f[3]) + ":" + std::to_string(f[4]) + ":" +
            std::to_string(f[5]) + "{";
    // Each pass writes one run of equal samples and jumps past it: 5, 5, 7 gives "5*2", then k = 2
    // gives " 7*1", so "{5*2 7*1}". Null data leaves "{}".
    for (uint32_t k = 0; data && k < points;) {
      uint32_t run = 1;
      while (k + run < points && data[k + run] == data[k]) ++run;
      text += (k ? " " : "") + std::to_string(data[k]) + "*" + std::to_string(run);
      k += run;
    }
    text += "}";
  }
  return text;
}

// The destructor of this static object runs when the library is unloaded, or at process exit if it
// is still loaded. An observer left set must still be callable then; a null one keeps it silent.
struct Unload {
  ~Unload() {
    if (observer) observer("unload");
  }
} unload;

}  // namespace

#endif
