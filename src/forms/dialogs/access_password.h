#pragma once
// The access password of the advanced and expert levels. The settings keep
// only a salted hash of it (an encoded Argon2id string); the level it grants
// guards this user interface only, the server protects itself.
#include <string>
#include <string_view>

// Whether entered is the password whose hash is stored. An empty stored hash
// stands for the default password, so installs that never set one keep
// working; a damaged hash accepts nothing.
bool CheckAccessPassword(const std::string& storedHash, std::string_view entered);

// The encoded salted hash of password, for the settings. Throws SError when
// the hash cannot be made (out of memory).
std::string HashAccessPassword(std::string_view password);
