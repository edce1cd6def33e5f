/*
 * Turns a password into a key with Argon2 and proves knowledge of that key by an HMAC-SHA256 over
 * a nonce, so that the password itself need not be sent. ReadPasswordHash splits an encoded hash
 * into its setting and hash bytes, and DerivePasswordKey repeats the derivation with that setting;
 * the right password gives the same bytes as the stored hash. ProofOf and ProofMatches then work
 * on such a key. Calls that need libsodium set up go through ProofSodiumReady first.
 */
#include "net/operator_proof.h"

#include <argon2.h>
#include <sodium.h>

#include <charconv>
#include <map>
#include <mutex>

namespace {

// sodium_init gives 1 when it was set up before, which is fine too. The static runs it once, even
// with several threads, and a failure is remembered as well.
bool ProofSodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The next "$"-separated field after at; at moves past it.
bool NextField(std::string_view text, std::size_t& at, std::string_view& field) {
  // The position rests on a '$' or at the end of the text: from 0, "$argon2id$v=19" gives
  // "argon2id" and moves to 9. A trailing '$' therefore leaves the position short of the end.
  if (at >= text.size() || text[at] != '$') return false;
  const std::size_t end = text.find('$', at + 1);
  field =
      text.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
  at = end == std::string_view::npos ? text.size() : end;
  return true;
}

// Accepts one spelling of each number: "t=3" is read, but "t=03", "t=+3", "t=3x" and a value
// beyond 32 bits are refused.
bool ReadNumber(std::string_view text, std::string_view key, uint32_t& value) {
  if (text.substr(0, key.size()) != key) return false;
  text.remove_prefix(key.size());
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// The bound is the unpadded Base64 length of the largest result: for 16 bytes (16 * 4 + 2) / 3 =
// 22 characters. Characters outside the alphabet, padding included, fail the decoding.
bool ReadBase64(std::string_view text, std::size_t most, std::vector<uint8_t>& out) {
  if (text.empty() || text.size() > (most * 4 + 2) / 3) return false;
  out.assign(most, 0);
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0)
    return false;
  out.resize(length);
  return true;
}

std::string Base64(const std::vector<uint8_t>& bytes) {
  std::string out(
      sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  // The encoded length counts a terminating zero, which must not stay in the string.
  out.resize(out.find('\0'));
  return out;
}

// The order follows the values of argon2_type (0, 1, 2), because DerivePasswordKey casts the index
// to it.
constexpr std::string_view kTypeNames[] = {"argon2d", "argon2i", "argon2id"};

// The README's password: whoever reads it knows it, so a hash of it is
// recognised by what it proves, never by its spelling.
constexpr std::string_view kDefaultPassword = "lanternquiet";

}  // namespace

// Without hash the text must end after the salt; with it, one hash field must follow and sets
// HashLength. The setting is written only on success, but *hash may already be changed when this
// returns false.
bool ReadPasswordHash(std::string_view encoded, SPasswordHashSetting& setting,
                      std::vector<uint8_t>* hash) {
  if (!ProofSodiumReady()) return false;
  SPasswordHashSetting read;
  std::size_t at = 0;
  std::string_view field;
  if (!NextField(encoded, at, field)) return false;
  read.Type = -1;
  for (int t = 0; t < 3; ++t)
    if (field == kTypeNames[t]) read.Type = t;
  if (read.Type < 0 || !NextField(encoded, at, field)) return false;
  if (field.substr(0, 2) == "v=") {
    if (!ReadNumber(field, "v=", read.Version) ||
        (read.Version != ARGON2_VERSION_10 && read.Version != ARGON2_VERSION_13))
      return false;
    if (!NextField(encoded, at, field)) return false;
  } else {
    read.Version = ARGON2_VERSION_10;
  }
  const std::size_t c1 = field.find(',');
  const std::size_t c2 = c1 == std::string_view::npos ? c1 : field.find(',', c1 + 1);
  if (c2 == std::string_view::npos || !ReadNumber(field.substr(0, c1), "m=", read.MemoryKiB) ||
      !ReadNumber(field.substr(c1 + 1, c2 - c1 - 1), "t=", read.Passes) ||
      !ReadNumber(field.substr(c2 + 1), "p=", read.Lanes))
    return false;
  // Bounds what a later derivation may cost. Argon2 needs at least 8 KiB for each lane, so 4 lanes
  // need 32; the lanes are bounded before they are multiplied.
  if (read.Passes < 1 || read.Passes > SPasswordHashSetting::kMostPasses || read.Lanes < 1 ||
      read.Lanes > SPasswordHashSetting::kMostLanes || read.MemoryKiB < 8 * read.Lanes ||
      read.MemoryKiB > SPasswordHashSetting::kMostMemoryKiB)
    return false;
  if (!NextField(encoded, at, field) ||
      !ReadBase64(field, SPasswordHashSetting::kMostSalt, read.Salt) ||
      read.Salt.size() < SPasswordHashSetting::kLeastSalt)
    return false;
  if (hash == nullptr) {
    if (at != encoded.size()) return false;
  } else {
    if (!NextField(encoded, at, field) || at != encoded.size() ||
        !ReadBase64(field, SPasswordHashSetting::kMostHash, *hash) ||
        hash->size() < SPasswordHashSetting::kLeastHash)
      return false;
    read.HashLength = hash->size();
  }
  setting = std::move(read);
  return true;
}

std::string PasswordSettingText(const SPasswordHashSetting& setting) {
  if (setting.Type < 0 || setting.Type > 2) return {};
  std::string text = "$" + std::string(kTypeNames[setting.Type]);
  if (setting.Version != ARGON2_VERSION_10) text += "$v=" + std::to_string(setting.Version);
  text += "$m=" + std::to_string(setting.MemoryKiB) + ",t=" + std::to_string(setting.Passes) +
          ",p=" + std::to_string(setting.Lanes) + "$" + Base64(setting.Salt);
  return text;
}

// A length or type out of range returns before key is touched; a failed derivation wipes and
// empties it. The remaining parameters are left for argon2_hash to check.
bool DerivePasswordKey(const SPasswordHashSetting& setting, std::string_view password,
                       std::vector<uint8_t>& key) {
  if (setting.HashLength < SPasswordHashSetting::kLeastHash ||
      setting.HashLength > SPasswordHashSetting::kMostHash || setting.Type < 0 || setting.Type > 2)
    return false;
  key.assign(setting.HashLength, 0);
  const int result =
      argon2_hash(setting.Passes, setting.MemoryKiB, setting.Lanes, password.data(),
                  password.size(), setting.Salt.data(), setting.Salt.size(), key.data(), key.size(),
                  nullptr, 0, static_cast<argon2_type>(setting.Type), setting.Version);
  if (result == ARGON2_OK) return true;
  WipeSecret(key.data(), key.size());
  key.clear();
  return false;
}

std::string PasswordHashText(const SPasswordHashSetting& setting,
                             const std::vector<uint8_t>& hash) {
  const std::string text = PasswordSettingText(setting);
  return text.empty() || hash.empty() ? std::string() : text + "$" + Base64(hash);
}

// Strips outer blanks, then one pair of equal quotes; blanks inside the quotes stay. The size test
// keeps a lone quote from counting as both ends.
std::string UnquotedPasswordHash(std::string_view stored) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = stored.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  stored = stored.substr(first, stored.find_last_not_of(kBlanks) - first + 1);
  if (stored.size() >= 2 && (stored.front() == '"' || stored.front() == '\'') &&
      stored.back() == stored.front())
    stored = stored.substr(1, stored.size() - 2);
  return std::string(stored);
}

