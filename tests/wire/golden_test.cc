// Golden envelopes under tests/data/golden (see its README.md): each NAME.env is the
// envelope of NAME.msg under a fixed key text and IV. The test re-derives the keys, checks
// the header, recomputes the tag and decrypts with Nettle directly (not through the
// envelope code), then checks that the codec opens the file and re-seals the message to
// the same bytes.
#include <gtest/gtest.h>
#include <nettle/blowfish.h>
#include <nettle/cbc.h>
#include <nettle/hmac.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "wire/envelope.h"

namespace kdx::wire {
namespace {

struct Vector {
  const char* name;
  const char* key_text;
  uint8_t iv[8];
  bool compressed;
};

const Vector kVectors[] = {
    {"check_connection_request", "6b64782d676f6c64656e2d6b6579", {0, 1, 2, 3, 4, 5, 6, 7}, false},
    {"get_table_names_response", "0BADC0DE", {8, 9, 10, 11, 12, 13, 14, 15}, false},
    {"get_data_and_schema_response",
     "6b64782d676f6c64656e2d6b6579",
     {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7},
     true},
};

std::string ReadFile(const std::string& name) {
  const char* dir = std::getenv("KDX_TEST_DATA");
  EXPECT_NE(dir, nullptr) << "KDX_TEST_DATA is not set";
  std::ifstream in(std::string(dir ? dir : ".") + "/golden/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string Hmac(std::string_view key, std::string_view data) {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key.size(), U8(key));
  hmac_sha256_update(&ctx, data.size(), U8(data));
  std::string out(SHA256_DIGEST_SIZE, '\0');
  hmac_sha256_digest(&ctx, out.size(), reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

uint32_t U32At(std::string_view s, size_t at) {
  return U8(s)[at] | U8(s)[at + 1] << 8 | U8(s)[at + 2] << 16 | uint32_t{U8(s)[at + 3]} << 24;
}

TEST(Golden, EnvelopesMatchTheFormatByteForByte) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    const std::string env = ReadFile(std::string(v.name) + ".env");
    const std::string msg = ReadFile(std::string(v.name) + ".msg");
    ASSERT_GE(env.size(), 60u);

    // Header.
    EXPECT_EQ(env.substr(0, 4), "KDXE");
    EXPECT_EQ(env[4], 1);
    EXPECT_EQ(env[5], v.compressed ? 1 : 0);
    EXPECT_EQ(env.substr(6, 2), std::string(2, '\0'));
    EXPECT_EQ(U32At(env, 8), msg.size());
    EXPECT_EQ(env.substr(12, 8), std::string(reinterpret_cast<const char*>(v.iv), 8));
    const size_t n = env.size() - 20 - 32;
    ASSERT_EQ(n % 8, 0u);

    // Keys and tag, derived here from the key text by the format's definition.
    const std::string k = Unhex(v.key_text);
    const std::string cipher_key = Hmac(k, "kdx/v1/cipher").substr(0, 16);
    const std::string mac_key = Hmac(k, "kdx/v1/mac");
    EXPECT_EQ(env.substr(20 + n), Hmac(mac_key, env.substr(0, 20 + n)));

    // Decrypt, unpad, decompress.
    blowfish_ctx bf;
    blowfish128_set_key(&bf, U8(cipher_key));
    uint8_t iv[8];
    std::memcpy(iv, v.iv, 8);
    std::string padded(n, '\0');
    cbc_decrypt(&bf, reinterpret_cast<nettle_cipher_func*>(blowfish_decrypt), 8, iv, n,
                reinterpret_cast<uint8_t*>(padded.data()), U8(env) + 20);
    const int pad = padded.back();
    ASSERT_GE(pad, 1);
    ASSERT_LE(pad, 8);
    EXPECT_EQ(padded.substr(n - pad), std::string(pad, static_cast<char>(pad)));
    const std::string payload = padded.substr(0, n - pad);
    if (v.compressed) {
      std::string plain(msg.size(), '\0');
      size_t got = ZSTD_decompress(plain.data(), plain.size(), payload.data(), payload.size());
      ASSERT_FALSE(ZSTD_isError(got)) << ZSTD_getErrorName(got);
      plain.resize(got);
      EXPECT_EQ(plain, msg);
    } else {
      EXPECT_EQ(payload, msg);
    }

    // The codec opens the file and re-seals the message to the same bytes. zstd promises
    // a stable format, not stable output: the compressed vector is compared whole only
    // when this zstd compresses the message as the one that made the file.
    EnvelopeCodec codec(std::make_shared<const EnvelopeKeys>(v.key_text), EnvelopeOptions{});
    EXPECT_EQ(codec.Open(env), msg);
    std::string resealed;
    codec.Seal(msg, resealed, v.iv);
    std::string ours(ZSTD_compressBound(msg.size()), '\0');
    ours.resize(ZSTD_compress(ours.data(), ours.size(), msg.data(), msg.size(), 1));
    if (!v.compressed || ours == payload) {
      EXPECT_EQ(resealed, env);
    } else {
      EXPECT_EQ(resealed.substr(0, 20), env.substr(0, 20));
      EXPECT_EQ(codec.Open(resealed), msg);
    }
  }
}

}  // namespace
}  // namespace kdx::wire
