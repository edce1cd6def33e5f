#pragma once
// The interface types the registry can create, in the order it tries them.
#include <functional>
#include <memory>
#include <span>
#include <string_view>

class SIniFileEx;
class SInterface;

// Makes a module; the configuration may name the module's library.
using SInterfaceCreator = std::function<std::unique_ptr<SInterface>(SIniFileEx* ini)>;

struct SInterfaceType {
  std::string_view Name;  // exact, case-sensitive
  std::unique_ptr<SInterface> (*Create)(SIniFileEx* ini);
};

// The installed list, or the framework's own (the simulated bus) before one is.
std::span<const SInterfaceType> InterfaceTypes();
// The bus interfaces live above the framework: their layer installs its list
// (which must outlive every registry) before a spectrometer creates modules.
void InstallInterfaceTypes(std::span<const SInterfaceType> types);
