// Golden envelopes under tests/data/golden (see its README.md): each NAME.env is the
// envelope of NAME.msg under a fixed key text and IV (version 1) or salt and time
// (version 2, NAME_v2.env). The test re-derives the keys, checks
// the header, recomputes the tag and decrypts with Nettle directly (not through the
// envelope code), then checks that the codec opens the file and re-seals the message to
// the same bytes.
#include <gtest/gtest.h>
#include <nettle/blowfish.h>
#include <nettle/cbc.h>
#include <nettle/gcm.h>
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
  const char* msg = nullptr;  // the message file's name when it is not the vector's
  uint16_t key_number = 0;
};

const Vector kVectors[] = {
    {"check_connection_request", "6b64782d676f6c64656e2d6b6579", {0, 1, 2, 3, 4, 5, 6, 7}, false},
    {"get_table_names_response", "0BADC0DE", {8, 9, 10, 11, 12, 13, 14, 15}, false},
    {"get_data_and_schema_response",
     "6b64782d676f6c64656e2d6b6579",
     {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7},
     true},
    {"check_connection_request_k1", "6b64782d676f6c64656e2d6b6579", {0, 1, 2, 3, 4, 5, 6, 7},
     false, "check_connection_request", 1},
};

// Bytes 6-7: the key number, little-endian.
std::string KeyNumberBytes(uint16_t number) {
  return {static_cast<char>(number & 0xFF), static_cast<char>(number >> 8)};
}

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
    const std::string msg = ReadFile(std::string(v.msg ? v.msg : v.name) + ".msg");
    ASSERT_GE(env.size(), 60u);

    // Header.
    EXPECT_EQ(env.substr(0, 4), "KDXE");
    EXPECT_EQ(env[4], 1);
    EXPECT_EQ(env[5], v.compressed ? 1 : 0);
    EXPECT_EQ(env.substr(6, 2), KeyNumberBytes(v.key_number));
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
    std::string opened;
    EXPECT_EQ(codec.Open(env, opened).key_number, v.key_number);
    EXPECT_EQ(opened, msg);
    EXPECT_EQ(EnvelopeCodec::KeyNumberOf(env), v.key_number);
    std::string resealed;
    SealParams p;
    p.fixed_iv = v.iv;
    p.key_number = v.key_number;
    codec.Seal(msg, resealed, p);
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

struct VectorV2 {
  const char* name;
  const char* msg;
  const char* key_text;
  const char* salt_hex;
  int64_t time_us;
  const char* answer_to_hex;  // empty: a request
  bool compressed;
  uint16_t key_number = 0;
};

const VectorV2 kVectorsV2[] = {
    {"check_connection_request_v2", "check_connection_request", "6b64782d676f6c64656e2d6b6579",
     "000102030405060708090a0b0c0d0e0f", 1767225600000000, "", false},
    {"get_table_names_response_v2", "get_table_names_response", "0BADC0DE",
     "101112131415161718191a1b1c1d1e1f", 1767225600250000, "000102030405060708090a0b0c0d0e0f",
     false},
    {"get_data_and_schema_response_v2", "get_data_and_schema_response",
     "6b64782d676f6c64656e2d6b6579", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", 1767225601000000,
     "000102030405060708090a0b0c0d0e0f", true},
    {"check_connection_request_v2_k1", "check_connection_request", "6b64782d676f6c64656e2d6b6579",
     "000102030405060708090a0b0c0d0e0f", 1767225600000000, "", false, 1},
};

Salt SaltOf(const char* hex) {
  const std::string bytes = Unhex(hex);
  Salt s{};
  std::memcpy(s.data(), bytes.data(), s.size());
  return s;
}

