// Every object a peer sends: its Deserialize on a received block, into a new
// object and again over the state it then holds. Mirrors agree: once a whole
// serial form went through a mirror (which may normalise a value on the way,
// as stream type 0 becoming 4), a mirror of that mirror serialises the same.
//
// Input: one byte choosing the object (its index in kObjects), then the
// packed item list of the block. New objects go at the end of the table, so
// that the corpus keeps its meaning.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include "core/axis_vector.h"
#include "core/info_field.h"
#include "core/serial_block.h"
#include "core/tcpip_serial_block.h"
#include "experiment/experiment.h"
#include "experiment/pulse_config.h"
#include "framework/field_form_options.h"
#include "net/server.h"
#include "net/tcp_server.h"

namespace {
constexpr size_t kDeserializeMaxInput = 64 * 1024;
constexpr std::string_view kDeserializeName = "deserialize";

// The whole serial form of an object (all items, not only the changed ones).
template <class T>
void WriteWhole(T& object, SSerialBlock& block) {
  object.Serialize(block, false);
}
template <>
void WriteWhole(SExperiment& object, SSerialBlock& block) {
  object.Serialize(block, 0);
}

template <class T>
void RoundTrip(const SSerialBlock& received) {
  T object;
  object.Deserialize(received);
  SSerialBlock whole(received.Id);
  WriteWhole(object, whole);

  T mirror;
  mirror.Deserialize(whole);
  SSerialBlock mirrored(received.Id);
  WriteWhole(mirror, mirrored);
  T second;
  second.Deserialize(mirrored);
  SSerialBlock secondMirrored(received.Id);
  WriteWhole(second, secondMirrored);
  FUZZ_CHECK(kDeserializeName, secondMirrored.Bytes == mirrored.Bytes);

  // The same block again, now over existing state.
  object.Deserialize(received);
  mirror.Deserialize(received);
  WriteWhole(mirror, mirrored);
}

// An experiment block as a peer sends it: read only when the server would
// read it (its program and the values its axes could need within a peer's
// bounds), so that what is measured is what a peer can reach.
void PeerExperiment(const SSerialBlock& received) {
  SExperiment current;
  const auto verdict = SServer::JudgeExperimentBlock(
      current, received, false, SServer::EchoValueBoundFor(STCPServer::kDefaultSendLimit));
  if (verdict.What != SServer::SExperimentBlockVerdict::kFits) return;
  RoundTrip<SExperiment>(received);
}

// The field window's reader of a controller's options (items 0-13): what it
// took, sent again whole, reads back the same.
void FieldWindowOptions(const SSerialBlock& received) {
  auto readAll = [](const SSerialBlock& block, SFieldFormOptions& options) {
    SItemList items;
    STCPIPSerialBlock::UnpackItems(block, items);
    for (const SSerialBlock& item : items) options.ApplySerialItem(item);
    options.MarkAllChanged();
  };
  SFieldFormOptions window;
  readAll(received, window);
  SSerialBlock whole(received.Id);
  window.Serialize(whole);
  SFieldFormOptions mirror;
  readAll(whole, mirror);
  SSerialBlock mirrored(received.Id);
  mirror.Serialize(mirrored);
  FUZZ_CHECK(kDeserializeName, mirrored.Bytes == whole.Bytes);
  // The same block again over the state it left.
  readAll(received, window);
}

struct SObjectEntry {
  const char* name;
  void (*run)(const SSerialBlock&);
};

// One line per received object.
constexpr SObjectEntry kObjects[] = {
    {"experiment", PeerExperiment},
    {"pulse configuration", RoundTrip<SPulseConfig>},
    {"axis vector", RoundTrip<SAxisVector>},
    {"info fields", RoundTrip<SInfoFields>},
    {"info field options", RoundTrip<SInfoFieldOptions>},
    {"field window options", FieldWindowOptions},
};
}  // namespace

int FuzzDeserialize(const uint8_t* data, size_t size) {
  if (size < 1 || size > kDeserializeMaxInput) return 0;
  if (data[0] >= std::size(kObjects)) return 0;
  const SSerialBlock block(0, std::string(FuzzText(data + 1, size - 1)));
  kObjects[data[0]].run(block);
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("deserialize", FuzzDeserialize);
