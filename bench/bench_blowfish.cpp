// Blowfish-CBC throughput: our component against OpenSSL's Blowfish-CBC (legacy provider),
// both over the same 256 MiB in memory in the same run. Ours runs through the component's
// 4096-byte buffer, the way files are enciphered. Before timing, both sides are checked to
// produce the same bytes for keys of several lengths. Prints MB/s and ends with
// "ratio: X" = our decipher throughput / OpenSSL's decipher throughput.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/blowfish.h"

namespace {

using talvik::TBlowfish;
using Clock = std::chrono::steady_clock;

constexpr size_t kTotal = size_t{256} << 20;

// Returns b minus a as a double count of seconds, so callers pass the earlier time point first.
double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}
// Uses decimal megabytes over the whole kTotal. For example, 268,435,456 bytes in 0.5 s gives
// 536.9 MB/s.
double MBs(double secs) {
  return static_cast<double>(kTotal) / 1e6 / secs;
}

// Exits with status 1, so after any failed setup or mismatch the ratio line is never printed.
void Die(const char* what) {
  std::fprintf(stderr, "bench_blowfish: %s\n", what);
  std::exit(1);
}

// Holds one fetched BF-CBC cipher and one context. main builds it once, and every Run call, in the
// checks and in the timed rounds, reuses the same context.
struct TOpenSslBf {
  EVP_CIPHER* cipher = nullptr;
  EVP_CIPHER_CTX* ctx = nullptr;
  TOpenSslBf() {
    // OpenSSL 3 keeps Blowfish in the legacy provider. Once any provider is loaded explicitly, the
    // default one is no longer loaded on its own, so both are loaded here.
    if (!OSSL_PROVIDER_load(nullptr, "legacy") || !OSSL_PROVIDER_load(nullptr, "default"))
      Die("cannot load OpenSSL's legacy provider");
    // Both the fetched cipher and the new context belong to this object and are freed in the
    // destructor.
    cipher = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
    ctx = EVP_CIPHER_CTX_new();
    if (!cipher || !ctx) Die("OpenSSL has no BF-CBC");
  }
  ~TOpenSslBf() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }
  // Whole blocks without padding, in place.
  void Run(bool encrypt, const std::string& key, const uint8_t* iv, uint8_t* data, size_t n) {
    // The first init sets only the cipher and direction, so the key length can be changed before
    // the key is given; otherwise OpenSSL's default Blowfish key length would be used. The -1 in
    // the second init keeps the direction already chosen.
    if (!EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) ||
        !EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) ||
        !EVP_CipherInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const uint8_t*>(key.data()), iv, -1))
      Die("cipher init failed");
    // With padding off, n must be a whole number of 8-byte blocks, and no final call is needed;
    // each update returns exactly as many bytes as it took.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // Feeds 1 MiB at a time so that each length fits the int that EVP_CipherUpdate takes.
    const size_t step = 1 << 20;
    for (size_t off = 0; off < n; off += step) {
      int len = 0;
      // Only the last pass can be shorter than step. The 99,992-byte check buffers go through as a
      // single chunk.
      const int chunk = static_cast<int>(std::min(step, n - off));
      // Runs in place, with the same pointer as source and destination. Any len other than chunk
      // means OpenSSL held bytes back, which counts as failure.
      if (!EVP_CipherUpdate(ctx, data + off, &len, data + off, chunk) || len != chunk)
        Die("cipher update failed");
    }
  }
};

// A new TBlowfish per call, so each call starts from the given IV. Each piece is copied into
// Buffer, passed to EncryptBuffer or DecryptBuffer with its byte count, and copied back. The check
// in main holds the output to OpenSSL's single CBC stream, so the chaining has to carry across
// pieces.
void Ours(bool encrypt, const std::string& key, const uint8_t* iv, uint8_t* data, size_t n) {
  TBlowfish bf;
  bf.CipherMode = talvik::cmCBC;
  bf.SetKey(key);
  // Builds the 8-byte IV with an explicit length, so zero bytes inside it are kept.
  bf.SetIV(std::string(reinterpret_cast<const char*>(iv), 8));
  for (size_t off = 0; off < n; off += TBlowfish::kBufferSize) {
    const size_t chunk = std::min(TBlowfish::kBufferSize, n - off);
    std::memcpy(bf.Buffer.data(), data + off, chunk);
    if (encrypt)
      bf.EncryptBuffer(chunk);
    else
      bf.DecryptBuffer(chunk);
    std::memcpy(data + off, bf.Buffer.data(), chunk);
  }
}

}  // namespace