// Remembers its answers because each derivation is slow by design. The lock isn't held while
// deriving, so two threads may work on the same text at once; both then store their result.
bool HashesDefaultPassword(const std::string& encoded) {
  static std::mutex mutex;  // guards known
  static std::map<std::string, bool> known;
  {
    std::lock_guard lock(mutex);
    if (const auto it = known.find(encoded); it != known.end()) return it->second;
  }
  SPasswordHashSetting setting;
  std::vector<uint8_t> stored, derived;
  const bool same = ReadPasswordHash(encoded, setting, &stored) &&
                    DerivePasswordKey(setting, kDefaultPassword, derived) &&
                    derived.size() == stored.size() &&
                    sodium_memcmp(derived.data(), stored.data(), stored.size()) == 0;
  WipeSecret(stored.data(), stored.size());
  WipeSecret(derived.data(), derived.size());
  std::lock_guard lock(mutex);
  // A lab sets one hash or a few; a settings file rewritten for years forgets.
  if (known.size() >= 16) known.clear();
  known[encoded] = same;
  return same;
}

// The proof is all zeros when libsodium can't start, which is why ProofMatches tests that first.
SProof ProofOf(const std::vector<uint8_t>& key, const uint8_t* nonce, std::size_t nonceBytes) {
  SProof proof{};
  if (!ProofSodiumReady()) return proof;
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, nonce, nonceBytes);
  crypto_auth_hmacsha256_final(&state, proof.data());
  WipeSecret(&state, sizeof state);
  return proof;
}

bool ProofMatches(const std::vector<uint8_t>& key, const uint8_t* nonce, std::size_t nonceBytes,
                  const uint8_t* answer, std::size_t answerBytes) {
  // HMAC takes an empty key too, and anyone could compute that proof, so it is refused. The length
  // is tested before kProofBytes of the answer are read.
  if (key.empty() || answerBytes != kProofBytes || !ProofSodiumReady()) return false;
  SProof expected = ProofOf(key, nonce, nonceBytes);
  const bool same = sodium_memcmp(expected.data(), answer, kProofBytes) == 0;
  WipeSecret(expected.data(), expected.size());
  return same;
}

bool ProofNonce(std::array<uint8_t, kProofNonceBytes>& nonce) {
  if (!ProofSodiumReady()) return false;
  randombytes_buf(nonce.data(), nonce.size());
  return true;
}

// Unlike a plain memset, sodium_memzero isn't optimised away when the data is not read again.
// Empty vectors may be passed, whose data pointer can be null.
void WipeSecret(void* data, std::size_t bytes) {
  if (data != nullptr && bytes > 0) sodium_memzero(data, bytes);
}
