// Proof of the job's cookie between two nodes of the tree without sending it: each side
// answers the other's random challenge with HMAC-SHA-256 keyed by the cookie.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace trell {

using Digest = std::array<uint8_t, 32>;
using Nonce = std::array<uint8_t, 32>;

Digest sha256(std::string_view data);
Digest hmac_sha256(std::string_view key, std::string_view data);

// Random bytes from the kernel; ends the process when there are none (a guessable challenge
// would make the proof worthless).
void random_bytes(void *out, size_t n);
Nonce new_nonce();

// The answer of `role` ("parent" or "node") for node `node_id` to the pair of challenges.
Digest link_proof(std::string_view cookie, std::string_view role, int32_t node_id,
                  const Nonce &node_nonce, const Nonce &parent_nonce);

// Constant-time comparison.
bool digests_equal(const Digest &a, const Digest &b);

}  // namespace trell
