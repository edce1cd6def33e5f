/*
 * Hashes and checks passwords with libsodium, which both functions first initialise through one
 * shared helper. When that fails, checking refuses the password while hashing throws.
 */
#include "forms/dialogs/access_password.h"

#include <sodium.h>

#include "core/error.h"
#include "forms/program_options.h"

namespace {

bool SodiumReady() {
  // The static runs sodium_init once; it returns 1 when already initialised, which also counts as
  // ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

bool CheckAccessPassword(const std::string& storedHash, std::string_view entered) {
  if (!SodiumReady()) return false;
  const std::string hash = EffectiveAccessPasswordHash(storedHash);
  // The verifier reads a zero-terminated string of at most this length.
  if (hash.size() >= crypto_pwhash_STRBYTES) return false;
  return crypto_pwhash_str_verify(hash.c_str(), entered.data(), entered.size()) == 0;
}

std::string HashAccessPassword(std::string_view password) {
  if (!SodiumReady()) throw SError("The password hash is not available.");
  char out[crypto_pwhash_STRBYTES];
  // A fresh random salt makes each call's result differ.
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw SError("The password hash could not be made.");
  return out;
}
