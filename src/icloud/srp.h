// SRP-6a over OpenSSL, with the hash, the group and whether the user name goes
// into x as parameters: the identity service's mode (SHA-256, 2048-bit group,
// no user name in x) and the RFC 5054 test mode (SHA-1, 1024-bit group, user
// name in x) run through the same code.
//
// Byte strings are std::string. "bytes(v)" below means the minimal big-endian
// form of v, "PAD(v)" the form left-padded with zeros to the length of N.
#pragma once

#include <string>
#include <string_view>

struct srp_group {
  std::string n_hex;  // the safe prime N, hexadecimal
  unsigned g;
};

// The groups of RFC 5054 Appendix A.
const srp_group& srp_group_1024();
const srp_group& srp_group_2048();

enum class srp_hash { sha1, sha256 };

struct srp_params {
  const srp_group* group;
  srp_hash hash;
  // x = H(salt ‖ H(I ‖ ":" ‖ P)) when true; H(salt ‖ H(":" ‖ P)) when false.
  bool username_in_x;
};

// The identity service's mode.
srp_params icloud_srp_params();

// Everything of the exchange that can be checked against published values.
// All numbers are minimal big-endian bytes.
struct srp_numbers {
  std::string k;  // H(bytes(N) ‖ PAD(g))
  std::string x;
  std::string v;  // g^x mod N
  std::string A;  // g^a mod N
  std::string u;  // H(PAD(A) ‖ PAD(B))
  std::string S;  // (B − k·v)^(a + u·x) mod N
  std::string K;  // H(bytes(S))
  // H((H(bytes(N)) XOR H(PAD(g))) ‖ H(I) ‖ salt ‖ bytes(A) ‖ bytes(B) ‖ K);
  // g is padded here, as the identity service expects.
  std::string M1;
  std::string M2;  // H(bytes(A) ‖ M1 ‖ K)
};

// The client's side of one exchange, given the secret a. Raises a failure for a
// server value that would make the proof meaningless (B ≡ 0 mod N, u = 0).
srp_numbers srp_client_numbers(const srp_params& p, std::string_view I, std::string_view P,
                               std::string_view salt, std::string_view a, std::string_view B);

// The server's public value k·v + g^b mod N, for tests of the exchange.
std::string srp_server_public(const srp_params& p, std::string_view v, std::string_view b);

// A fresh random secret a (32 bytes) whose A = g^a mod N has the full length of
// N: how the service hashes a shorter A is not known, so such an A is avoided.
std::string srp_new_secret(const srp_params& p);

// The minimal big-endian bytes of g^a mod N.
std::string srp_public(const srp_params& p, std::string_view a);

// Length of N in bytes.
size_t srp_length(const srp_params& p);

// The SRP password from the account password: SHA-256 of its UTF-8 bytes, as
// lowercase hex text for "s2k_fo", then PBKDF2-HMAC-SHA256 with the raw salt
// and the iteration count, 32 bytes. Raises a failure for another protocol.
std::string srp_password(std::string_view password, std::string_view protocol,
                         std::string_view salt, int iterations);
