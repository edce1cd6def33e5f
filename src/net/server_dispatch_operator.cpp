// The server's settings a client may change: the proof of the access password
// that makes a client count as the operator, its challenge and its ration.
#include "net/server.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/tcpip_serial_block.h"
#include "net/server_dispatch_internal.h"

using namespace server_dispatch_internal;

// Walks the items in order and ignores those with other ids. A proof takes two round trips: the
// challenge request is answered with a nonce, and the proof, which is checked against that nonce,
// comes in a later block. The state between the two is kept in the requester.
void SServer::EditServer(SDataBlock& block, SPeerThread* requester) {
  // The server has no settings a client may change; a client's user may
  // prove the access password, so that its connection counts as the
  // operator's. The client in this process is the operator already.
  const auto request = STCPIPSerialBlock::FromDataBlock(block);
  request->UnpackItems();
  if (requester == nullptr) return;
  for (const SSerialBlock& item : request->Items) {
    int32_t asked = 0;
    if (item.Id == kItemOperatorChallenge && item.GetInt(asked)) {
      if (asked != 0)
        SendProofChallenge(*requester);
      else
        LeaveOperator(*requester);
    } else if (item.Id == kItemOperatorProof) {
      CheckOperatorProof(*requester, item.Bytes);
    }
  }
}

// Sorts the stored text into empty, default, unreadable or usable. Only a usable hash leaves a key
// in proofKey_, and a challenge is sent only while that key is there. The parsing works on locals,
// so the lock covers just the exchange.
void SServer::SetOperatorPasswordHash(const std::string& stored, bool defaultPassword) {
  const std::string encoded = UnquotedPasswordHash(stored);
  // Any hash of the default password is no password of the lab's own.
  const bool isDefault = defaultPassword || HashesDefaultPassword(encoded);
  SPasswordHashSetting setting;
  std::vector<uint8_t> key;
  // An empty text is not unreadable: it means no password is set, and it is logged by neither
  // notice below.
  const bool unreadable =
      !isDefault && !encoded.empty() && !ReadPasswordHash(encoded, setting, &key);
  if (isDefault || unreadable) {
    WipeSecret(key.data(), key.size());
    key.clear();
  }
  bool tellDefault = false;
  bool tellUnreadable = false;
  {
    std::lock_guard lock(proofMutex_);
    // The old key is overwritten before the move below drops it. Setting and key change under one
    // lock, so a challenge cannot pair the setting of one hash with the key length of another.
    WipeSecret(proofKey_.data(), proofKey_.size());
    proofSetting_ = std::move(setting);
    proofKey_ = std::move(key);
    // Stays true for an unreadable hash, which lets SendProofChallenge tell it from a missing
    // password.
    proofHashGiven_ = !encoded.empty() && !isDefault;
    // Compared with the old flag before that is replaced: the same default hash set twice in a row
    // is logged once.
    tellDefault = isDefault && !proofHashDefault_;
    proofHashDefault_ = isDefault;
    tellUnreadable = unreadable && !proofHashUnreadable_;
    proofHashUnreadable_ = unreadable;
  }
  if (tellDefault)
    Printf(this, kServerDispatchSource, mlNotice,
           "The access password hash (AccessPasswordHash) is one of the default password: the lab "
           "has no password of its own, and no client counts as the operator over TCP until one "
           "is set.");
  if (tellUnreadable)
    Printf(this, kServerDispatchSource, mlNotice,
           "The access password hash (AccessPasswordHash) cannot be read as an encoded Argon2 "
           "hash ($argon2id$v=19$m=...,t=...,p=...$salt$hash): every client's password proof is "
           "refused until it is mended.");
}

// Takes proofMutex_ itself, so call it only where that lock is not held.
std::chrono::steady_clock::time_point SServer::ProofNow() const {
  std::lock_guard lock(proofMutex_);
  return proofClock_ ? proofClock_() : std::chrono::steady_clock::now();
}

// Reports what IsProven says now, so a caller that changes the standing must do so first.
void SServer::SendOperatorStanding(SPeerThread& requester) {
  auto reply = std::make_unique<STCPIPSerialBlock>(tcpInfoServer);
  reply->Items.push_back(IntItem(kItemOperatorStanding, requester.IsProven() ? 1 : 0));
  reply->PackItems();
  if (Built(this, tcpInfoServer, [&] { reply->BuildDataBlockFor(requester.Id()); }))
    SendReply(std::move(reply), smAll, nullptr);
}