// Checks correctness first, then times both sides. Each failing step ends the program through Die.
int main() {
  TOpenSslBf ossl;
  // The fixed seed gives every run the same keys, IVs and data.
  std::mt19937 gen(1234);
  auto random_string = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
  };

  // Same bytes as OpenSSL for keys of several lengths, both directions.
  for (size_t key_len : {1, 5, 8, 16, 33, 56}) {
    // Key lengths run from 1 byte up to 56, the largest Blowfish key. Each length is enciphered by
    // both sides and deciphered by ours.
    const std::string key = random_string(key_len);
    const std::string iv = random_string(8);
    const auto* ivp = reinterpret_cast<const uint8_t*>(iv.data());
    std::string plain = random_string(100000);
    // Keeps a whole number of 8-byte blocks, which OpenSSL needs with padding off; 100,000 is
    // 12,500 blocks, so nothing is cut.
    plain.resize(plain.size() / 8 * 8);
    std::vector<uint8_t> a(plain.begin(), plain.end()), b(plain.begin(), plain.end());
    Ours(true, key, ivp, a.data(), a.size());
    ossl.Run(true, key, ivp, b.data(), b.size());
    if (a != b) Die("encipher output differs from OpenSSL");
    // Only our decipher is checked here; OpenSSL's decipher is checked only by the timed round
    // trip at the end.
    Ours(false, key, ivp, a.data(), a.size());
    if (std::memcmp(a.data(), plain.data(), plain.size()) != 0) Die("decipher does not restore the data");
  }

  // 16-byte key, matching the header line printed below.
  const std::string key = random_string(16);
  const std::string iv = random_string(8);
  const auto* ivp = reinterpret_cast<const uint8_t*>(iv.data());
  std::vector<uint8_t> data(kTotal);
  // Fills four bytes per 32-bit draw; kTotal is a multiple of 4, so the last memcpy stays inside
  // the buffer.
  for (size_t i = 0; i < kTotal; i += 4) {
    const uint32_t v = gen();
    std::memcpy(&data[i], &v, 4);
  }
  // work is enciphered and deciphered in place; data keeps the original for the final comparison.
  std::vector<uint8_t> work = data;

  // Each side enciphers and deciphers the same buffer; the best of three runs counts.
  double ours_enc = 1e9, ours_dec = 1e9, ossl_enc = 1e9, ossl_dec = 1e9;
  // Each side deciphers right after enciphering, so work is plaintext again before the other side
  // starts.
  for (int run = 0; run < 3; ++run) {
    auto t0 = Clock::now();
    Ours(true, key, ivp, work.data(), kTotal);
    auto t1 = Clock::now();
    Ours(false, key, ivp, work.data(), kTotal);
    auto t2 = Clock::now();
    ossl.Run(true, key, ivp, work.data(), kTotal);
    auto t3 = Clock::now();
    ossl.Run(false, key, ivp, work.data(), kTotal);
    auto t4 = Clock::now();
    // The shortest time of the three runs is taken as each side's best throughput.
    ours_enc = std::min(ours_enc, Seconds(t0, t1));
    ours_dec = std::min(ours_dec, Seconds(t1, t2));
    ossl_enc = std::min(ossl_enc, Seconds(t2, t3));
    ossl_dec = std::min(ossl_dec, Seconds(t3, t4));
  }
  // Checks that all six round trips, three per side, left the data unchanged.
  if (work != data) Die("round trip changed the data");

  std::printf("Blowfish-CBC, 256 MiB in memory, 16-byte key, best of 3\n");
  std::printf("talvik  encipher: %8.1f MB/s\n", MBs(ours_enc));
  std::printf("talvik  decipher: %8.1f MB/s\n", MBs(ours_dec));
  std::printf("OpenSSL encipher: %8.1f MB/s\n", MBs(ossl_enc));
  std::printf("OpenSSL decipher: %8.1f MB/s\n", MBs(ossl_dec));
  // Printed for information only; the closing ratio line uses decipher throughput. Above 1 means
  // ours is faster.
  std::printf("encipher ratio (talvik/OpenSSL): %.2f\n", MBs(ours_enc) / MBs(ossl_enc));
  std::printf("ratio: %.2f\n", MBs(ours_dec) / MBs(ossl_dec));
  return 0;
}
