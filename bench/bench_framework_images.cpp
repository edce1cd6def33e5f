// Serialising the spectrometer image: a whole image of 46 devices with 30
// properties each (goal: under 2 ms), and reading it into an empty image.
#include "framework/spectrometer_image.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

constexpr int kDevices = 46;
constexpr int kProps = 30;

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
    SSpecImage client;
    benchmark::DoNotOptimize(client.Deserialize(block));
  }
}
BENCHMARK(BM_SpecImageDeserializeWhole)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
