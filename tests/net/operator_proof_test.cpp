// A client whose user knows the access password proves it to the server over
// TCP and counts as the operator from then on: the operator's bounds, not a
// peer's. A wrong, replayed or unasked proof proves nothing, and failures
// are rationed by address.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "core/axis.h"
#include "experiment/experiment.h"
#include "net/net_test_util.h"
#include "net/operator_proof.h"
#include "net/proof_ration.h"
#include "net/server.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// "lab secret" with a 24-byte salt, as the argon2 tool makes it from a
// base64 salt string (which the Argon2 library of the password window cannot
// take): printf %s 'lab secret' | argon2 Q3xYbW9ydmFza2xhYnNhbHQ= -id -t 2 -m 10 -e
constexpr const char* kLabHash =
    "$argon2id$v=19$m=1024,t=2,p=1$UTN4WWJXOXlkbUZ6YTJ4aFluTmhiSFE9$"
    "t46xoNEnliElBYeUtc+uiUXUdgoMJxJRTJFL2EBybQ4";
constexpr int32_t kProofLocalId = 77;

struct SChallenge {
  std::string nonce, setting;
  int32_t hashLength = 0;
};

class OperatorProofOverTcp : public ::testing::Test {
protected:
  void SetUp() override {
    root = fs::canonical(TestScratchDir());
    for (const char* d : {"dat", "work"}) fs::create_directories(root / d);
    server = std::make_unique<SServer>((root / "work").string(), kProofLocalId,
                                       std::make_unique<SManualTimer>());
    const std::string dat = (root / "dat").string();
    server->SetDirectories({dat, dat, dat, dat});
    server->SetAddress("127.0.0.1", 0);
    server->SetOperatorPasswordHash(kLabHash);
    server->SetEditRateForTest(1e12);
    server->Connect();
    ASSERT_TRUE(server->IsOnline());
  }

  std::unique_ptr<RawClient> Client() { return SubscribedClient(server->ListeningPort(), smLog); }

  // Asks for a challenge; none when the server refused one.
  static std::optional<SChallenge> Challenge(RawClient& c, std::string* refusal = nullptr) {
    EXPECT_TRUE(c.Write(BlockBytes(tcpEditServer, {IntItem(kItemOperatorChallenge, 1)})));
    bool refused = false;
    while (auto b = c.ReadBlock(20s)) {
      if (b->Code() == tcpLogMessage && refusal &&
          LogOf(b->payload).Text.find("Password proof of client ") == 0)
        *refusal = LogOf(b->payload).Text;
      if (refused && (!refusal || !refusal->empty())) return std::nullopt;
      if (b->Code() != tcpInfoServer) continue;
      const auto nonce = ItemOf(*b, kItemOperatorChallenge);
      // A refusal: its line may come on either side of the answer.
      if (!nonce) {
        refused = true;
        if (!refusal || !refusal->empty()) return std::nullopt;
        continue;
      }
      SChallenge challenge{nonce->Bytes, ItemOf(*b, kItemOperatorProof)->GetText(), 0};
      EXPECT_TRUE(ItemOf(*b, kItemOperatorHashLength)->GetInt(challenge.hashLength));
      return challenge;
    }
    if (!refused) ADD_FAILURE() << "no answer to the challenge request";
    return std::nullopt;
  }

  static std::string ProofFor(const SChallenge& challenge, const std::string& password) {
    SPasswordHashSetting setting;
    EXPECT_TRUE(ReadPasswordHash(challenge.setting, setting, nullptr)) << challenge.setting;
    setting.HashLength = static_cast<std::size_t>(challenge.hashLength);
    std::vector<uint8_t> key;
    EXPECT_TRUE(DerivePasswordKey(setting, password, key));
    const SProof proof = ProofOf(key, reinterpret_cast<const uint8_t*>(challenge.nonce.data()),
                                 challenge.nonce.size());
    return std::string(reinterpret_cast<const char*>(proof.data()), proof.size());
  }

