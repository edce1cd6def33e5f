#pragma once
// What the state images (property, device and spectrometer images) share:
// the bits of their change masks and the reading of a text-list item.
#include <cstdint>
#include <string>
#include <vector>

#include "core/item_states.h"

class SSerialBlock;

// Change-mask bits of the images.
inline constexpr uint32_t kImageChangedHere =
    0x00000001;  // set on this side; some setters store exactly this
inline constexpr uint32_t kImageFailed = 0x00000002;    // a received item could not be read
inline constexpr uint32_t kImageInfoText = 0x00000004;  // an info text was computed or copied
inline constexpr uint32_t kImageNames = 0x00000100;     // names or list structure changed
inline constexpr uint32_t kImageNumbers =
    0x00000200;  // value, range, limits, increments, safe value, digits
inline constexpr uint32_t kImageRefresh =
    0x00010000;  // texts or structure: views must be refreshed
inline constexpr uint32_t kImageFlagWord = 0x00020000;  // a property's flag word
inline constexpr uint32_t kImageRunTimes = 0x00040000;  // runner time values
static_assert(kImageFailed == static_cast<uint32_t>(kChangeFailed));

// Replaces out with the texts of a text-list item; false (out untouched)
// when the payload is no item list at all.
bool ReadTextList(const SSerialBlock& item, std::vector<std::string>& out);