TEST(Golden, Version2EnvelopesMatchTheFormatByteForByte) {
  for (const VectorV2& v : kVectorsV2) {
    SCOPED_TRACE(v.name);
    const std::string env = ReadFile(std::string(v.name) + ".env");
    const std::string msg = ReadFile(std::string(v.msg) + ".msg");
    const bool answer = v.answer_to_hex[0] != '\0';
    ASSERT_GE(env.size(), 52u);

    // Header: magic, version 2, flags, key number, plain size, time, salt.
    EXPECT_EQ(env.substr(0, 4), "KDXE");
    EXPECT_EQ(env[4], 2);
    EXPECT_EQ(env[5], (v.compressed ? 1 : 0) | (answer ? 2 : 0));
    EXPECT_EQ(env.substr(6, 2), KeyNumberBytes(v.key_number));
    EXPECT_EQ(U32At(env, 8), msg.size());
    uint64_t time = 0;
    for (int i = 7; i >= 0; --i) time = time << 8 | U8(env)[12 + i];
    EXPECT_EQ(static_cast<int64_t>(time), v.time_us);
    EXPECT_EQ(env.substr(20, 16), Unhex(v.salt_hex));

    // The envelope key, the authenticated data and GCM, here from the format's definition.
    const std::string key = Hmac(Unhex(v.key_text), "kdx/v2/aes" + Unhex(v.salt_hex));
    const std::string aad = env.substr(0, 36) + Unhex(v.answer_to_hex);
    const size_t n = env.size() - 36 - 16;
    gcm_aes256_ctx gcm;
    gcm_aes256_set_key(&gcm, U8(key));
    const uint8_t nonce[12] = {};
    gcm_aes256_set_iv(&gcm, sizeof nonce, nonce);
    gcm_aes256_update(&gcm, aad.size(), U8(aad));
    std::string payload(n, '\0');
    gcm_aes256_decrypt(&gcm, n, reinterpret_cast<uint8_t*>(payload.data()), U8(env) + 36);
    std::string tag(16, '\0');
    gcm_aes256_digest(&gcm, 16, reinterpret_cast<uint8_t*>(tag.data()));
    EXPECT_EQ(tag, env.substr(36 + n));
    if (v.compressed) {
      std::string plain(msg.size(), '\0');
      const size_t got = ZSTD_decompress(plain.data(), plain.size(), payload.data(), n);
      ASSERT_FALSE(ZSTD_isError(got)) << ZSTD_getErrorName(got);
      plain.resize(got);
      EXPECT_EQ(plain, msg);
    } else {
      EXPECT_EQ(payload, msg);
    }

    // The codec opens the file and re-seals it to the same bytes (the compressed vector
    // whole only when this zstd compresses as the one that made it).
    EnvelopeCodec codec(std::make_shared<const EnvelopeKeys>(v.key_text), EnvelopeOptions{});
    const Salt answer_to = SaltOf(answer ? v.answer_to_hex : "00000000000000000000000000000000");
    std::string opened;
    const EnvelopeInfo info = codec.Open(env, opened, answer ? &answer_to : nullptr);
    EXPECT_EQ(opened, msg);
    EXPECT_EQ(info.time_us, v.time_us);
    EXPECT_EQ(info.salt, SaltOf(v.salt_hex));
    EXPECT_EQ(info.key_number, v.key_number);
    const Salt salt = SaltOf(v.salt_hex);
    SealParams p;
    p.version = 2;
    p.answer_to = answer ? &answer_to : nullptr;
    p.fixed_salt = &salt;
    p.fixed_time_us = v.time_us;
    p.key_number = v.key_number;
    std::string resealed;
    codec.Seal(msg, resealed, p);
    std::string ours(ZSTD_compressBound(msg.size()), '\0');
    ours.resize(ZSTD_compress(ours.data(), ours.size(), msg.data(), msg.size(), 1));
    if (!v.compressed || ours == payload) {
      EXPECT_EQ(resealed, env);
    } else {
      EXPECT_EQ(resealed.substr(0, 36), env.substr(0, 36));
    }
  }
}

}  // namespace
}  // namespace kdx::wire