  // Sends a proof; the standing the server answers (-1: none came), and in
  // told the log line about the proof, whichever comes first.
  static int32_t Answer(RawClient& c, const std::string& proof, std::string* told = nullptr) {
    EXPECT_TRUE(c.Write(BlockBytes(tcpEditServer, {SSerialBlock(kItemOperatorProof, proof)})));
    int32_t standing = -1;
    while (auto b = c.ReadBlock(20s)) {
      if (b->Code() == tcpLogMessage && told) {
        const std::string text = LogOf(b->payload).Text;
        if (text.find("Password proof of client ") == 0 ||
            text.find("proved the access password") != std::string::npos)
          *told = text;
      }
      int32_t v = -1;
      if (b->Code() == tcpInfoServer && ItemOf(*b, kItemOperatorStanding) &&
          ItemOf(*b, kItemOperatorStanding)->GetInt(v))
        standing = v;
      if (standing != -1 && (!told || !told->empty())) break;
    }
    return standing;
  }

  // Sends an edit of a sweep of points, then a chat; true when the sweep
  // holds them once the chat has come back.
  bool EditTakes(RawClient& c, int32_t points) {
    const std::string text = "after " + std::to_string(++chats);
    EXPECT_TRUE(c.Write(BytesOf(*SweepEdit(points))));
    EXPECT_TRUE(c.Write(BlockBytes(tcpChatMessage, {TextItem(0, "c"), TextItem(1, text)})));
    bool back = false;
    while (auto b = c.ReadBlock(60s))
      if ((back = b->Code() == tcpChatMessage && ItemOf(*b, 1)->GetText() == text)) break;
    EXPECT_TRUE(back);
    auto lock = server->Runner().LockExperiment();
    const SAxis* axis = server->Experiment().expAxes.GetAt(0);
    return axis != nullptr && axis->GetPointCount() == points;
  }

  fs::path root;
  std::unique_ptr<SServer> server;
  int chats = 0;
};

}  // namespace

