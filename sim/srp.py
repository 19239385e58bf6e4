"""SRP-6a as the identity service plays it (RFC 5054 groups).

Everything takes the hash and the group as parameters so the self-test can run
the RFC's own vectors (SHA-1, 1024 bits, username in x) through the very code
that checks Pingolo's proofs.
"""

import hashlib
import hmac

N_1024 = int(
    "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF74"
    "96EA81D3383B4813D692C6E0E0D5D8E250B98BE48E495C1D6089DAD15DC7D7B46154D6B6"
    "CE8EF4AD69B15D4982559B297BCF1885C529F566660E57EC68EDBC3C05726CC02FD4CBF4"
    "976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3", 16)
N_2048 = int(
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CB"
    "B4A099ED8193E0757767A13DD52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0"
    "CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B855F97993EC975EEAA80D740A"
    "DBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481"
    "F1D2B9078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA032CFBDB"
    "F52FB3786160279004E57AE6AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C382"
    "71AE35F8E9DBFBB694B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F"
    "9E4AFF73", 16)
G = 2


class Group:
    def __init__(self, N, g, hash_name):
        self.N = N
        self.g = g
        self.hash_name = hash_name
        self.length = (N.bit_length() + 7) // 8

    def H(self, *parts):
        h = hashlib.new(self.hash_name)
        for p in parts:
            h.update(p)
        return h.digest()

    def pad(self, v):
        return v.to_bytes(self.length, "big")


APPLE = Group(N_2048, G, "sha256")
RFC5054_TEST = Group(N_1024, G, "sha1")


def to_bytes(v):
    """Minimal big-endian form (no leading zero bytes)."""
    return v.to_bytes(max(1, (v.bit_length() + 7) // 8), "big")


def to_int(b):
    return int.from_bytes(b, "big")


def srp_k(grp):
    return to_int(grp.H(to_bytes(grp.N), grp.pad(grp.g)))


def srp_x(grp, salt, identity, password):
    # RFC 5054: H(s | H(I | ":" | P)). The service leaves the identity out,
    # which is the same formula with I empty.
    return to_int(grp.H(salt, grp.H(identity, b":", password)))


def srp_verifier(grp, x):
    return pow(grp.g, x, grp.N)


def srp_server_public(grp, v, b):
    return (srp_k(grp) * v + pow(grp.g, b, grp.N)) % grp.N


def srp_u(grp, A, B):
    return to_int(grp.H(grp.pad(A), grp.pad(B)))


def srp_server_secret(grp, A, v, u, b):
    return pow(A * pow(v, u, grp.N) % grp.N, b, grp.N)


def srp_client_secret(grp, B, x, a, u):
    base = (B - srp_k(grp) * pow(grp.g, x, grp.N)) % grp.N
    return pow(base, a + u * x, grp.N)


def srp_m1(grp, identity, salt, A, B, K):
    hn = grp.H(to_bytes(grp.N))
    hg = grp.H(grp.pad(grp.g))  # the service pads g here, unlike RFC 2945
    xor = bytes(p ^ q for p, q in zip(hn, hg))
    return grp.H(xor, grp.H(identity), salt, to_bytes(A), to_bytes(B), K)


def srp_m2(grp, A, M1, K):
    return grp.H(to_bytes(A), M1, K)


def srp_proofs_match(identity, salt, v, A, b, B, m1, m2):
    """The server's check of a client's m1 and m2 in the service's variant:
    K = H(bytes(S)), A and B minimal in M1 and M2, padded in u."""
    u = srp_u(APPLE, A, B)
    if u == 0:
        return False
    K = APPLE.H(to_bytes(srp_server_secret(APPLE, A, v, u, b)))
    M1 = srp_m1(APPLE, identity, salt, A, B, K)
    return hmac.compare_digest(m1, M1) and hmac.compare_digest(m2, srp_m2(APPLE, A, M1, K))


def srp_password(password, salt, iterations, protocol):
    """The password as SRP sees it: PBKDF2 over the SHA-256 of the password
    (s2k), or over its lowercase hex text (s2k_fo)."""
    h = hashlib.sha256(password.encode("utf-8")).digest()
    if protocol == "s2k_fo":
        h = h.hex().encode("ascii")
    return hashlib.pbkdf2_hmac("sha256", h, salt, iterations, 32)

