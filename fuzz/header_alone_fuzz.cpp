// A header saved without its data arrives from the server in blocks, and the
// client leaves out the lines that belong only to a header saved with its
// data and adds one that says it has no data file. Whatever the bytes and
// however they are cut, the file is written, and it grows by no more than
// that line for each [general] section.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "core/byte_order.h"
#include "core/data_block.h"
#include "fuzz_support.h"
#include "fuzz_targets.h"
#include "net/remote_file_save.h"

namespace {
constexpr size_t kHeaderAloneMaxInput = 16 * 1024;
constexpr size_t kNoDataFileLine = sizeof("datafile = none\n") - 1;

std::unique_ptr<SDataBlock> HeaderBlock(int32_t ticket, int32_t kind, std::string_view bytes) {
  std::string payload(SRemoteFileSave::kDataHeader, '\0');
  PutLE32(payload.data(), static_cast<uint32_t>(ticket));
  PutLE32(payload.data() + 4, static_cast<uint32_t>(kind));
  payload += bytes;
  auto block = std::make_unique<SDataBlock>(tcpAllData);
  block->SetPayload(payload.data(), payload.size());
  block->WriteHeader();
  return block;
}

int FuzzHeaderAlone(const uint8_t* data, size_t size) {
  if (size < 1 || size > kHeaderAloneMaxInput) return 0;
  // The first byte: the size of the pieces the bytes arrive in.
  const size_t piece = size_t{data[0]} + 1;
  const std::string_view header = FuzzText(data + 1, size - 1);
  const std::string path = (FuzzScratchDir() / "alone.exp").string();
  SRemoteFileSave list;
  const SFileSaveData request = list.AddRequest(0, path, true);
  FUZZ_CHECK("header_alone", request.Opened);
  SFileSaveData done;
  size_t at = 0;
  do {
    const std::string_view part = header.substr(at, piece);
    at += part.size();
    const int32_t kind =
        at >= header.size() ? SRemoteFileSave::kDataLast : SRemoteFileSave::kDataMore;
    done = list.HandleDataBlock(*HeaderBlock(request.Ticket, kind, part));
  } while (at < header.size());
  FUZZ_CHECK("header_alone", done.Finished);
  std::ifstream in(path, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto sections = static_cast<size_t>(std::count(header.begin(), header.end(), '['));
  FUZZ_CHECK("header_alone", written.size() <= header.size() + kNoDataFileLine * (sections + 1));
  return 0;
}
}  // namespace

MORVASK_FUZZ_TARGET_REGISTER("header_alone", FuzzHeaderAlone);
