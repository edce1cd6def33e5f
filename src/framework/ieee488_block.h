#pragma once
// IEEE 488.2 definite-length blocks: "#", one digit n (1 to 9), n decimal
// digits of the length, then that many bytes. Instruments send waveforms and
// take patterns and definitions this way.
#include <cstddef>
#include <string>
#include <string_view>

// The header of a block of length bytes: "#214" for 14. Lengths of more
// than nine digits have no header; SError is thrown for them.
std::string DefiniteBlockHeader(std::size_t length);

// Where the bytes of a block lie in what was received.
struct SDefiniteBlock {
  std::size_t Offset = 0;  // of the first data byte
  std::size_t Length = 0;
};

// Reads the block that starts at the beginning of bytes; false (block
// untouched) for a header that is not one or a block longer than what was
// received.
bool ReadDefiniteBlock(std::string_view bytes, SDefiniteBlock& block);
