// Serialising the spectrometer image: a whole image of 46 devices with 30
// properties each (goal: under 2 ms), and reading it into an empty image.
#include "framework/spectrometer_image.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "in_turns.h"

namespace {

// Both sides of the comparison are sized by these two constants, 46 * 30 = 1380 properties in all,
// so changing either one resizes the spectrometer image and the hand records together.
constexpr int kDevices = 46;
constexpr int kProps = 30;

// HandImage fills its records with the same texts, ranges and values as this constructor. A change
// to one has to be made in the other, or the two sides no longer carry the same fields.
class BenchDevice : public SDeviceImage {
public:
  explicit BenchDevice(int n) {
    SetName("Device" + std::to_string(n));
    SetDescription("Benchmark device");
    InterfaceModules() = {"DUMMYTB"};
    Outputs().emplace_back("Out", 16);
    SConfigKey& key = ConfigKeys().emplace_back();
    key.Name = "Interface";
    key.Value = "DUMMYTB";
    for (int p = 0; p < kProps; ++p) {
      auto prop = NewPropImage();
      prop->SetGroupAndName("General", "Property" + std::to_string(p));
      prop->SetUnit("Hz");
      prop->SetIndex(p);
      prop->SetAccess(SPropImage::kAccessRead | SPropImage::kAccessWrite);
      // Every fifth property is a two-item list and the others are numeric ranges: p = 0, 5, 10,
      // 15, 20 and 25 give 6 lists and 24 ranges per device, so both kinds of property are
      // measured.
      if (p % 5 == 0) {
        prop->AddListItem("Off");
        prop->AddListItem("On");
      } else {
        prop->SetRange(0.0, 1e9, true);
        prop->SetIncrements(1e3, 1.0, 0);
      }
      prop->SetValue(p % 5 == 0 ? 1.0 : 1e6 * p);
      Properties().push_back(std::move(prop));
    }
    SetState(kStateIdle);
  }
};

class BenchSpec : public SSpecImage {
public:
  BenchSpec() = default;
  // Construction leaves the image without these devices; each benchmark calls this once, before
  // its timed loop, so building the devices is not measured.
  void Fill() {
    SetConfigTitle("Benchmark");
    for (int d = 0; d < kDevices; ++d) AppendDevice(std::make_unique<BenchDevice>(d));
  }
};

void BM_SpecImageSerializeWhole(benchmark::State& state) {
  BenchSpec image;
  image.Fill();
  SSerialBlock block(0);
  for (auto _ : state) {
    image.Serialize(block, false);
    benchmark::DoNotOptimize(block.Bytes.data());
  }
  // The size is read once after the loop and multiplied by the iteration count, so the reported
  // rate relies on each pass leaving a block of the same size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(block.Bytes.size()));
}
BENCHMARK(BM_SpecImageSerializeWhole)->Unit(benchmark::kMicrosecond);

void BM_SpecImageDeserializeWhole(benchmark::State& state) {
  BenchSpec image;
  image.Fill();
  SSerialBlock block(0);
  image.Serialize(block, false);
  for (auto _ : state) {
    // A new image for each pass keeps the target empty every time; its construction and
    // destruction are therefore part of the measured time.
    SSpecImage client;
    benchmark::DoNotOptimize(client.Deserialize(block));
  }
}
BENCHMARK(BM_SpecImageDeserializeWhole)->Unit(benchmark::kMicrosecond);

// The same fields by hand: every device's and property's texts and numbers
// as tagged records (tag, length, bytes) appended to one string, and read
// back into plain structs; the least a serialiser of this image does.
struct HandProperty {
  std::string group, name, unit;
  std::vector<std::string> list;
  double min = 0, max = 0, step = 0, fine = 0, value = 0;
  int32_t index = 0, access = 0;
};
struct HandDevice {
  std::string name, description, interface, output, keyName, keyValue;
  std::vector<HandProperty> properties;
};

// Built in plain structs once, outside the timing. The p % 5 rule has to match BenchDevice, since
// it decides which properties write list items.
std::vector<HandDevice> HandImage() {
  std::vector<HandDevice> devices(kDevices);
  for (int d = 0; d < kDevices; ++d) {
    HandDevice& dev = devices[d];
    dev.name = "Device" + std::to_string(d);
    dev.description = "Benchmark device";
    dev.interface = dev.keyValue = "DUMMYTB";
    dev.output = "Out";
    dev.keyName = "Interface";
    for (int p = 0; p < kProps; ++p) {
      HandProperty& prop = dev.properties.emplace_back();
      prop.group = "General";
      prop.name = "Property" + std::to_string(p);
      prop.unit = "Hz";
      prop.index = p;
      prop.access = 3;
      if (p % 5 == 0)
        prop.list = {"Off", "On"};
      else {
        prop.max = 1e9;
        prop.step = 1e3;
        prop.fine = 1;
      }
      prop.value = p % 5 == 0 ? 1.0 : 1e6 * p;
    }
  }
  return devices;
}

// The length counts the text's bytes without a terminator, so "Hz" takes 4 + 4 + 2 = 10 bytes. Tag
// and length are copied in the machine's own byte order, which suits a reader in the same process.
void PutText(std::string& out, int32_t tag, const std::string& text) {
  const auto length = static_cast<int32_t>(text.size());
  out.append(reinterpret_cast<const char*>(&tag), 4);
  out.append(reinterpret_cast<const char*>(&length), 4);
  out += text;
}
// Each number takes 16 bytes. The int32_t fields index and access come through here as doubles,
// which hold every int32_t exactly, so the reader's cast back loses nothing.
void PutNumber(std::string& out, int32_t tag, double value) {
  const int32_t length = 8;
  out.append(reinterpret_cast<const char*>(&tag), 4);
  out.append(reinterpret_cast<const char*>(&length), 4);
  out.append(reinterpret_cast<const char*>(&value), 8);
}

// Nesting is carried by order alone: tag 1 starts a device and tag 10 starts a property, and the
// fields that follow belong to the latest one. Those two must stay first in their groups.
void HandSerialize(const std::vector<HandDevice>& devices, std::string& out) {
  out.clear();
  for (const HandDevice& d : devices) {
    PutText(out, 1, d.name);
    PutText(out, 2, d.description);
    PutText(out, 3, d.interface);
    PutText(out, 4, d.output);
    PutText(out, 5, d.keyName);
    PutText(out, 6, d.keyValue);
    for (const HandProperty& p : d.properties) {
      PutText(out, 10, p.group);
      PutText(out, 11, p.name);
      PutText(out, 12, p.unit);
      PutNumber(out, 13, p.index);
      PutNumber(out, 14, p.access);
      // One record per item, all with the same tag; a range property has an empty list and writes
      // none.
      for (const auto& item : p.list) PutText(out, 15, item);
      PutNumber(out, 16, p.min);
      PutNumber(out, 17, p.max);
      PutNumber(out, 18, p.step);
      PutNumber(out, 19, p.fine);
      PutNumber(out, 20, p.value);
    }
  }
}

void HandDeserialize(const std::string& in, std::vector<HandDevice>& devices) {
  devices.clear();
  HandProperty* prop = nullptr;
  // Adding to the offset, rather than taking 8 from the size, keeps the unsigned arithmetic from
  // wrapping when fewer than 8 bytes are there.
  for (std::size_t at = 0; at + 8 <= in.size();) {
    int32_t tag, length;
    std::memcpy(&tag, in.data() + at, 4);
    std::memcpy(&length, in.data() + at + 4, 4);
    at += 8;
    // The sign is checked before the cast, as a negative length would become a huge size. A record
    // cut short ends the reading, and the devices read so far stay in the vector.
    if (length < 0 || at + static_cast<std::size_t>(length) > in.size()) return;
    const std::string_view bytes(in.data() + at, static_cast<std::size_t>(length));
    at += static_cast<std::size_t>(length);
    double number = 0;
    // Texts of 8 bytes, such as "Device10", pass this test too; the number is then meaningless,
    // but the cases for text tags do not use it.
    if (length == 8) std::memcpy(&number, bytes.data(), 8);
    if (tag == 1) devices.emplace_back();
    // Input that does not begin with a device record ends here, before back() is called on an
    // empty vector.
    if (devices.empty()) return;
    HandDevice& d = devices.back();
    // Growing the vector may move its properties, so the pointer is taken anew from each
    // emplace_back and serves only until the next one.
    if (tag == 10) prop = &d.properties.emplace_back();
    switch (tag) {
      case 1: d.name = bytes; break;
      case 2: d.description = bytes; break;
      case 3: d.interface = bytes; break;
      case 4: d.output = bytes; break;
      case 5: d.keyName = bytes; break;
      case 6: d.keyValue = bytes; break;
      case 10: prop->group = bytes; break;
      case 11: prop->name = bytes; break;
      case 12: prop->unit = bytes; break;
      case 13: prop->index = static_cast<int32_t>(number); break;
      case 14: prop->access = static_cast<int32_t>(number); break;
      case 15: prop->list.emplace_back(bytes); break;
      case 16: prop->min = number; break;
      case 17: prop->max = number; break;
      case 18: prop->step = number; break;
      case 19: prop->fine = number; break;
      case 20: prop->value = number; break;
      // An unknown tag is passed over, since the offset has already moved beyond its bytes.
      default: break;
    }
  }
}

// Serialising and reading the whole image beside the hand records, in turns.
void BM_SpecImageBesideHandRecords(benchmark::State& state) {
  BenchSpec image;
  image.Fill();
  SSerialBlock block(0);
  const auto hand = HandImage();
  // These buffers live outside the turns, so later passes can reuse their storage, though the
  // strings and property lists inside each device are built again.
  std::string handBytes;
  std::vector<HandDevice> handBack;
  InTurns(
      state, 4,
      [&] {
        image.Serialize(block, false);
        SSpecImage client;
        benchmark::DoNotOptimize(client.Deserialize(block));
      },
      [&] {
        HandSerialize(hand, handBytes);
        HandDeserialize(handBytes, handBack);
        benchmark::DoNotOptimize(handBack.data());
      });
  // The two formats differ in size, so both byte counts are reported to let the times be read
  // against the amount of data written.
  state.counters["bytes"] = static_cast<double>(block.Bytes.size());
  state.counters["ref_bytes"] = static_cast<double>(handBytes.size());
}
BENCHMARK(BM_SpecImageBesideHandRecords)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
