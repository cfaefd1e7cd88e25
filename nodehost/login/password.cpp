#include "nodehost/login/password.h"

#include <sodium.h>

#include <cstring>
#include <string>

static_assert(sizeof(UserRecord::password_hash) >= crypto_pwhash_STRBYTES,
              "an Argon2id hash string must fit the user record");

namespace {

constexpr char kArgon2idPrefix[] = "$argon2id$";

// A hash of 32 random bytes nobody kept, made with the same cost as real
// hashes, so that verifying against it takes as long as a real check.
constexpr char kDummyHash[] =
    "$argon2id$v=19$m=65536,t=2,p=1$Okd+VgbX7H9x+n6uFkRXDA$+GkR8gDJFQGLyKzBoQFAC+4gkclJbhjYJxChQSprn04";
static_assert(sizeof kDummyHash <= crypto_pwhash_STRBYTES);

bool sodium_ready() {
  static const bool ready = ::sodium_init() >= 0;
  return ready;
}

// The stored hash as a C string, even if the record's field holds no NUL.
void stored_hash(const UserRecord& user, char (&out)[crypto_pwhash_STRBYTES]) {
  std::memcpy(out, user.password_hash, sizeof out);
  out[sizeof out - 1] = '\0';
}

bool is_argon2id(const char* hash) { return std::strncmp(hash, kArgon2idPrefix, sizeof kArgon2idPrefix - 1) == 0; }

// An empty view may carry no pointer at all; libsodium wants one.
const char* bytes_of(std::string_view text) { return text.data() != nullptr ? text.data() : ""; }

bool make_hash(char (&out)[crypto_pwhash_STRBYTES], std::string_view password) {
  return ::crypto_pwhash_str_alg(out, bytes_of(password), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                 crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) == 0;
}

// The fixed hash, or, should this libsodium hash at another cost, one made
// once at that cost. Made before anything depends on the user, so every
// first check pays for it alike.
const char* dummy_hash() {
  static const std::string hash = [] {
    if (::crypto_pwhash_str_needs_rehash(kDummyHash, crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                         crypto_pwhash_MEMLIMIT_INTERACTIVE) == 0) {
      return std::string(kDummyHash);
    }
    unsigned char random[32];
    ::randombytes_buf(random, sizeof random);
    char fresh[crypto_pwhash_STRBYTES];
    const bool made = make_hash(fresh, std::string_view(reinterpret_cast<const char*>(random), sizeof random));
    ::sodium_memzero(random, sizeof random);
    return std::string(made ? fresh : kDummyHash);
  }();
  return hash.c_str();
}

bool verify(const char* hash, std::string_view password) {
  return ::crypto_pwhash_str_verify(hash, bytes_of(password), password.size()) == 0;
}

}  // namespace

bool set_password(UserRecord& user, std::string_view password) {
  if (password.empty() || !sodium_ready()) return false;
  char hash[crypto_pwhash_STRBYTES];
  if (!make_hash(hash, password)) return false;
  std::memset(user.password_hash, 0, sizeof user.password_hash);
  std::memcpy(user.password_hash, hash, std::strlen(hash));
  return true;
}

bool has_password(const UserRecord& user) {
  char hash[crypto_pwhash_STRBYTES];
  stored_hash(user, hash);
  return is_argon2id(hash);
}

bool check_password(const UserRecord* user, std::string_view password) {
  if (!sodium_ready()) return false;
  const char* dummy = dummy_hash();
  char hash[crypto_pwhash_STRBYTES] = {};
  if (user != nullptr) stored_hash(*user, hash);
  const bool real = user != nullptr && is_argon2id(hash);
  const bool match = verify(real ? hash : dummy, password);
  return real && match;
}

void wipe_secret(std::string& secret) {
  secret.resize(secret.capacity());
  ::sodium_memzero(secret.data(), secret.size());
  secret.clear();
}
