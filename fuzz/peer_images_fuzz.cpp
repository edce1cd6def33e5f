// The images a peer sends of devices, properties, the spectrometer and the
// runner: applied to a new image, written whole, applied to a mirror that
// then writes the same bytes; and applied again over the state it left.
//
// Input: one byte choosing the image (its index in kImages), then the packed
// item list. New images go at the end of the table.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include "core/serial_block.h"
#include "framework/demon_image.h"
#include "framework/device_image.h"
#include "framework/prop_image.h"
#include "framework/spectrometer_image.h"

namespace {
constexpr size_t kPeerImagesMaxInput = 64 * 1024;
constexpr std::string_view kPeerImagesName = "peer_images";

uint32_t Apply(SDeviceImage& image, const SSerialBlock& block) {
  return image.Deserialize(block, nullptr);
}
template <class T>
uint32_t Apply(T& image, const SSerialBlock& block) {
  return image.Deserialize(block);
}

template <class T>
void ImageRoundTrip(const SSerialBlock& received) {
  T image;
  Apply(image, received);
  SSerialBlock whole(received.Id);
  image.Serialize(whole, false);

  T mirror;
  Apply(mirror, whole);
  SSerialBlock mirrored(received.Id);
  mirror.Serialize(mirrored, false);
  T second;
  Apply(second, mirrored);
  SSerialBlock secondMirrored(received.Id);
  second.Serialize(secondMirrored, false);
  FUZZ_CHECK(kPeerImagesName, secondMirrored.Bytes == mirrored.Bytes);

  Apply(image, received);
  SSerialBlock changes(received.Id);
  image.Serialize(changes, true);
  Apply(mirror, changes);
}

struct SImageEntry {
  const char* name;
  void (*run)(const SSerialBlock&);
};

constexpr SImageEntry kImages[] = {
    {"device", ImageRoundTrip<SDeviceImage>},
    {"property", ImageRoundTrip<SPropImage>},
    {"spectrometer", ImageRoundTrip<SSpecImage>},
    {"runner", ImageRoundTrip<SDemonImage>},
};
}  // namespace

int FuzzPeerImages(const uint8_t* data, size_t size) {
  if (size < 1 || size > kPeerImagesMaxInput) return 0;
  if (data[0] >= std::size(kImages)) return 0;
  const SSerialBlock block(0, std::string(FuzzText(data + 1, size - 1)));
  kImages[data[0]].run(block);
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("peer_images", FuzzPeerImages);