TEST(OperatorProof, EncodedHashesAreReadWithinBounds) {
  struct Case {
    std::string encoded;
    bool read;
    std::size_t salt;
  };
  const std::vector<Case> cases = {
      {kLabHash, true, 24},
      // The default password's, made by the password window's library.
      {"$argon2id$v=19$m=65536,t=2,p=1$6qwpgXZtV7FMYo/fgtMLXw$"
       "3iay8ddPH865mFuPRwvkAOhZ/y8udMrw6sinT1RGKMw",
       true, 16},
      {"$argon2i$m=1024,t=2,p=1$UTN4WWJXOXlkbUZ6YTJ4aFluTmhiSFE9$"
       "t46xoNEnliElBYeUtc+uiUXUdgoMJxJRTJFL2EBybQ4",
       true, 24},
      {"", false, 0},
      {"$argon2x$v=19$m=1024,t=2,p=1$UTN4WWJXOXlkbUZ6YTJ4aFluTmhiSFE9$"
       "t46xoNEnliElBYeUtc+uiUXUdgoMJxJRTJFL2EBybQ4",
       false, 0},
      // More memory than a lab's setting takes: a peer cannot make the client spend it.
      {"$argon2id$v=19$m=4194304,t=2,p=1$UTN4WWJXOXlkbUZ6YTJ4aFluTmhiSFE9$"
       "t46xoNEnliElBYeUtc+uiUXUdgoMJxJRTJFL2EBybQ4",
       false, 0},
      {"$argon2id$v=19$m=1024,t=0,p=1$UTN4WWJXOXlkbUZ6YTJ4aFluTmhiSFE9$"
       "t46xoNEnliElBYeUtc+uiUXUdgoMJxJRTJFL2EBybQ4",
       false, 0},
      {"$argon2id$v=18$m=1024,t=2,p=1$UTN4WWJXOXlkbUZ6YTJ4aFluTmhiSFE9$"
       "t46xoNEnliElBYeUtc+uiUXUdgoMJxJRTJFL2EBybQ4",
       false, 0},
      {"$argon2id$v=19$m=1024,t=2$UTN4WWJXOXlkbUZ6YTJ4aFluTmhiSFE9$"
       "t46xoNEnliElBYeUtc+uiUXUdgoMJxJRTJFL2EBybQ4",
       false, 0},
      {"$argon2id$v=19$m=1024,t=2,p=1$U!N4$t46xoNEnliElBYeUtc+uiUXUdgoMJxJRTJFL2EBybQ4", false, 0},
      {"$argon2id$v=19$m=1024,t=2,p=1$UTN4WWJXOXlkbUZ6YTJ4aFluTmhiSFE9$t46x", false, 0},
      {"$argon2id$v=19$m=1024,t=2,p=1$UTN4WWJXOXlkbUZ6YTJ4aFluTmhiSFE9$"
       "t46xoNEnliElBYeUtc+uiUXUdgoMJxJRTJFL2EBybQ4$",
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    SPasswordHashSetting setting;
    std::vector<uint8_t> hash;
    ASSERT_EQ(ReadPasswordHash(c.encoded, setting, &hash), c.read);
    if (!c.read) continue;
    EXPECT_EQ(setting.Salt.size(), c.salt);
    EXPECT_EQ(hash.size(), 32u);
    // What a client is sent reads back as the same setting, without the hash.
    SPasswordHashSetting sent;
    ASSERT_TRUE(ReadPasswordHash(PasswordSettingText(setting), sent, nullptr));
    EXPECT_EQ(sent.Salt, setting.Salt);
    EXPECT_EQ(sent.MemoryKiB, setting.MemoryKiB);
    EXPECT_EQ(PasswordSettingText(sent) + "$", c.encoded.substr(0, c.encoded.rfind('$') + 1));
  }
  // The raw hash the client derives is the stored one.
  SPasswordHashSetting setting;
  std::vector<uint8_t> stored, derived;
  ASSERT_TRUE(ReadPasswordHash(kLabHash, setting, &stored));
  ASSERT_TRUE(DerivePasswordKey(setting, "lab secret", derived));
  EXPECT_EQ(derived, stored);
  ASSERT_TRUE(DerivePasswordKey(setting, "lab secreT", derived));
  EXPECT_NE(derived, stored);
}

TEST_F(OperatorProofOverTcp, AProvenClientHasTheOperatorsBoundsAndNothingElseProvesIt) {
  // A sweep beyond what a peer may make the axes hold.
  constexpr int32_t kPoints = 200000;
  {
    SExperiment probe;
    ASSERT_GT(probe.ValueBytesAfter(SweepEdit(kPoints).get()), SServer::kMaxClientValueBytes);
  }
  auto lab = Client();
  EXPECT_FALSE(EditTakes(*lab, kPoints));

  // The right password: the connection counts as the operator's.
  auto challenge = Challenge(*lab);
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->nonce.size(), kProofNonceBytes);
  // The setting, never the hash, travels.
  EXPECT_EQ(challenge->setting, "$argon2id$v=19$m=1024,t=2,p=1$UTN4WWJXOXlkbUZ6YTJ4aFluTmhiSFE9");
  const std::string proof = ProofFor(*challenge, "lab secret");
  std::string told;
  EXPECT_EQ(Answer(*lab, proof, &told), 1);
  EXPECT_NE(told.find("proved the access password: it counts as the operator."), std::string::npos)
      << told;
  EXPECT_TRUE(EditTakes(*lab, kPoints));
  // Given up (a lower level), it is a peer again.
  ASSERT_TRUE(lab->Write(BlockBytes(tcpEditServer, {IntItem(kItemOperatorChallenge, 0)})));
  EXPECT_FALSE(EditTakes(*lab, kPoints + 1));

  // A wrong password, a proof seen on another connection, a proof sent again
  // without a new challenge: none counts, and each is told why.
  auto other = Client();
  struct Attempt {
    const char* what;
    std::function<std::string()> proof;
    const char* reason;
  };
  const std::vector<Attempt> attempts = {
      {"wrong password", [&] { return ProofFor(*Challenge(*other), "lab secreT"); },
       "it does not match the server's password"},
      {"replayed on another connection",
       [&] {
         Challenge(*other);
         return proof;
       },
       "it does not match the server's password"},
      {"sent again unasked", [&] { return proof; }, "no challenge of the server was waiting"},
  };
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.what);
    std::string refusal;
    EXPECT_EQ(Answer(*other, a.proof(), &refusal), 0);
    EXPECT_NE(refusal.find("Password proof of client "), std::string::npos) << refusal;
    EXPECT_NE(refusal.find(a.reason), std::string::npos) << refusal;
    EXPECT_FALSE(EditTakes(*other, kPoints + 2));
  }
  // Three failures from one address: its next challenge waits, on any of its
  // connections, so the password cannot be guessed quickly.
  std::string refusal;
  EXPECT_FALSE(Challenge(*lab, &refusal));
  EXPECT_NE(refusal.find("too many proofs from its address failed; it may try again in"),
            std::string::npos)
      << refusal;
}