// Leaves the standing as it is: a proven client whose new challenge is refused is still told 1.
void SServer::RefuseProof(SPeerThread& requester, const std::string& reason) {
  requester.Refused();
  Printf(this, kServerDispatchSource, mlNotice, "Password proof of client %s refused: %s.",
         ClientText(&requester).c_str(), reason.c_str());
  SendOperatorStanding(requester);
}

// The earlier challenge is dropped first, so that after each early return no old nonce can be
// answered.
void SServer::SendProofChallenge(SPeerThread& requester) {
  requester.ProofChallengeLive = false;
  std::string setting;
  std::size_t hashLength = 0;
  bool given = false;
  {
    std::lock_guard lock(proofMutex_);
    given = proofHashGiven_;
    if (!proofKey_.empty()) {
      setting = PasswordSettingText(proofSetting_);
      hashLength = proofKey_.size();
    }
  }
  // Nothing to guess: no try is counted.
  if (setting.empty())
    return RefuseProof(requester, given ? "the server has no readable password hash"
                                        : "the server has no access password of the lab's own; "
                                          "no client counts as the operator until one is set");
  const auto now = ProofNow();
  // The try is counted here, before the nonce is sent, so a client that never answers has used it
  // up all the same.
  if (const auto held = proofRation_.Try(requester.Address(), now); held.until > now) {
    const std::string whose = held.why == SProofRation::EWhy::kAddress
                                  ? "too many proofs from its address failed"
                                  : "too many proofs from all addresses were tried lately";
    // Rounded up, so that nobody is told to return too early: 2.1 s left reads as 3 s.
    return RefuseProof(
        requester,
        whose + "; it may try again in " +
            std::to_string(std::chrono::ceil<std::chrono::seconds>(held.until - now).count()) +
            " s");
  }
  if (!ProofNonce(requester.ProofChallenge))
    return RefuseProof(requester, "no challenge could be made");
  requester.ProofChallengeLive = true;
  auto reply = std::make_unique<STCPIPSerialBlock>(tcpInfoServer);
  // The nonce is raw bytes and may contain a zero, hence the explicit length.
  reply->Items.emplace_back(
      kItemOperatorChallenge,
      std::string(reinterpret_cast<const char*>(requester.ProofChallenge.data()),
                  requester.ProofChallenge.size()));
  reply->Items.emplace_back(kItemOperatorProof, setting);
  // Argon2's result depends on the length asked for, so the setting alone would not give the
  // client the same key.
  reply->Items.push_back(IntItem(kItemOperatorHashLength, static_cast<int32_t>(hashLength)));
  reply->PackItems();
  if (Built(this, tcpInfoServer, [&] { reply->BuildDataBlockFor(requester.Id()); }))
    SendReply(std::move(reply), smAll, nullptr);
}

// A failed proof also takes away a standing proved earlier on this connection.
void SServer::CheckOperatorProof(SPeerThread& requester, const std::string& answer) {
  // A nonce answers one proof: a proof seen once proves nothing again.
  const bool live = requester.ProofChallengeLive;
  requester.ProofChallengeLive = false;
  bool right = false;
  if (live) {
    std::lock_guard lock(proofMutex_);
    right =
        ProofMatches(proofKey_, requester.ProofChallenge.data(), requester.ProofChallenge.size(),
                     reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
  }
  WipeSecret(requester.ProofChallenge.data(), requester.ProofChallenge.size());
  // A try was counted with its challenge.
  if (!right) {
    // Without a live challenge no try has been counted yet, so it is charged here. Of two proofs
    // sent after one challenge, the first uses the challenge's try and the second is charged on
    // this line.
    if (!live) proofRation_.ChargeAddress(requester.Address(), ProofNow());
    requester.SetProven(false);
    return RefuseProof(requester, live ? "it does not match the server's password"
                                       : "no challenge of the server was waiting for it");
  }
  // Returns the try counted with the challenge, so that successful proofs do not use up the
  // ration.
  proofRation_.GiveBack(requester.Address(), ProofNow());
  requester.SetProven(true);
  Printf(this, kServerDispatchSource, mlNotice,
         "Client %s proved the access password: it counts as the operator.",
         ClientText(&requester).c_str());
  SendOperatorStanding(requester);
}

// Dropping the challenge as well means that a proof still on its way cannot restore the standing.
// A client that was not proven is answered too, but nothing is logged for it.
void SServer::LeaveOperator(SPeerThread& requester) {
  requester.ProofChallengeLive = false;
  if (requester.IsProven()) {
    requester.SetProven(false);
    Printf(this, kServerDispatchSource, mlNotice, "Client %s no longer counts as the operator.",
           ClientText(&requester).c_str());
  }
  SendOperatorStanding(requester);
}
