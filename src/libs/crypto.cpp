// libcrypto (OpenSSL 3), opened on first use: the functions the program
// calls, each handing the call to the real one (see loader.h). Those only the
// tests call are in test/crypto_test_stubs.cpp.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "libs/loader.h"

namespace {

// Each definition below stands in for the OpenSSL function of that name, so callers compile
// against the usual headers and link without libcrypto. PINGOLO_REAL finds the real function in
// the library named here and keeps its address in a static for later calls; arguments, results and
// ownership pass through untouched. A library or function that can't be loaded ends the process
// inside the stub, so callers have no extra error value to handle.
constexpr auto lib = libs::library::crypto;

}  // namespace

extern "C" {

BIGNUM* BN_new() {
  return PINGOLO_REAL(lib, BN_new)();
}
void BN_clear_free(BIGNUM* a) {
  PINGOLO_REAL(lib, BN_clear_free)(a);
}
BN_CTX* BN_CTX_new() {
  return PINGOLO_REAL(lib, BN_CTX_new)();
}
void BN_CTX_free(BN_CTX* c) {
  PINGOLO_REAL(lib, BN_CTX_free)(c);
}

// With a null `ret` the real function allocates the number, and the caller has to free it.
BIGNUM* BN_bin2bn(const unsigned char* s, int len, BIGNUM* ret) {
  return PINGOLO_REAL(lib, BN_bin2bn)(s, len, ret);
}
int BN_bn2bin(const BIGNUM* a, unsigned char* to) {
  return PINGOLO_REAL(lib, BN_bn2bin)(a, to);
}
// Pads with leading zeros to exactly `tolen` bytes: the number 5 with a `tolen` of 4 gives 00 00
// 00 05, where BN_bn2bin writes the single byte 05. A number that doesn't fit gives -1.
int BN_bn2binpad(const BIGNUM* a, unsigned char* to, int tolen) {
  return PINGOLO_REAL(lib, BN_bn2binpad)(a, to, tolen);
}
int BN_hex2bn(BIGNUM** a, const char* str) {
  return PINGOLO_REAL(lib, BN_hex2bn)(a, str);
}
int BN_num_bits(const BIGNUM* a) {
  return PINGOLO_REAL(lib, BN_num_bits)(a);
}
int BN_set_word(BIGNUM* a, BN_ULONG w) {
  return PINGOLO_REAL(lib, BN_set_word)(a, w);
}
int BN_is_zero(const BIGNUM* a) {
  return PINGOLO_REAL(lib, BN_is_zero)(a);
}

int BN_add(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) {
  return PINGOLO_REAL(lib, BN_add)(r, a, b);
}
int BN_mul(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, BN_CTX* ctx) {
  return PINGOLO_REAL(lib, BN_mul)(r, a, b, ctx);
}
// The result is never negative: -3 modulo 5 gives 2.
int BN_nnmod(BIGNUM* r, const BIGNUM* m, const BIGNUM* d, BN_CTX* ctx) {
  return PINGOLO_REAL(lib, BN_nnmod)(r, m, d, ctx);
}
int BN_mod_add(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BN_CTX* ctx) {
  return PINGOLO_REAL(lib, BN_mod_add)(r, a, b, m, ctx);
}
// Same signature as BN_mod_add and BN_mod_mul, so a wrong name inside the macro would still
// compile and compute something else.
int BN_mod_sub(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BN_CTX* ctx) {
  return PINGOLO_REAL(lib, BN_mod_sub)(r, a, b, m, ctx);
}
int BN_mod_mul(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BN_CTX* ctx) {
  return PINGOLO_REAL(lib, BN_mod_mul)(r, a, b, m, ctx);
}
int BN_mod_exp(BIGNUM* r, const BIGNUM* a, const BIGNUM* p, const BIGNUM* m, BN_CTX* ctx) {
  return PINGOLO_REAL(lib, BN_mod_exp)(r, a, p, m, ctx);
}

const EVP_MD* EVP_sha1() {
  return PINGOLO_REAL(lib, EVP_sha1)();
}
const EVP_MD* EVP_sha256() {
  return PINGOLO_REAL(lib, EVP_sha256)();
}
EVP_MD_CTX* EVP_MD_CTX_new() {
  return PINGOLO_REAL(lib, EVP_MD_CTX_new)();
}
void EVP_MD_CTX_free(EVP_MD_CTX* ctx) {
  PINGOLO_REAL(lib, EVP_MD_CTX_free)(ctx);
}
int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
  return PINGOLO_REAL(lib, EVP_DigestInit_ex)(ctx, type, impl);
}
int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* d, size_t cnt) {
  return PINGOLO_REAL(lib, EVP_DigestUpdate)(ctx, d, cnt);
}
int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* s) {
  return PINGOLO_REAL(lib, EVP_DigestFinal_ex)(ctx, md, s);
}
int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size,
               const EVP_MD* type, ENGINE* impl) {
  return PINGOLO_REAL(lib, EVP_Digest)(data, count, md, size, type, impl);
}
// Base64 without line breaks; `t` needs four characters for every three bytes begun, plus the
// closing NUL: 16 bytes take 25.
int EVP_EncodeBlock(unsigned char* t, const unsigned char* f, int n) {
  return PINGOLO_REAL(lib, EVP_EncodeBlock)(t, f, n);
}
int PKCS5_PBKDF2_HMAC(const char* pass, int passlen, const unsigned char* salt, int saltlen,
                      int iter, const EVP_MD* digest, int keylen, unsigned char* out) {
  return PINGOLO_REAL(lib, PKCS5_PBKDF2_HMAC)(pass, passlen, salt, saltlen, iter, digest, keylen,
                                              out);
}

// Returns 1 on success; after any other result the buffer must not be used as random bytes.
int RAND_bytes(unsigned char* buf, int num) {
  return PINGOLO_REAL(lib, RAND_bytes)(buf, num);
}
int RAND_priv_bytes(unsigned char* buf, int num) {
  return PINGOLO_REAL(lib, RAND_priv_bytes)(buf, num);
}

}  // extern "C"
