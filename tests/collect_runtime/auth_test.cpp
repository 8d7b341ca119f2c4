// The digest behind the proof of the job's cookie between two nodes: SHA-256 and HMAC-SHA-256
// against published test vectors (one- and two-block tails, a key longer than a block), and
// the proof itself: bound to the role, the node and both challenges.
#include <gtest/gtest.h>

#include <string>

#include "trell_auth.h"

namespace {

// Emits the high four bits of each byte first, so 0xba becomes "ba", in lowercase like the
// expected strings; EXPECT_EQ compares them as text, so case matters.
std::string hex(const trell::Digest &d) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) s += {digits[b >> 4], digits[b & 15]};
    return s;
}

TEST(LinkAuth, Sha256KnownAnswers) {
    struct Case { std::string in, out; };
    // The lengths exercise the padding, which needs at least 9 bytes after the message: 3 + 9 fits
    // one 64-byte block, 56 + 9 = 65 spills into a second, and 1000000 = 15625 * 64 leaves the
    // padding a block of its own.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // A failure prints the input's length, since one input is a million characters.
    for (const Case &c : cases) EXPECT_EQ(hex(trell::sha256(c.in)), c.out) << c.in.size();
}

TEST(LinkAuth, HmacSha256KnownAnswers) {
    struct Case { std::string key, data, out; };
    // Keys of 20 and 4 bytes are zero-padded to the 64-byte block; the 131-byte key is first
    // hashed down to 32.
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const Case &c : cases) EXPECT_EQ(hex(trell::hmac_sha256(c.key, c.data)), c.out);
}

TEST(LinkAuth, AProofHoldsForOneRoleNodeAndPairOfChallengesOnly) {
    const std::string cookie(64, 'c');
    const trell::Nonce n1 = trell::new_nonce(), n2 = trell::new_nonce();
    // With equal challenges the swapped pair below would be the same input, and that check would
    // fail.
    ASSERT_NE(n1, n2);
    const trell::Digest p = trell::link_proof(cookie, "parent", 7, n1, n2);
    EXPECT_TRUE(trell::digests_equal(p, trell::link_proof(cookie, "parent", 7, n1, n2)));
    // From here each check changes one thing against p: role, node id, order of the challenges,
    // then cookie.
    EXPECT_FALSE(trell::digests_equal(p, trell::link_proof(cookie, "node", 7, n1, n2)));
    EXPECT_FALSE(trell::digests_equal(p, trell::link_proof(cookie, "parent", 8, n1, n2)));
    EXPECT_FALSE(trell::digests_equal(p, trell::link_proof(cookie, "parent", 7, n2, n1)));
    EXPECT_FALSE(trell::digests_equal(p, trell::link_proof(std::string(64, 'd'), "parent", 7, n1, n2)));
}

}  // namespace
