// What else a peer sends the server: the batch job list, a client's
// configuration and a file-save request. Each is applied, written and applied
// to a mirror; nothing may crash, hang or allocate beyond its bounds.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include "core/data_block.h"
#include "core/tcpip_serial_block.h"
#include "experiment/experiment.h"
#include "net/remote_file_save.h"
#include "net/server.h"
#include "net/thread_config.h"
#include "runner/job_list.h"

namespace {
constexpr size_t kPeerRecordsMaxInput = 64 * 1024;

uint64_t QueueValueBytes(const SJobList& list) {
  uint64_t bytes = 0;
  for (SExperiment* e : list.IdleExperiments()) bytes += e->ValueBytesAfter(nullptr);
  return bytes;
}

int FuzzJobList(const uint8_t* data, size_t size) {
  if (size > kPeerRecordsMaxInput) return 0;
  const SSerialBlock block(0, std::string(FuzzText(data, size)));
  SJobList list;
  // As the server applies a peer's batch edit: what its jobs hold stays
  // within a client's bound and what the block's size allows, whatever few
  // bytes ask for.
  std::string refusal;
  const uint64_t bound = SJobList::GrowthBoundFor(SServer::kMaxClientValueBytes, size);
  list.Deserialize(block, bound, &refusal);
  FUZZ_CHECK("job_list", QueueValueBytes(list) <= SServer::kMaxClientValueBytes);
  SSerialBlock whole(0);
  list.Serialize(whole, false);
  SJobList mirror;
  mirror.Deserialize(whole);
  FUZZ_CHECK("job_list", mirror.GetCount() == list.GetCount());
  // Again over the state it left, then the changes into the mirror.
  list.Deserialize(block, bound, &refusal);
  SSerialBlock changes(0);
  list.Serialize(changes, true);
  mirror.Deserialize(changes);
  return 0;
}

int FuzzClientConfig(const uint8_t* data, size_t size) {
  if (size > kPeerRecordsMaxInput) return 0;
  SDataBlock block(tcpPeerThreadConfig);
  // SetPayload, not AppendPayload: a block without a received header
  // expects no payload and takes nothing.
  block.SetPayload(data, size);
  FUZZ_CHECK("client_config", block.PayloadLength() == size);
  block.WriteHeader();
  SThreadConfig config;
  config.Deserialize(block, nullptr, 1);
  FUZZ_CHECK("client_config", config.Transfers.size() <= SThreadConfig::kMaxTransfers);
  FUZZ_CHECK("client_config", config.Forms.size() <= SThreadConfig::kMaxForms);
  config.Deserialize(block, nullptr, 1);
  FUZZ_CHECK("client_config", config.Transfers.size() <= SThreadConfig::kMaxTransfers);
  return 0;
}

int FuzzFileSave(const uint8_t* data, size_t size) {
  if (size > kPeerRecordsMaxInput) return 0;
  STCPIPSerialBlock block(tcpAllData);
  block.Bytes.assign(FuzzText(data, size));
  SFileSaveData request;
  if (request.Deserialize(block) != 0) return 0;
  STCPIPSerialBlock written(tcpAllData);
  request.Serialize(written);
  SFileSaveData mirror;
  FUZZ_CHECK("file_save", mirror.Deserialize(written) == 0);
  STCPIPSerialBlock again(tcpAllData);
  mirror.Serialize(again);
  FUZZ_CHECK("file_save", again.Bytes == written.Bytes);
  return 0;
}
}  // namespace

MORVASK_FUZZ_TARGET_REGISTER("job_list", FuzzJobList);
MORVASK_FUZZ_TARGET_REGISTER("client_config", FuzzClientConfig);
MORVASK_FUZZ_TARGET_REGISTER("file_save", FuzzFileSave);
