/*
 * Holds the list of interface types: the built-in table until another list is installed, then that
 * one. Only its address and count are kept, never a copy.
 */
#include "framework/interface_types.h"

#include <atomic>

#include "framework/dummy_tb_interface.h"

namespace {

template <typename Module>
std::unique_ptr<SInterface> New(SIniFileEx* /*ini*/) {
  return std::make_unique<Module>();
}

// One line per interface type.
constexpr SInterfaceType kTypes[] = {
    {"DUMMYTB", &New<SDummyTBInterface>},
};

}  // namespace

namespace {
// Written once at start-up, read by every registry afterwards.
std::atomic<const SInterfaceType*> installedTypes{nullptr};
std::atomic<std::size_t> installedCount{0};
}  // namespace

std::span<const SInterfaceType> InterfaceTypes() {
  const SInterfaceType* types = installedTypes.load(std::memory_order_acquire);
  if (!types) return kTypes;
  return {types, installedCount.load(std::memory_order_relaxed)};
}

void InstallInterfaceTypes(std::span<const SInterfaceType> types) {
  // The count goes in before the pointer is released, so a reader whose acquire load sees the
  // pointer sees its count too.
  installedCount.store(types.size(), std::memory_order_relaxed);
  installedTypes.store(types.data(), std::memory_order_release);
}
