#include "net/log_allowance.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

// A client's burst, then its rate; all clients together their own bound; the
// lines left out are told with the next line written.
TEST(LogAllowance, BoundsEachClientAndAllTogether) {
  SLogAllowance a;
  const auto t0 = SLogAllowance::Clock::now() + 1s;
  const auto admitted = [&](int32_t client, int lines, SLogAllowance::Clock::time_point at) {
    int n = 0;
    uint64_t left = 0;
    for (int i = 0; i < lines; ++i) n += a.Admit(client, at, left) ? 1 : 0;
    return n;
  };
  EXPECT_EQ(admitted(1, 1000, t0), static_cast<int>(SLogAllowance::kClientBurst));
  uint64_t left = 0;
  ASSERT_TRUE(a.Admit(1, t0 + 1s, left));
  EXPECT_EQ(left, 1000 - static_cast<uint64_t>(SLogAllowance::kClientBurst));
  EXPECT_EQ(admitted(1, 100, t0 + 1s), static_cast<int>(SLogAllowance::kClientPerSecond) - 1);
  // Other clients: each its burst until all of them have used theirs.
  int others = 0;
  for (int32_t c = 2; c < 20; ++c) others += admitted(c, 1000, t0 + 1s);
  const double all = SLogAllowance::kAllBurst + SLogAllowance::kAllPerSecond * 1;
  EXPECT_LE(others + SLogAllowance::kClientBurst + SLogAllowance::kClientPerSecond, all + 1);
  EXPECT_GE(others + SLogAllowance::kClientBurst + SLogAllowance::kClientPerSecond, all - 1);
  // A client that goes leaves its count of lines left out.
  EXPECT_GT(a.Forget(3), 0u);
  EXPECT_EQ(a.Forget(3), 0u);
}

// Keyed by address, entries are never forgotten one by one: those with a
// full allowance and nothing to tell are pruned, while an address whose
// lines were left out keeps its count through any number of others.
TEST(LogAllowance, AddressesWithNothingToTellArePrunedAndCountsKept) {
  SAddressLogAllowance a;
  const auto t0 = SAddressLogAllowance::Clock::now() + 1s;
  uint64_t left = 0;
  for (int i = 0; i < 1000; ++i) a.Admit("10.0.0.1", t0, left);
  // Thousands of addresses later, each with one line (the all-clients
  // allowance refills in the meantime).
  for (int i = 0; i < 5000; ++i)
    a.Admit("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256),
            t0 + std::chrono::seconds(1 + i), left);
  EXPECT_LE(a.Keys(), SAddressLogAllowance::kKeysKept + 1);
  ASSERT_TRUE(a.Admit("10.0.0.1", t0 + 6000s, left));
  EXPECT_EQ(left, 1000 - static_cast<uint64_t>(SAddressLogAllowance::kClientBurst));
}

// The lines left out of thousands of addresses are told in one line an
// interval: how many, from how many addresses, and the address of most.
TEST(LogAllowance, LinesLeftOutOfManyAddressesAreToldTogether) {
  SLeftOutSummary summary;
  SLeftOutSummary::SSummary s;
  const auto t0 = SLeftOutSummary::Clock::now();
  EXPECT_FALSE(summary.Take(t0, s));  // nothing to tell
  summary.Add("10.0.0.1", 3);
  ASSERT_TRUE(summary.Take(t0, s));
  EXPECT_EQ(s.Lines, 3u);
  EXPECT_EQ(s.Addresses, 1u);
  EXPECT_EQ(s.Most, "10.0.0.1");
  constexpr int kAddresses = 5000;
  for (int a = 0; a < kAddresses; ++a)
    summary.Add("10.1." + std::to_string(a / 256) + "." + std::to_string(a % 256), a == 7 ? 50 : 2);
  summary.Add("10.1.0.7", 1);
  // Within the interval nothing more is told; then all of it at once.
  EXPECT_FALSE(summary.Take(t0 + SLeftOutSummary::kInterval - 1s, s));
  ASSERT_TRUE(summary.Take(t0 + SLeftOutSummary::kInterval, s));
  EXPECT_EQ(s.Lines, 2u * (kAddresses - 1) + 51u);
  EXPECT_GE(s.Addresses, static_cast<std::size_t>(kAddresses));
  EXPECT_EQ(s.Most, "10.1.0.7");
  EXPECT_EQ(s.MostLines, 51u);
  EXPECT_FALSE(summary.Take(t0 + 3 * SLeftOutSummary::kInterval, s));
}

// Allowances that share the bound of all (the lines of clients' requests
// and of connections): clients of new ids and addresses, as peers that
// reconnect make them, write no more than the one bound together.
TEST(LogAllowance, AllowancesSharingTheBoundOfAllStayWithinIt) {
  SAllLines all;
  SLogAllowance clients(&all);
  SAddressLogAllowance addresses(&all);
  const auto t0 = SLogAllowance::Clock::now() + 1s;
  int admitted = 0;
  uint64_t left = 0;
  for (int32_t c = 1; c <= 50; ++c)
    for (int i = 0; i < 20; ++i) {
      admitted += clients.Admit(c, t0, left) ? 1 : 0;
      admitted += addresses.Admit("10.0.0." + std::to_string(c % 6), t0, left) ? 1 : 0;
    }
  EXPECT_EQ(admitted, static_cast<int>(SAllLines::kAllBurst));
}

// The addresses of refusals left out are named once a minute at most, the
// fewest refused first (a lab's machine refused twice beside strangers
// refused a hundred times each), the first kNamed of them; the rest counted.
TEST(LogAllowance, RefusedAddressesAreNamedOnceAMinuteTheFewestFirst) {
  SRefusedAddresses refused;
  const auto t0 = SRefusedAddresses::Clock::now();
  std::string line;
  EXPECT_FALSE(refused.Take(t0, line));
  for (int i = 0; i < 40; ++i)
    for (int k = 0; k < 100; ++k) refused.Add("127.0.2." + std::to_string(i));
  refused.Add("10.0.0.7");
  refused.Add("10.0.0.7");
  ASSERT_TRUE(refused.Take(t0, line));
  EXPECT_EQ(
      line.find("4002 refusals left out of the log since the last such line, of '10.0.0.7' (2), "
                "'127.0.2."),
      0u)
      << line;
  EXPECT_NE(line.find(" and 9 more addresses."), std::string::npos) << line;
  refused.Add("10.0.0.8");
  EXPECT_FALSE(refused.Take(t0 + std::chrono::seconds(59), line));
  ASSERT_TRUE(refused.Take(t0 + SRefusedAddresses::kInterval, line));
  EXPECT_NE(line.find("'10.0.0.8' (1)."), std::string::npos) << line;
}
