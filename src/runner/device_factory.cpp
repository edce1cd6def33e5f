#include "runner/device_factory.h"

#include <array>

#include "drivers/field/cryo_sms.h"
#include "drivers/field/daqmx_field.h"
#include "drivers/field/denver_rapid_scan.h"
#include "drivers/field/er032m.h"
#include "drivers/field/fra_fld.h"
#include "drivers/field/oxford_ips.h"
#include "drivers/field/wfld_controller.h"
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
    SDeviceType{"ER032M",       &Make<SER032M>},
    SDeviceType{"ER023M",       nullptr},
    SDeviceType{"PCIDIO96",     nullptr},
    SDeviceType{"PTSxxx",       nullptr},
    SDeviceType{"PTSmx",        nullptr},
    SDeviceType{"PTS160USB",    nullptr},
    SDeviceType{"NI60xx",       nullptr},
    SDeviceType{"LW420",        nullptr},
    SDeviceType{"RS690",        nullptr},
    SDeviceType{"PBLASTER",     nullptr},
    SDeviceType{"PBLASTER04",   nullptr},
    SDeviceType{"PBLASTERFREQ", nullptr},
    SDeviceType{"DP2xx",        nullptr},
    SDeviceType{"DP3xx",        nullptr},
    SDeviceType{"AP2xx",        nullptr},
    SDeviceType{"RSSMR",        nullptr},
    SDeviceType{"RSSMX",        nullptr},
    SDeviceType{"RSSMT",        nullptr},
    SDeviceType{"ESG4420",      nullptr},
    SDeviceType{"CHAWGDOUTS",   nullptr},
    SDeviceType{"CHAWGAWG",     nullptr},
    SDeviceType{"TEKDG20xx",    nullptr},
    SDeviceType{"EASYGPIB",     nullptr},
    SDeviceType{"OxfordIPS",    &Make<SOxfordIPS>},
    SDeviceType{"CRYOSMSxxx",   &Make<SCryoSMSxxx>},
    SDeviceType{"ADF41xx",      nullptr},
    SDeviceType{"SR830",        nullptr},
    SDeviceType{"LPT",          nullptr},
    SDeviceType{"FRAFLD",       &Make<SFraFLD>},
    SDeviceType{"HP86xx",       nullptr},
    SDeviceType{"TDS520A",      nullptr},
    SDeviceType{"CHAWGDA",      nullptr},
    SDeviceType{"HERLEYXS73xx", nullptr},
    SDeviceType{"NIDAQmxDev",   nullptr},
    SDeviceType{"NIDAQmxFLD",   &Make<SDAQmxFieldController>},
    SDeviceType{"PTSGPIB",      nullptr},
    SDeviceType{"HP87xxEx",     nullptr},
    SDeviceType{"LECROY94xx",   nullptr},
    SDeviceType{"SIGNREC4161",  nullptr},
    SDeviceType{"TCPDEV",       nullptr},
    SDeviceType{"DENVRSC",      &Make<SDenverRapidScan>},
    SDeviceType{"WAVEMASTERIP", nullptr},
    SDeviceType{"FLUKERF60xx",  nullptr},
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
