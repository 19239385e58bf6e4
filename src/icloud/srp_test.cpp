/*
 * Checks the SRP arithmetic against three outside references: the worked numbers of RFC 5054,
 * OpenSSL's built-in groups, and a server side computed here with BIGNUMs. Byte strings go through
 * unhex on the way in and hex on the way out, so a mismatch prints as readable digits. The
 * published vectors pin every intermediate of the SHA-1 mode up to S; the service's mode is
 * checked by letting both sides reach the same S. The macro has to come before the OpenSSL
 * headers, because it silences their deprecation warnings for the SRP calls.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "icloud/srp.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/srp.h>

#include "failure.h"

namespace {

// Spaces are dropped first, then each pair of digits becomes one byte, so "BEB2 53" gives BE B2
// 53. Leading zeros survive as bytes; an odd last digit is ignored.
std::string unhex(std::string hex) {
  std::erase(hex, ' ');
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string hex(const std::string& bytes) {
  // Upper case matters: the RFC values and BN_bn2hex's output are compared with this text
  // character by character.
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up from becoming negative indexes where char is
  // signed. 0xBE gives digits[11] and digits[14], "BE".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// RFC 5054 Appendix B: SHA-1, the 1024-bit group, the user name in x.
TEST(Srp, MatchesRfc5054TestVectors) {
  srp_params rfc{&srp_group_1024(), srp_hash::sha1, true};
  std::string salt = unhex("BEB25379 D1A8581E B5A72767 3A2441EE");
  std::string a = unhex("60975527 035CF2AD 1989806F 0407210B C81EDC04 E2762A56 AFD529DD DA2D4393");
  std::string b = unhex("E487CB59 D31AC550 471E81F0 0F6928E0 1DDA08E9 74A004F4 9E61F5D1 05284D20");
  std::string v =
      "7E273DE8696FFC4F4E337D05B4B375BEB0DDE1569E8FA00A9886D8129BADA1F1822223CA1A605B530E379BA4"
      "729FDC59F105B4787E5186F5C671085A1447B52A48CF1970B4FB6F8400BBF4CEBFBB168152E08AB5EA53D15C"
      "1AFF87B2B9DA6E04E058AD51CC72BFC9033B564E26480D78E955A5E29E7AB245DB2BE315E2099AFB";
  std::string B =
      "BD0C61512C692C0CB6D041FA01BB152D4916A1E77AF46AE105393011BAF38964DC46A0670DD125B95A981652"
      "236F99D9B681CBF87837EC996C6DA04453728610D0C6DDB58B318885D7D82C7F8DEB75CE7BD4FBAA37089E6F"
      "9C6059F388838E7A00030B331EB76840910440B1B27AAEAEEB4012B7D7665238A8E3FB004B117B58";
  // This B is the input of the client run below, so a mismatch stops the test here instead of
  // showing up as a wrong u and S.
  ASSERT_EQ(hex(srp_server_public(rfc, unhex(v), b)), B);

  auto n = srp_client_numbers(rfc, "alice", "password123", salt, a, unhex(B));
  struct {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"k", n.k, "7556AA045AEF2CDD07ABAF0F665C3E818913186F"},
      {"x", n.x, "94B7555AABE9127CC58CCF4993DB6CF84D16C124"},
      {"v", n.v, v},
      {"A", n.A,
       "61D5E490F6F1B79547B0704C436F523DD0E560F0C64115BB72557EC44352E8903211C04692272D8B2D1A5358"
       "A2CF1B6E0BFCF99F921530EC8E39356179EAE45E42BA92AEACED825171E1E8B9AF6D9C03E1327F44BE087EF0"
       "6530E69F66615261EEF54073CA11CF5858F0EDFDFE15EFEAB349EF5D76988A3672FAC47B0769447B"},
      {"u", n.u, "CE38B9593487DA98554ED47D70A7AE5F462EF019"},
      {"S", n.S,
       "B0DC82BABCF30674AE450C0287745E7990A3381F63B387AAF271A10D233861E359B48220F7C4693C9AE12B0A"
       "6F67809F0876E2D013800D6C41BB59B6D5979B5C00A172B4A2A5903A0BDCAF8A709585EB2AFAFA8F3499B200"
       "210DCC1F10EB33943CD67FC88A2F39A4BE5BEC4EC0A3212DC346D7E474B29EDE8A469FFECA686E5A"},
  };
  for (auto& c : cases) EXPECT_EQ(hex(c.got), c.want) << c.name;
}

// The groups were typed in; compare them with OpenSSL's copy of RFC 5054.
TEST(Srp, GroupsMatchOpenSslCopy) {
  struct {
    const char* id;
    const srp_group& group;
  } cases[] = {{"1024", srp_group_1024()}, {"2048", srp_group_2048()}};
  for (auto& c : cases) {
    // The result points into OpenSSL's own static table and must not be freed, unlike the text
    // from BN_bn2hex below.
    SRP_gN* gN = SRP_get_default_gN(c.id);
    // Has to be fatal, since the next line reads through the pointer.
    ASSERT_NE(gN, nullptr) << c.id;
    char* n_hex = BN_bn2hex(gN->N);
    EXPECT_EQ(std::string(n_hex), c.group.n_hex) << c.id;
    OPENSSL_free(n_hex);
    EXPECT_TRUE(BN_is_word(gN->g, c.group.g)) << c.id;
  }
}

// Expected keys from Python's hashlib.pbkdf2_hmac.
TEST(Srp, PasswordDerivation) {
  // The first two rows differ only in the protocol, so their different keys come from the hex step
  // of s2k_fo alone.
  struct {
    const char* name;
    std::string password, protocol, salt_hex;
    int iterations;
    std::string want;
  } cases[] = {
      {"s2k, salt with a leading zero byte", "geheim", "s2k", "00112233445566778899aabbccddeeff",
       20403, "1a2243595fe1c9dc20c6d6e97a77f14d9433b3b11bfb8768999d5a06a7d6d9bc"},
      {"s2k_fo hashes the lowercase hex text", "geheim", "s2k_fo",
       "00112233445566778899aabbccddeeff", 20403,
       "a46bd471d12fa4817084fd41f3a1581258160d602b83f16873bca1d292fcb92d"},
      {"non-ASCII password as UTF-8", "Grüße 🔑", "s2k", "0000ffeeddccbbaa9988776655443322", 1000,
       "153d835b93c0eedcc6f3425a1601ec121ae775a7ab5ab23f5e577da03ccad5d0"},
  };
  for (auto& c : cases) {
    std::string got = srp_password(c.password, c.protocol, unhex(c.salt_hex), c.iterations);
    std::string got_hex = hex(got);
    // The expected values are lower case, while hex writes upper case.
    for (auto& ch : got_hex) ch = static_cast<char>(std::tolower(ch));
    EXPECT_EQ(got_hex, c.want) << c.name;
  }
  EXPECT_THROW(srp_password("geheim", "s2k_xx", "salt", 1000), failure);
}

TEST(Srp, RejectsMeaninglessServerValue) {
  srp_params p = icloud_srp_params();
  std::string a = srp_new_secret(p);
  std::string N = unhex(srp_group_2048().n_hex);
  // Both values are 0 mod N. The second one has no zero bytes to give it away, so it is caught
  // only if B is reduced before the check.
  struct {
    const char* name;
    // The length is given explicitly, because a "\0" literal would turn into an empty string.
    std::string B;
  } cases[] = {{"B = 0", std::string(1, '\0')}, {"B = N", N}};
  for (auto& c : cases)
    EXPECT_THROW(srp_client_numbers(p, "a@b.c", "pw", "salt", a, c.B), failure) << c.name;
}

// The identity service's mode through a full exchange: the server side is
// worked out here from v and b with the textbook formula (A·v^u)^b.
TEST(Srp, ServiceModeAgreesWithServerSide) {
  srp_params p = icloud_srp_params();
  std::string salt = unhex("00ff00112233445566778899aabbccdd");
  std::string P = srp_password("Passwort", "s2k", salt, 1000);
  std::string a = srp_new_secret(p);
  // 2048 bits are 256 bytes; srp_new_secret picks a so that A never comes out shorter.
  EXPECT_EQ(srp_public(p, a).size(), 256u);
  std::string b = unhex("0badc0ffee0badc0ffee0badc0ffee0badc0ffee0badc0ffee0badc0ffee0bad");
  // v does not depend on B, so take it from a first run with any B.
  std::string v = srp_client_numbers(p, "x", P, salt, a, "\x02").v;
  // The first run used another user name, yet its v fits the run below: in this mode the name does
  // not go into x, so v depends only on the salt and P.
  std::string B = srp_server_public(p, v, b);
  auto n = srp_client_numbers(p, "user@example.com", P, salt, a, B);

  BN_CTX* ctx = BN_CTX_new();
  auto bn = [](const std::string& s) {
    return BN_bin2bn(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()),
                     nullptr);
  };
  // N starts as null because BN_hex2bn then allocates it; the other three are results and need to
  // exist beforehand.
  BIGNUM *N = nullptr, *vu = BN_new(), *t = BN_new(), *S = BN_new();
  BN_hex2bn(&N, srp_group_2048().n_hex.c_str());
  BIGNUM *A_ = bn(n.A), *v_ = bn(v), *u_ = bn(n.u), *b_ = bn(b);
  // With A = g^a and v = g^x, (A·v^u)^b is g^(b·(a + u·x)). The client gets the same from (B −
  // k·v)^(a + u·x), as B − k·v is g^b.
  BN_mod_exp(vu, v_, u_, N, ctx);
  BN_mod_mul(t, A_, vu, N, ctx);
  BN_mod_exp(S, t, b_, N, ctx);
  // BN_bn2bin writes exactly BN_num_bytes bytes and no padding, so the string needs that size
  // first and holds the same minimal form as n.S.
  std::string server_S(static_cast<size_t>(BN_num_bytes(S)), '\0');
  BN_bn2bin(S, reinterpret_cast<unsigned char*>(server_S.data()));
  for (BIGNUM* x : {N, vu, t, S, A_, v_, u_, b_}) BN_free(x);
  BN_CTX_free(ctx);

  EXPECT_EQ(hex(n.S), hex(server_S));
  EXPECT_EQ(n.K.size(), 32u);
  EXPECT_EQ(n.M1.size(), 32u);
}

}  // namespace