// Without a readable hash of the lab's own nobody proves anything, and the
// refusal says why; a server given none says so when it listens beyond
// this computer.
TEST_F(OperatorProofOverTcp, NoProofIsTakenWithoutAReadableHashOfTheLabsOwn) {
  const struct {
    const char* hash;
    const char* reason;
  } cases[] = {
      {"$argon2id$v=19$m=1024,t=2,p=1$damaged", "the server has no readable password hash"},
      {"",
       "the server has no access password of the lab's own; no client counts as the operator "
       "until one is set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash);
    server->SetOperatorPasswordHash(c.hash);
    auto lab = Client();
    std::string refusal;
    EXPECT_FALSE(Challenge(*lab, &refusal));
    EXPECT_NE(refusal.find(c.reason), std::string::npos) << refusal;
  }
  // None of these refusals was a try: the lab's password counts at once.
  server->SetOperatorPasswordHash(kLabHash);
  auto lab = Client();
  auto challenge = Challenge(*lab);
  ASSERT_TRUE(challenge);
  EXPECT_EQ(Answer(*lab, ProofFor(*challenge, "lab secret")), 1);
}

// Each setting of the hash the lab can write: the lines that say at start
// what it leaves (none for a hash that reads, quoted or not), and whether a
// client's user proves the lab's password with it.
TEST_F(OperatorProofOverTcp, EveryHashSettingIsReadOrSaidAtStart) {
  const std::string lab = kLabHash;
  const std::string lines[] = {
      "no access password of the lab's own is set (AccessPasswordHash): no operator can join",
      "is one of the default password: the lab has no password of its own",
      "(AccessPasswordHash) cannot be read as an encoded Argon2 hash",
      "(AccessPasswordHash) cannot be read: no operator can join from another PC until it is "
      "mended",
  };
  enum : unsigned { kNone = 1, kDefault = 2, kUnreadable = 4, kUnreadableBeyond = 8 };
  const struct {
    const char* name;
    std::string address, hash;
    unsigned said;  // which of the lines
    bool proves;
  } cases[] = {
      {"empty", "0.0.0.0", "", kNone, false},
      {"empty on loopback", "127.0.0.1", "", 0, false},
      {"the built-in default", "0.0.0.0",
       "$argon2id$v=19$m=65536,t=2,p=1$6qwpgXZtV7FMYo/fgtMLXw$"
       "3iay8ddPH865mFuPRwvkAOhZ/y8udMrw6sinT1RGKMw",
       kDefault | kNone, false},
      {"the lab's", "0.0.0.0", lab, 0, true},
      {"in double quotes", "0.0.0.0", "\"" + lab + "\"", 0, true},
      {"in single quotes with blanks", "0.0.0.0", "  '" + lab + "'\t", 0, true},
      {"one quote", "0.0.0.0", "\"" + lab, kUnreadable | kUnreadableBeyond, false},
      {"quotes that differ", "127.0.0.1", "\"" + lab + "'", kUnreadable, false},
      {"damaged", "0.0.0.0", "$argon2id$v=19$m=1024,t=2,p=1$damaged",
       kUnreadable | kUnreadableBeyond, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root / ("notice" + std::to_string(n++));
    fs::create_directories(dir);
    SServer notice(dir.string(), kProofLocalId, std::make_unique<SManualTimer>());
    notice.SetLogFile((dir / "server.log").string());
    notice.SetOperatorPasswordHash(c.hash);
    notice.SetListenAddress(c.address);
    notice.SetAddress("127.0.0.1", 0);
    notice.Connect();
    ASSERT_TRUE(notice.IsOnline());
    // A line after it, so that what came before is in the file once it is.
    SMailBox::Printf(&notice, "test", mlNotice, "on-line");
    std::string log;
    ASSERT_TRUE(WaitUntil([&] {
      notice.FlushRepeats();
      log = ReadFileBytes(dir / "server.log");
      return log.find("on-line") != std::string::npos;
    }));
    for (unsigned i = 0; i < std::size(lines); ++i)
      EXPECT_EQ(log.find(lines[i]) != std::string::npos, (c.said & (1u << i)) != 0)
          << lines[i] << "\n"
          << log;
    auto client = SubscribedClient(notice.ListeningPort(), smLog);
    std::string refusal;
    const auto challenge = Challenge(*client, &refusal);
    ASSERT_EQ(challenge.has_value(), c.proves) << refusal;
    if (challenge) EXPECT_EQ(Answer(*client, ProofFor(*challenge, "lab secret")), 1);
    if (c.said & kUnreadable)
      EXPECT_NE(refusal.find("the server has no readable password hash"), std::string::npos)
          << refusal;
  }
}

namespace {

// A hash of password made as the docs tell a lab to: a fresh salt of 16
// bytes, the argon2 tool's memory and passes.
std::string FreshHashOf(const std::string& password) {
  SPasswordHashSetting setting;
  setting.MemoryKiB = 4096;
  setting.Passes = 3;
  setting.Lanes = 1;
  setting.HashLength = 32;
  std::array<uint8_t, kProofNonceBytes> random{};
  EXPECT_TRUE(ProofNonce(random));
  setting.Salt.assign(random.begin(), random.begin() + 16);
  std::vector<uint8_t> key;
  EXPECT_TRUE(DerivePasswordKey(setting, password, key));
  return PasswordHashText(setting, key);
}

}  // namespace

TEST(OperatorProof, AnyHashOfTheDefaultPasswordIsKnownForOne) {
  const struct {
    std::string hash;
    bool isDefault;
  } cases[] = {
      {FreshHashOf("lanternquiet"), true},
      {FreshHashOf("lanternquiet"), true},
      // The built-in one, made by the password window's library.
      {"$argon2id$v=19$m=65536,t=2,p=1$6qwpgXZtV7FMYo/fgtMLXw$"
       "3iay8ddPH865mFuPRwvkAOhZ/y8udMrw6sinT1RGKMw",
       true},
      {FreshHashOf("lanternquieT"), false},
      {FreshHashOf("lanternquiet "), false},
      {kLabHash, false},
      {"", false},
      {"$argon2id$v=19$m=1024,t=2,p=1$damaged", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash);
    EXPECT_EQ(HashesDefaultPassword(c.hash), c.isDefault);
    // Asked again, the same answer (kept, not derived again).
    EXPECT_EQ(HashesDefaultPassword(c.hash), c.isDefault);
  }
}

// A settings file whose hash is one of the README's password with a salt of
// its own: no peer proves anything with that password over TCP, not even
// unasked, and the log says at start that the lab has no password of its own.
TEST_F(OperatorProofOverTcp, AFreshlySaltedHashOfTheDefaultPasswordCountsForNothing) {
  server->SetLogFile((root / "server.log").string());
  const std::string hash = FreshHashOf("lanternquiet");
  server->SetOperatorPasswordHash(hash);
  auto peer = Client();
  std::string refusal;
  EXPECT_FALSE(Challenge(*peer, &refusal));
  EXPECT_NE(refusal.find("the server has no access password of the lab's own"), std::string::npos)
      << refusal;
  // A proof made from the hash's own setting, sent unasked, proves nothing.
  SPasswordHashSetting setting;
  std::vector<uint8_t> key;
  ASSERT_TRUE(ReadPasswordHash(hash, setting, &key));
  const std::array<uint8_t, kProofNonceBytes> nonce{};
  const SProof proof = ProofOf(key, nonce.data(), nonce.size());
  EXPECT_EQ(Answer(*peer, std::string(reinterpret_cast<const char*>(proof.data()), proof.size())),
            0);
  EXPECT_FALSE(EditTakes(*peer, 200000));
  SMailBox::Printf(server.get(), "test", mlNotice, "on-line");
  std::string log;
  ASSERT_TRUE(WaitUntil([&] {
    server->FlushRepeats();
    log = ReadFileBytes(root / "server.log");
    return log.find("on-line") != std::string::npos;
  }));
  EXPECT_NE(log.find("is one of the default password: the lab has no password of its own"),
            std::string::npos)
      << log;
  // The lab's own password counts again once it is set.
  server->SetOperatorPasswordHash(kLabHash);
  auto lab = Client();
  auto challenge = Challenge(*lab);
  ASSERT_TRUE(challenge);
  EXPECT_EQ(Answer(*lab, ProofFor(*challenge, "lab secret")), 1);
}

// 300 wrong proofs from 100 addresses: only the shared budget of them is
// checked, and the lab's operator, at another address or at one of theirs
// after three wrong tries of its own, is let try within a few minutes, even
// while the attack goes on.
TEST(ProofRation, TriesAreBoundedAcrossAddressesAndOthersHoldNoAddressLong) {
  using Clock = SProofRation::Clock;
  for (const bool attackGoesOn : {false, true}) {
    SCOPED_TRACE(attackGoesOn ? "the attack goes on" : "the attack stopped");
    SProofRation ration;
    Clock::time_point now = Clock::now();
    std::size_t checked = 0;
    const auto attack = [&] {
      for (int round = 0; round < 3; ++round)
        for (int a = 0; a < 100; ++a)
          if (ration.Try("10.0.0." + std::to_string(a), now).until == now) ++checked;
    };
    attack();
    EXPECT_LE(checked, static_cast<std::size_t>(SProofRation::kAllBurst));
    // The lab's operator at an address of its own, and one that mistyped
    // three times at an address of the attack's.
    for (int i = 0; i < 3; ++i) ration.Try("10.0.0.200", now);
    for (const std::string lab : {"10.0.0.100", "10.0.0.200"}) {
      SCOPED_TRACE(lab);
      const auto first = now;
      int asked = 0;
      while (true) {
        const auto answer = ration.Try(lab, now);
        if (answer.until == now) break;
        ASSERT_LE(answer.until - first, SProofRation::kMostHeldByOthers + std::chrono::seconds(11));
        ASSERT_LT(++asked, 1000);
        // The operator tries again when told, a second early now and then.
        now = answer.until - (asked % 2 ? std::chrono::seconds(1) : std::chrono::seconds(0));
        if (attackGoesOn) attack();
      }
      EXPECT_LE(now - first, SProofRation::kMostHeldByOthers + std::chrono::seconds(11));
    }
  }
  // A right proof gives its try back: an operator who logs in again and
  // again is never held.
  SProofRation ration;
  const Clock::time_point now = Clock::now();
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(ration.Try("10.0.0.1", now).until, now) << i;
    ration.GiveBack("10.0.0.1", now);
  }
}

// Bursts of 100 addresses x 3 wrong proofs, minutes apart: an address the
// shared budget held in one burst carries nothing into the next, so each
// burst gets at most the budget at once; the lab's operator, asking again
// when told, still gets in within the longest hold.
TEST(ProofRation, EveryBurstFindsOnlyTheSharedBudget) {
  using Clock = SProofRation::Clock;
  SProofRation ration;
  Clock::time_point now = Clock::now();
  for (const int minutesAfter : {0, 2, 3, 6, 11}) {
    SCOPED_TRACE(minutesAfter);
    now += std::chrono::minutes(minutesAfter);
    std::size_t checked = 0;
    for (int round = 0; round < 3; ++round)
      for (int a = 0; a < 100; ++a)
        if (ration.Try("10.0.0." + std::to_string(a), now).until == now) ++checked;
    EXPECT_LE(checked, static_cast<std::size_t>(SProofRation::kAllBurst));
    // A burst a second later still finds no budget beyond the refill.
    now += std::chrono::seconds(1);
    std::size_t again = 0;
    for (int a = 0; a < 100; ++a)
      if (ration.Try("10.0.0." + std::to_string(a), now).until == now) ++again;
    EXPECT_LE(again, 1u);
  }
  const auto first = now;
  for (int asked = 0;; ++asked) {
    const auto answer = ration.Try("10.0.0.200", now);
    if (answer.until == now) break;
    ASSERT_LT(asked, 1000);
    now = answer.until;
  }
  EXPECT_LE(now - first, SProofRation::kMostHeldByOthers);
}

// Over TCP, with the server's clock for proofs driven: three bursts of 300
// wrong proofs from 100 addresses, minutes apart, each checked no more than
// the shared budget allows at once; then the lab's right one within the wait
// it is told.
TEST_F(OperatorProofOverTcp, TheLabsRightProofCountsSoonAfterWrongOnesFromManyAddresses) {
  std::mutex clockMutex;
  auto now = std::chrono::steady_clock::now();
  server->SetProofClockForTest([&] {
    std::lock_guard lock(clockMutex);
    return now;
  });
  for (const int minutesAfter : {0, 2, 7}) {
    SCOPED_TRACE(minutesAfter);
    {
      std::lock_guard lock(clockMutex);
      now += std::chrono::minutes(minutesAfter);
    }
    int checked = 0;
    for (uint32_t a = 0; a < 100; ++a) {
      RawClient peer(server->ListeningPort(), 0, 0x7F000A00 + a);
      ASSERT_TRUE(peer.Write(BlockBytes(tcpPeerThreadConfig, {IntItem(0, smLog)})));
      for (int i = 0; i < 3; ++i)
        if (auto challenge = Challenge(peer)) {
          ++checked;
          EXPECT_EQ(Answer(peer, ProofFor(*challenge, "lab secreT")), 0);
        }
    }
    EXPECT_LE(checked, static_cast<int>(SProofRation::kAllBurst));
  }
  // The lab asks every 3 s (the refusals' lines may be held back by the log
  // allowance the strangers spent).
  auto lab = Client();
  const auto first = now;
  std::optional<SChallenge> challenge;
  for (int asked = 0; !(challenge = Challenge(*lab)) && asked < 200; ++asked) {
    std::lock_guard lock(clockMutex);
    now += std::chrono::seconds(3);
  }
  ASSERT_TRUE(challenge);
  EXPECT_LE(now - first, SProofRation::kMostHeldByOthers);
  EXPECT_EQ(Answer(*lab, ProofFor(*challenge, "lab secret")), 1);
}

// The longest transient the lab's digitizers take: four channels of
// 1,000,000 samples, loaded from the server's folder by a client on another
// PC whose user proved the password, echoed to it whole; a peer's load of
// it is refused.
TEST_F(OperatorProofOverTcp, AProvenClientLoadsAFourChannelTransientOfAMillionSamples) {
  std::string file = ExperimentFileWith("transient = T,1000000,1,a,b,c,d", "sweep0 = X,1,1,tau");
  const std::string acquisition = "b = ;a;Im@Digitizer\n";
  ASSERT_NE(file.find(acquisition), std::string::npos);
  file.insert(file.find(acquisition) + acquisition.size(),
              "c = ;a;Re@Digitizer\nd = ;a;Im@Digitizer\n");
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"signal a, b", "signal a, b, c, d"},
        {"detect 'a', 'b'", "detect 'a', 'b', 'c', 'd'"}}) {
    ASSERT_NE(file.find(from), std::string::npos) << from;
    file.replace(file.find(from), from.size(), to);
  }
  WriteFileBytes(root / "dat" / "four.exp", file);
  const Bytes load = BlockBytes(tcpLoadTPLEXPfile, {IntItem(0, 3), TextItem(1, "four.exp")});
  auto lab = SubscribedClient(server->ListeningPort(), -1);
  ASSERT_TRUE(lab->Write(load));
  std::string refusal;
  while (auto b = lab->ReadBlockOf(tcpLogMessage, 30s))
    if ((refusal = LogOf(b->payload).Text).find("four.exp' refused") != std::string::npos) break;
  EXPECT_NE(refusal.find("'s load may bring (2048 KB)."), std::string::npos) << refusal;

  auto challenge = Challenge(*lab);
  ASSERT_TRUE(challenge);
  ASSERT_EQ(Answer(*lab, ProofFor(*challenge, "lab secret")), 1);
  ASSERT_TRUE(lab->Write(load));
  const auto echo = lab->ReadBlockOf(tcpInfoTPLEXPfile, 300s);
  ASSERT_TRUE(echo);
  SExperiment mirror;
  SSerialBlock payload;
  payload.Bytes = echo->payload;
  mirror.Deserialize(payload);
  const SAxis* transient = mirror.expAxes.GetAxis(kAxisT, false);
  ASSERT_NE(transient, nullptr);
  EXPECT_EQ(transient->GetPointCount(), 1000000);
  auto lock = server->Runner().LockExperiment();
  const uint64_t bytes = server->Experiment().ValueBytesAfter(nullptr);
  EXPECT_GT(bytes, uint64_t{32} << 20);
  EXPECT_LE(bytes, server->EchoValueBound());
  std::vector<SDataHeader> headers;
  EXPECT_NO_THROW(server->Experiment().expAxes.BuildDataHeaders(headers, false));
  EXPECT_EQ(headers.size(), 4u);
}
