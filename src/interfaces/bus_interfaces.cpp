#include "interfaces/bus_interfaces.h"

#include <memory>

#include "framework/dummy_tb_interface.h"
#include "framework/interface_types.h"
#include "interfaces/acqiris.h"
#include "interfaces/chase_awg.h"
#include "interfaces/chase_da.h"
#include "interfaces/comm_interface.h"
#include "interfaces/em_visa.h"
#include "interfaces/ftd_tbi.h"
#include "interfaces/lpt_binary.h"
#include "interfaces/ni_daq.h"
#include "interfaces/ni_daqmx.h"
#include "interfaces/ni_visa.h"
#include "interfaces/tcpip_interface.h"

namespace {

template <typename Module>
std::unique_ptr<SInterface> New(SIniFileEx* /*ini*/) {
  return std::make_unique<Module>();
}

// A module that loads a library: the configuration may name its file.
template <typename Module>
std::unique_ptr<SInterface> NewBound(SIniFileEx* ini) {
  return std::make_unique<Module>(ini);
}

// One line per interface type, in the order the registry tries them.
// clang-format off
constexpr SInterfaceType kBusTypes[] = {
    {"DUMMYTB",   &New<SDummyTBInterface>},
    {"NIVISA",    &NewBound<SNIVISAInterface>},
    {"EMVISA",    &NewBound<SEMVisaInterface>},
    {"NIDAQ",     &NewBound<SNIDAQInterface>},
    {"NIDAQmx",   &NewBound<SNIDAQmxInterface>},
    {"ACQIRIS",   &NewBound<SAcqirisInterface>},
    {"CHASEAWG",  &NewBound<SChaseAWGInterface>},
    {"FTDTBI",    &NewBound<SFTD_TBInterface>},
    {"TCPIP",     &New<STCPIPInterface>},
    {"COMMON",    &New<SCommInterface>},
    {"CHASEDA",   &NewBound<SChaseDAInterface>},
    {"LPTBIN",    &NewBound<SLPTBinaryInterface>},
};
// clang-format on

}  // namespace

void InstallBusInterfaces() { InstallInterfaceTypes(kBusTypes); }
