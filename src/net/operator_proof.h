#pragma once
// The proof that a client's user knows the access password, without the
// password or its hash on the wire: the server sends a fresh nonce and the
// parameters and salt of its stored Argon2 hash; the client derives the raw
// hash of the typed password with them and answers HMAC-SHA256(raw hash,
// nonce), which the server compares with its own in constant time. A nonce
// answers one proof only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Items of the proof: tcpEditServer from the client, tcpInfoServer back to it.
enum : int32_t {
  // Client: 1 asks for a challenge, 0 gives the operator's standing up.
  // Server: the nonce (kProofNonceBytes).
  kItemOperatorChallenge = 64,
  // Client: the proof (kProofBytes). Server: the hash's setting (text).
  kItemOperatorProof = 65,
  // Server: the raw hash's length in bytes.
  kItemOperatorHashLength = 66,
  // Server: 1 the connection counts as the operator's now, 0 it does not.
  kItemOperatorStanding = 67,
};

constexpr std::size_t kProofNonceBytes = 32;
constexpr std::size_t kProofBytes = 32;
using SProof = std::array<uint8_t, kProofBytes>;

// An encoded Argon2 hash ("$argon2id$v=19$m=65536,t=2,p=1$salt$hash") read
// into its parts. Bounded so that a setting a peer sends cannot make the
// client spend more than a strong setting of a lab would.
struct SPasswordHashSetting {
  static constexpr uint32_t kMostMemoryKiB = 1u << 20;  // 1 GiB
  static constexpr uint32_t kMostPasses = 64;
  static constexpr uint32_t kMostLanes = 64;
  static constexpr std::size_t kLeastSalt = 8;
  static constexpr std::size_t kMostSalt = 64;
  static constexpr std::size_t kLeastHash = 16;
  static constexpr std::size_t kMostHash = 64;

  int Type = 2;  // 0 argon2d, 1 argon2i, 2 argon2id (libargon2's numbering)
  uint32_t Version = 0x13;
  uint32_t MemoryKiB = 0;
  uint32_t Passes = 0;
  uint32_t Lanes = 0;
  std::vector<uint8_t> Salt;
  std::size_t HashLength = 0;
};

// Reads an encoded hash, with its hash part (into hash) or, when hash is
// null, without one ("...$salt"). False for anything else, out of bounds
// included; never throws.
bool ReadPasswordHash(std::string_view encoded, SPasswordHashSetting& setting,
                      std::vector<uint8_t>* hash);
// The hash as a settings file holds it, blanks around it and one pair of
// matching quotes (" or ') taken off: an encoded hash holds neither, and a
// lab that quotes it (as a shell asks for the $ in it) means the same hash.
std::string UnquotedPasswordHash(std::string_view stored);
// The setting as sent to a client: the encoded form without the hash.
std::string PasswordSettingText(const SPasswordHashSetting& setting);
// The raw hash of password under setting; false when it cannot be made.
bool DerivePasswordKey(const SPasswordHashSetting& setting, std::string_view password,
                       std::vector<uint8_t>& key);
// HMAC-SHA256 of the nonce under the raw hash.
SProof ProofOf(const std::vector<uint8_t>& key, const uint8_t* nonce, std::size_t nonceBytes);
// Whether answer is the proof of nonce under key, compared in constant time.
bool ProofMatches(const std::vector<uint8_t>& key, const uint8_t* nonce, std::size_t nonceBytes,
                  const uint8_t* answer, std::size_t answerBytes);
// The encoded form of a setting and its raw hash, as ReadPasswordHash reads it.
std::string PasswordHashText(const SPasswordHashSetting& setting, const std::vector<uint8_t>& hash);
// Whether encoded is a hash of the documented default password, whatever its
// salt and setting: such a hash is no password of the lab's own. One
// derivation a hash for the process's life (the answer is kept).
bool HashesDefaultPassword(const std::string& encoded);
// A fresh random nonce; false when none can be made.
bool ProofNonce(std::array<uint8_t, kProofNonceBytes>& nonce);
// Overwrites a secret so that the optimiser keeps the write.
void WipeSecret(void* data, std::size_t bytes);
