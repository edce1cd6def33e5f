#include "runner/device_factory.h"

#include <array>

#include "drivers/field/wfld_controller.h"
#include "drivers/pulse/chase_awg_douts.h"
#include "drivers/pulse/lpt_device.h"
#include "drivers/pulse/pci_dio96.h"
#include "drivers/pulse/pulse_blaster.h"
#include "drivers/pulse/tektronix_dg20xx.h"
#include "drivers/sources/chase_awg_sine.h"
#include "drivers/sources/chase_da_sine.h"
#include "drivers/sources/easy_gpib.h"
#include "drivers/sources/fluke60xx_rf.h"
#include "drivers/sources/hp8662a.h"
#include "drivers/sources/hp87xx.h"
#include "drivers/sources/scpi_generators.h"
#include "framework/dummy_device.h"

namespace {

template <class T>
std::unique_ptr<SDevice> Make(std::string_view section, SIniFileEx* ini,
                              SDeviceInterface* registry) {
  return std::make_unique<T>(section, ini, registry);
}

// clang-format off
constexpr std::array kFactory = {
    SDeviceType{"DUMMY",        &Make<SDummyDevice>},
    SDeviceType{"DG535",        nullptr},
    SDeviceType{"WFLD",         &Make<SWFldController>},
    SDeviceType{"ER032M",       nullptr},
    SDeviceType{"ER023M",       nullptr},
    SDeviceType{"PCIDIO96",     &Make<SPCI_DIO96>},
    SDeviceType{"PTSxxx",       nullptr},
    SDeviceType{"PTSmx",        nullptr},
    SDeviceType{"PTS160USB",    nullptr},
    SDeviceType{"NI60xx",       nullptr},
    SDeviceType{"LW420",        nullptr},
    SDeviceType{"RS690",        nullptr},
    SDeviceType{"PBLASTER",     &Make<SPulseBlaster>},
    SDeviceType{"PBLASTER04",   &Make<SPulseBlaster04>},
    SDeviceType{"PBLASTERFREQ", &Make<SPulseBlasterFrequency>},
    SDeviceType{"DP2xx",        nullptr},
    SDeviceType{"DP3xx",        nullptr},
    SDeviceType{"AP2xx",        nullptr},
    SDeviceType{"RSSMR",        &Make<SRS_SMR>},
    SDeviceType{"RSSMX",        &Make<SRS_SMX>},
    SDeviceType{"RSSMT",        &Make<SRS_SMT>},
    SDeviceType{"ESG4420",      &Make<SESGxx>},
    SDeviceType{"CHAWGDOUTS",   &Make<SChaseAWGDOUTS>},
    SDeviceType{"CHAWGAWG",     &Make<SChaseAWGAWG>},
    SDeviceType{"TEKDG20xx",    &Make<STektronixDG20xx>},
    SDeviceType{"EASYGPIB",     &Make<SEasyGPIB>},
    SDeviceType{"OxfordIPS",    nullptr},
    SDeviceType{"CRYOSMSxxx",   nullptr},
    SDeviceType{"ADF41xx",      nullptr},
    SDeviceType{"SR830",        nullptr},
    SDeviceType{"LPT",          &Make<SLPTdevice>},
    SDeviceType{"FRAFLD",       nullptr},
    SDeviceType{"HP86xx",       &Make<SHP86xx>},
    SDeviceType{"TDS520A",      nullptr},
    SDeviceType{"CHAWGDA",      &Make<SChaseAWGDA>},
    SDeviceType{"HERLEYXS73xx", nullptr},
    SDeviceType{"NIDAQmxDev",   nullptr},
    SDeviceType{"NIDAQmxFLD",   nullptr},
    SDeviceType{"PTSGPIB",      nullptr},
    SDeviceType{"HP87xxEx",     &Make<SHP87xxEx>},
    SDeviceType{"LECROY94xx",   nullptr},
    SDeviceType{"SIGNREC4161",  nullptr},
    SDeviceType{"TCPDEV",       nullptr},
    SDeviceType{"DENVRSC",      nullptr},
    SDeviceType{"WAVEMASTERIP", nullptr},
    SDeviceType{"FLUKERF60xx",  &Make<SFluke60xxRF>},
};

constexpr std::array<std::string_view, 46> kUserList = {
    "DUMMY",
    "ADF41xx",
    "AP2xx",
    "CHAWGAWG",
    "CHAWGDA",
    "CHAWGDOUTS",
    "CRYOSMSxxx",
    "DG535",
    "DP2xx",
    "DP3xx",
    "DENVRSC",
    "EASYGPIB",
    "ESG4420",
    "ER023M",
    "ER032M",
    "FLUKERF60xx",
    "FRAFLD",
    "HERLEYXS73xx",
    "HP86xx",
    "HP87xxEx",
    "LECROY94xx",
    "LW420",
    "LPT",
    "NI60xx",
    "NIDAQmxDev",
    "NIDAQmxFLD",
    "OxfordIPS",
    "PCIDIO96",
    "PTS160USB",
    "PTSGPIB",
    "PTSxxx",
    "PTSmx",
    "PBLASTER",
    "PBLASTER04",
    "PBLASTERFREQ",
    "RS690",
    "RSSMR",
    "RSSMT",
    "RSSMX",
    "SR830",
    "SIGNREC4161",
    "TCPDEV",
    "TDS520A",
    "TEKDG20xx",
    "WAVEMASTERIP",
    "WFLD",
};
// clang-format on

}  // namespace

std::span<const SDeviceType> DeviceFactoryTable() { return kFactory; }

std::span<const std::string_view> DeviceTypeList() { return kUserList; }

SDeviceCreator FindDeviceCreator(std::string_view keyword) {
  for (const SDeviceType& type : kFactory)
    if (type.Keyword == keyword) return type.Create;
  return nullptr;
}
