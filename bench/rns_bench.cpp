// Announce validation throughput of the Reticulum stack (parse, split, signature, destination
// hash check) against bare OpenSSL Ed25519 verifications of the same signed bytes, in one run.
#include "rns/announce.hpp"
#include "rns/crypto.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
  rns::Bytes raw;          // the announce on the wire
  rns::Bytes ed_public;    // what a bare verify needs
  rns::Bytes signature;
  rns::Bytes signed_data;
};

bool bare_verify(const Sample& s) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, s.ed_public.data(), s.ed_public.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, s.signature.data(), s.signature.size(), s.signed_data.data(),
                                   s.signed_data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

template <typename F>
double per_second(const std::vector<Sample>& samples, int rounds, F&& f) {
  std::size_t valid = 0;
  const auto start = Clock::now();
  for (int r = 0; r < rounds; ++r)
    for (const auto& s : samples) valid += f(s) ? 1 : 0;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (valid != samples.size() * static_cast<std::size_t>(rounds)) {
    std::fprintf(stderr, "rns_bench: a sample failed to validate\n");
    std::exit(1);
  }
  return static_cast<double>(valid) / seconds;
}

}  // namespace

int main() {
  std::vector<Sample> samples;
  for (int i = 0; i < 64; ++i) {
    rns::Destination d(rns::Identity::generate(), rns::Direction::In, rns::DestinationType::Single, "bracken",
                       {"server"});
    const rns::Bytes app_data = rns::to_bytes("bracken bench node " + std::to_string(i));
    const rns::Packet p = rns::build_announce(d, rns::ByteView(app_data));
    auto fields = rns::AnnounceData::parse(p.data, false);
    samples.push_back({p.pack(), rns::Bytes(fields->public_key.begin() + 32, fields->public_key.end()),
                       fields->signature, fields->signed_data(p.destination_hash)});
  }
  const int rounds = 20;
  auto stack = [](const Sample& s) {
    auto p = rns::Packet::parse(s.raw);
    return p && rns::validate_announce(*p).has_value();
  };
  // Alternate the two for several trials and keep each one's best, so that a busy moment on the
  // machine does not land on one side only.
  double bare = 0, ours = 0;
  for (int trial = 0; trial < 5; ++trial) {
    bare = std::max(bare, per_second(samples, rounds, bare_verify));
    ours = std::max(ours, per_second(samples, rounds, stack));
  }
  std::printf("announce validation: %.0f/s; bare Ed25519 verify: %.0f/s; ratio %.2f\n", ours, bare, ours / bare);
  return 0;
}
