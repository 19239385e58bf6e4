// The libcrypto functions only the tests call, opened on first use like the
// program's own (src/libs/crypto.cpp): the tests compare the SRP groups with
// OpenSSL's own copy, in an API that OpenSSL 3 marks deprecated. Built into a
// library of their own, which the test binary exports nothing from (see
// CMakeLists.txt).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/srp.h>

#include "libs/loader.h"

namespace {

constexpr auto lib = libs::library::crypto;

}  // namespace

extern "C" {

void BN_free(BIGNUM* a) {
  PINGOLO_REAL(lib, BN_free)(a);
}
char* BN_bn2hex(const BIGNUM* a) {
  return PINGOLO_REAL(lib, BN_bn2hex)(a);
}
int BN_is_word(const BIGNUM* a, const BN_ULONG w) {
  return PINGOLO_REAL(lib, BN_is_word)(a, w);
}
SRP_gN* SRP_get_default_gN(const char* id) {
  return PINGOLO_REAL(lib, SRP_get_default_gN)(id);
}
void CRYPTO_free(void* ptr, const char* file, int line) {
  PINGOLO_REAL(lib, CRYPTO_free)(ptr, file, line);
}

}  // extern "C"
