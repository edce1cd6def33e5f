// The program's application object takes the number locale from the
// environment (Qt does so when it is created); what goes to instruments must
// keep its '.' all the same.
#include <QApplication>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/units.h"
#include "drivers/sources/easy_gpib.h"

namespace {

TEST(ProgramLocale, CommandsKeepTheirPointUnderTheApplicationsLocale) {
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int argc = 1;
  char name[] = "morvask4epr";
  char* argv[] = {name, nullptr};
  {
    QApplication app(argc, argv);
    char probe[16];
    std::snprintf(probe, sizeof probe, "%g", 12.5);
    const bool comma = std::string(probe) == "12,5";
    if (comma) {
      EXPECT_EQ(SEasyGPIB::FormatValue(SEasyGPIB::CheckWriteFormat("VOLT %f", false), 12.5),
                "VOLT 12.500000");
      EXPECT_DOUBLE_EQ(SEasyGPIB::ScanReply(SEasyGPIB::CheckReadFormat("%lf"), "12.5"), 12.5);
      EXPECT_EQ("PHAS " + FormatGeneral(12.5), "PHAS 12.5");
    }
    std::setlocale(LC_ALL, "C");
    unsetenv("LC_ALL");
    if (!comma) GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
  }
}

}  // namespace
