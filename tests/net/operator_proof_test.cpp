// A client whose user knows the access password proves it to the server over
// TCP and counts as the operator from then on: the operator's bounds, not a
// peer's. A wrong, replayed or unasked proof proves nothing, and failures
// are rationed by address.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/axis.h"
#include "experiment/experiment.h"
#include "net/net_test_util.h"
#include "net/operator_proof.h"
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

// Without a readable hash nobody proves anything; the program's own server
// always has one (the settings' or the default's).
TEST_F(OperatorProofOverTcp, NoProofIsTakenWithoutAReadableHash) {
  server->SetOperatorPasswordHash("$argon2id$v=19$m=1024,t=2,p=1$damaged");
  auto lab = Client();
  std::string refusal;
  EXPECT_FALSE(Challenge(*lab, &refusal));
  EXPECT_NE(refusal.find("the server has no readable password hash"), std::string::npos) << refusal;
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
