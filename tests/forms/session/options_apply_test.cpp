// The session's apply step: each row of the settings file that names a place
// in the server's runner reaches the runner there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <type_traits>
#include <variant>

#include "forms/program_options.h"
#include "forms/session/client_session.h"
#include "forms/session/test_program_options.h"
#include "net/server.h"
#include "runner/demon.h"
#include "test_support.h"

namespace {

SOptionField RunnerPlace(const SOptionRow& row, SRunnerOptions& runner,
                         SDataServerSettings& server) {
  return row.served ? SettingField(*row.served, runner) : row.runner(runner, server);
}

// Each value away from its default and from the other rows', and one the
// runner takes; a row the apply step leaves out, or puts in another's
// place, shows below.
TEST(OptionsApply, EveryRunnerRowReachesTheServersRunner) {
  const std::filesystem::path dir = TestScratchDir();
  auto options = TestProgramOptions(dir, "apply", kRoleNoNetwork, 0, 1);
  int rows = 0;
  for (const SOptionRow& row : ProgramOptionRows()) {
    if (!row.served && !row.runner) continue;
    ++rows;
    std::visit(
        [&](auto* value) {
          using T = std::remove_pointer_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string>) {
            *value += std::to_string(rows);
          } else if constexpr (std::is_same_v<T, bool>) {
            *value = !*value;
          } else if (row.served && row.served->minimum < row.served->maximum) {
            const double next = row.served->minimum + 1;
            *value = static_cast<T>(*value == next ? next + 1 : next);
          } else {
            *value = static_cast<T>(*value + rows);
          }
        },
        row.Field(*options));
  }
  SClientSession session(*options, (dir / "apply.ini").string());
  session.ApplyOptions();
  ASSERT_NE(session.LocalServer(), nullptr);
  SDemon& runner = session.LocalServer()->Runner();
  SRunnerOptions held = runner.GetOptions();
  SDataServerSettings server = runner.GetDataServerSettings();
  for (const SOptionRow& row : ProgramOptionRows()) {
    if (!row.served && !row.runner) continue;
    std::visit(
        [&](auto* value) {
          using T = std::remove_pointer_t<decltype(value)>;
          EXPECT_EQ(*std::get<T*>(RunnerPlace(row, held, server)), *value)
              << row.section << "/" << row.key;
        },
        row.Field(*options));
  }
  // The served settings, the runner's folders and flags, the data server.
  EXPECT_EQ(rows, static_cast<int>(RunnerSettingRows().size()) + 5 + 5);
  session.Close();
}

}  // namespace
