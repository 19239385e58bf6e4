/*
 * Does the SRP arithmetic for the password sign-in on OpenSSL big numbers. A secret from
 * srp_new_secret gives the public value to send; once the server has answered, srp_password
 * stretches the password and srp_client_numbers turns it, with the same secret, into the session
 * key and both proofs. Numbers travel as big-endian byte strings, either minimal or padded to the
 * modulus length, and each hash depends on which form it gets. No state is kept between calls, so
 * the caller must hold on to the secret. Failures are thrown, never returned.
 */
#include "icloud/srp.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "failure.h"
#include "text.h"

namespace {

// Wipes the number before freeing it, since these hold the secret exponent and values derived from
// the password.
struct bn_free {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct ctx_free {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using bn = std::unique_ptr<BIGNUM, bn_free>;
using bn_ctx = std::unique_ptr<BN_CTX, ctx_free>;

[[noreturn]] void crypto_failure() {
  throw failure("Interner Fehler in der Kryptografie");
}

bn new_bn() {
  bn b(BN_new());
  if (!b) crypto_failure();
  return b;
}

// Leading zero bytes vanish in the number, and empty input becomes zero. Code that must keep them
// has to hash the original bytes instead.
bn from_bytes(std::string_view bytes) {
  bn b(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<int>(bytes.size()), nullptr));
  if (!b) crypto_failure();
  return b;
}

// BN_hex2bn allocates the number because raw starts null; the returned bn then owns it.
bn from_hex(const std::string& hex) {
  BIGNUM* raw = nullptr;
  if (!BN_hex2bn(&raw, hex.c_str())) crypto_failure();
  return bn(raw);
}

// Has no leading zero bytes: 255 gives one byte, 256 gives two, and zero gives an empty string.
std::string minimal(const BIGNUM* v) {
  std::string out(static_cast<size_t>(BN_num_bytes(v)), '\0');
  BN_bn2bin(v, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// Fills with zero bytes on the left. A value wider than length throws rather than being cut.
std::string padded(const BIGNUM* v, size_t length) {
  std::string out(length, '\0');
  if (BN_bn2binpad(v, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(length)) < 0)
    crypto_failure();
  return out;
}

const EVP_MD* digest(srp_hash h) {
  return h == srp_hash::sha1 ? EVP_sha1() : EVP_sha256();
}

// Hashes the parts as one run of bytes, with no separators or lengths between them, so their order
// and exact widths decide the result.
std::string hash(srp_hash h, std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || !EVP_DigestInit_ex(ctx.get(), digest(h), nullptr)) crypto_failure();
  for (auto part : parts)
    if (!EVP_DigestUpdate(ctx.get(), part.data(), part.size())) crypto_failure();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_DigestFinal_ex(ctx.get(), out, &n)) crypto_failure();
  return std::string(reinterpret_cast<char*>(out), n);
}

struct group_values {
  bn N;
  bn g;
  size_t length;
};

// length is the modulus size in bytes, 256 for the 2048-bit group, and sets the width for padding.
group_values values_of(const srp_params& p) {
  group_values gv{from_hex(p.group->n_hex), new_bn(), 0};
  if (!BN_set_word(gv.g.get(), p.group->g)) crypto_failure();
  gv.length = static_cast<size_t>(BN_num_bytes(gv.N.get()));
  return gv;
}

bn mod_exp(const BIGNUM* base, const BIGNUM* exp, const BIGNUM* N, BN_CTX* ctx) {
  bn r = new_bn();
  if (!BN_mod_exp(r.get(), base, exp, N, ctx)) crypto_failure();
  return r;
}

}  // namespace

const srp_group& srp_group_1024() {
  static const srp_group group{
      "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813"
      "D692C6E0E0D5D8E250B98BE48E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885"
      "C529F566660E57EC68EDBC3C05726CC02FD4CBF4976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3",
      2};
  return group;
}

const srp_group& srp_group_2048() {
  static const srp_group group{
      "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E075"
      "7767A13DD52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE8"
      "2918A9962F0B93B855F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A"
      "23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA"
      "032CFBDBF52FB3786160279004E57AE6AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8"
      "E9DBFBB694B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73",
      2};
  return group;
}

// The false keeps the account name out of x; it still enters the proof M1.
srp_params icloud_srp_params() {
  return {&srp_group_2048(), srp_hash::sha256, false};
}

size_t srp_length(const srp_params& p) {
  return values_of(p).length;
}

std::string srp_public(const srp_params& p, std::string_view a) {
  auto gv = values_of(p);
  bn_ctx ctx(BN_CTX_new());
  if (!ctx) crypto_failure();
  return minimal(mod_exp(gv.g.get(), from_bytes(a).get(), gv.N.get(), ctx.get()).get());
}

// Draws again until the public value fills the whole modulus length, about one retry in 256.
// Minimal and padded forms of A are then identical, so a leading zero can only arise in B or S.
std::string srp_new_secret(const srp_params& p) {
  size_t length = srp_length(p);
  for (;;) {
    std::string a(32, '\0');
    if (RAND_priv_bytes(reinterpret_cast<unsigned char*>(a.data()), 32) != 1) crypto_failure();
    if (srp_public(p, a).size() == length) return a;
  }
}

srp_numbers srp_client_numbers(const srp_params& p, std::string_view I, std::string_view P,
                               std::string_view salt, std::string_view a_bytes,
                               std::string_view B_bytes) {
  auto gv = values_of(p);
  const BIGNUM* N = gv.N.get();
  bn_ctx ctx(BN_CTX_new());
  if (!ctx) crypto_failure();
  srp_numbers out;

  std::string N_bytes = minimal(N);
  std::string g_pad = padded(gv.g.get(), gv.length);
  // g is padded to the modulus length: for the 2048-bit group, 255 zero bytes and then 2. Hashing
  // the bare byte would give another k.
  out.k = hash(p.hash, {N_bytes, g_pad});
  // The colon stays even when the name is left out, so the inner hash then covers ":" followed by
  // P.
  out.x = hash(p.hash, {salt, hash(p.hash, {p.username_in_x ? I : "", ":", P})});

  bn k = from_bytes(out.k), x = from_bytes(out.x), a = from_bytes(a_bytes), B = from_bytes(B_bytes);
  bn v = mod_exp(gv.g.get(), x.get(), N, ctx.get());
  bn A = mod_exp(gv.g.get(), a.get(), N, ctx.get());
  out.v = minimal(v.get());
  out.A = minimal(A.get());

  bn B_mod = new_bn();
  if (!BN_nnmod(B_mod.get(), B.get(), N, ctx.get())) crypto_failure();
  // SRP has the client stop when B is a multiple of N. The reduced copy serves the arithmetic
  // only; the hashes below take B as received.
  if (BN_is_zero(B_mod.get())) throw failure("Ungültige Antwort von iCloud bei der Anmeldung");

  out.u = hash(p.hash, {padded(A.get(), gv.length), padded(B.get(), gv.length)});
  bn u = from_bytes(out.u);
  // With u at zero the product u·x vanishes, and the password would no longer affect S.
  if (BN_is_zero(u.get())) throw failure("Ungültige Antwort von iCloud bei der Anmeldung");

  // base = (B − k·v) mod N, kept non-negative; exponent = a + u·x.
  bn kv = new_bn(), base = new_bn(), ux = new_bn(), exponent = new_bn();
  // BN_mod_sub wraps below zero: with N = 23, B = 3 and kv = 5 the base is 21. The exponent is not
  // reduced by N, because exponents do not repeat with that period.
  if (!BN_mod_mul(kv.get(), k.get(), v.get(), N, ctx.get()) ||
      !BN_mod_sub(base.get(), B_mod.get(), kv.get(), N, ctx.get()) ||
      !BN_mul(ux.get(), u.get(), x.get(), ctx.get()) || !BN_add(exponent.get(), a.get(), ux.get()))
    crypto_failure();
  bn S = mod_exp(base.get(), exponent.get(), N, ctx.get());
  out.S = minimal(S.get());
  // Hashes S without leading zeros, so a short S gives a different key than its padded form would.
  out.K = hash(p.hash, {out.S});

  std::string hN = hash(p.hash, {N_bytes});
  std::string hg = hash(p.hash, {g_pad});
  // Both digests come from the same algorithm, so hg is as long as hN.
  for (size_t i = 0; i < hN.size(); ++i) hN[i] = static_cast<char>(hN[i] ^ hg[i]);
  // Here A and B go in minimal form, unlike in u, where they are padded.
  out.M1 = hash(p.hash, {hN, hash(p.hash, {I}), salt, out.A, minimal(B.get()), out.K});
  out.M2 = hash(p.hash, {out.A, out.M1, out.K});
  return out;
}

// Computes B = k·v + g^b mod N, the server's half. k must be hashed exactly as in
// srp_client_numbers, or the client's subtraction of k·v would not leave g^b.
std::string srp_server_public(const srp_params& p, std::string_view v_bytes,
                              std::string_view b_bytes) {
  auto gv = values_of(p);
  bn_ctx ctx(BN_CTX_new());
  if (!ctx) crypto_failure();
  std::string k_bytes = hash(p.hash, {minimal(gv.N.get()), padded(gv.g.get(), gv.length)});
  bn k = from_bytes(k_bytes), v = from_bytes(v_bytes), b = from_bytes(b_bytes);
  bn kv = new_bn(), B = new_bn();
  bn gb = mod_exp(gv.g.get(), b.get(), gv.N.get(), ctx.get());
  if (!BN_mod_mul(kv.get(), k.get(), v.get(), gv.N.get(), ctx.get()) ||
      !BN_mod_add(B.get(), kv.get(), gb.get(), gv.N.get(), ctx.get()))
    crypto_failure();
  return minimal(B.get());
}

std::string srp_password(std::string_view password, std::string_view protocol,
                         std::string_view salt, int iterations) {
  if (protocol != "s2k" && protocol != "s2k_fo")
    throw failure("Unbekanntes Anmeldeverfahren von iCloud");
  if (iterations <= 0) throw failure("Ungültige Antwort von iCloud bei der Anmeldung");
  std::string h = hash(srp_hash::sha256, {password});
  // The two protocols differ only here: s2k feeds the raw digest bytes to PBKDF2, s2k_fo their hex
  // text.
  if (protocol == "s2k_fo") {
    h = hex_text(h);
  }
  std::string out(32, '\0');
  // Digest and salt are passed with their lengths, so zero bytes within them count.
  if (PKCS5_PBKDF2_HMAC(h.data(), static_cast<int>(h.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), 32,
                        reinterpret_cast<unsigned char*>(out.data())) != 1)
    crypto_failure();
  return out;
}
