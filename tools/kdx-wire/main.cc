// kdx-wire: decodes a KDX envelope (or a bare message) read on standard input into its
// JSON form, and encodes the JSON form back into an envelope, using the contract's table
// of operations for the types. Usage and the JSON form: docs/kdx-wire.md.
//
// Exit status: 0 on success, 1 when the input cannot be decoded or encoded (the reason on
// standard error, prefixed "kdx-wire: "), 2 for a command-line error.

#include <CLI/CLI.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kdx/exception.h"
#include "key_text.h"
#include "wire/envelope.h"
#include "wire_json.h"

namespace {

using kdx::wiretool::Json;

struct Options {
  std::string key_text_file;
  std::string key_text;
  bool plain = false;
  bool compact = false;
  std::string iv;
  bool no_compression = false;
  std::string cipher = "blowfish";  // encode: blowfish (version 1) or aes256gcm (version 2)
  std::string salt;                 // encode, version 2: fixed salt (tests only)
  int64_t time_us = 0;              // encode, version 2: fixed sealing time (tests only)
  std::string answer_to;            // version 2: the salt of the request an answer answers
  int key_number = 0;               // encode: bytes 6-7, the number of the key text's key
};

std::string ReadStandardInput() {
  std::string data;
  char buffer[1 << 16];
  for (;;) {
    size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
    data.append(buffer, n);
    if (n < sizeof buffer) break;
  }
  if (std::ferror(stdin)) throw kdx::Exception("Cannot read standard input");
  return data;
}

void WriteStandardOutput(std::string_view data) {
  if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size() || std::fflush(stdout) != 0)
    throw kdx::Exception("Cannot write standard output");
}

std::unique_ptr<kdx::wire::EnvelopeCodec> MakeCodec(const Options& options,
                                                    const CLI::App& command) {
  kdx::wiretool::KeyTextSources sources;
  if (command.count("--key-text-file")) sources.file = options.key_text_file;
  if (command.count("--key-text")) sources.command_line = options.key_text;
  if (const char* env = std::getenv("KDX_KEY_TEXT")) sources.environment = env;
  auto keys =
      std::make_shared<const kdx::wire::EnvelopeKeys>(kdx::wiretool::ResolveKeyText(sources));
  kdx::wire::EnvelopeOptions envelope_options;
  envelope_options.use_compression = !options.no_compression;
  return std::make_unique<kdx::wire::EnvelopeCodec>(std::move(keys), envelope_options);
}

// The N bytes that 2N hexadecimal characters spell; `option` names the option in the error.
template <size_t N>
std::array<uint8_t, N> ParseHex(const std::string& hex, const char* option) {
  std::array<uint8_t, N> iv{};
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  bool ok = hex.size() == 2 * iv.size();
  for (size_t i = 0; ok && i < iv.size(); ++i) {
    int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    if (ok) iv[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (!ok)
    throw kdx::Exception(std::string(option) + " needs exactly " + std::to_string(2 * N) +
                         " hexadecimal characters (" + std::to_string(N) + " bytes)");
  return iv;
}

std::optional<kdx::wire::Salt> AnswerTo(const Options& options, const CLI::App& command) {
  if (!command.count("--answer-to")) return std::nullopt;
  return ParseHex<kdx::wire::kSaltSize>(options.answer_to, "--answer-to");
}

void Decode(const Options& options, const CLI::App& command) {
  std::unique_ptr<kdx::wire::EnvelopeCodec> codec;
  if (!options.plain) codec = MakeCodec(options, command);
  std::string input = ReadStandardInput();
  std::string message;
  if (codec) {
    const auto answer_to = AnswerTo(options, command);
    try {
      const kdx::wire::EnvelopeInfo info =
          codec->Open(input, message, answer_to ? &*answer_to : nullptr);
      // The JSON is the message's; the envelope's key number, when not the default key's,
      // is told beside it.
      if (info.key_number != 0) std::fprintf(stderr, "key number %u\n", info.key_number);
    } catch (const kdx::DecodeException& e) {
      // An answer of version 2 opens only with the salt of its request.
      if (!answer_to && input.size() > 5 && input[4] == kdx::wire::kEnvelopeVersionAes &&
          (input[5] & kdx::wire::kFlagAnswer))
        throw kdx::DecodeException(std::string(e.what()) +
                                   "; give the request's salt with --answer-to HEX32");
      throw;
    }
  } else
    message = std::move(input);
  WriteStandardOutput(
      kdx::wiretool::FormatJson(kdx::wiretool::MessageToJson(message), options.compact));
}

void Encode(const Options& options, const CLI::App& command) {
  std::unique_ptr<kdx::wire::EnvelopeCodec> codec;
  std::optional<std::array<uint8_t, kdx::wire::kIvSize>> iv;
  std::optional<kdx::wire::Salt> salt, answer_to;
  kdx::wire::SealParams params;
  if (!options.plain) {
    params.version = options.cipher == "aes256gcm" ? kdx::wire::kEnvelopeVersionAes
                                                   : kdx::wire::kEnvelopeVersion;
    params.key_number = static_cast<uint16_t>(options.key_number);
    if (command.count("--iv")) iv = ParseHex<kdx::wire::kIvSize>(options.iv, "--iv");
    if (command.count("--salt")) salt = ParseHex<kdx::wire::kSaltSize>(options.salt, "--salt");
    answer_to = AnswerTo(options, command);
    if (params.version == kdx::wire::kEnvelopeVersion && (salt || answer_to || command.count("--time")))
      throw kdx::Exception("--salt, --time and --answer-to need --cipher aes256gcm");
    if (params.version == kdx::wire::kEnvelopeVersionAes && iv)
      throw kdx::Exception("--iv is for --cipher blowfish; aes256gcm takes --salt");
    params.fixed_iv = iv ? iv->data() : nullptr;
    params.fixed_salt = salt ? &*salt : nullptr;
    params.answer_to = answer_to ? &*answer_to : nullptr;
    if (command.count("--time")) params.fixed_time_us = options.time_us;
    codec = MakeCodec(options, command);
  }
  const std::string message =
      kdx::wiretool::JsonToMessage(kdx::wiretool::ParseJson(ReadStandardInput()));
  if (!codec) {
    WriteStandardOutput(message);
    return;
  }
  std::string envelope;
  codec->Seal(message, envelope, params);
  WriteStandardOutput(envelope);
}

// Blanks the value of --key-text in the process's argument list once it has been parsed,
// which shortens the time it shows in `ps`; it was visible until then, which is why the
// file and the environment variable are the documented ways.
void HideKeyTextArgument(int argc, char** argv) {
  constexpr std::string_view kOption = "--key-text";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == kOption && i + 1 < argc) {
      std::memset(argv[i + 1], 'x', std::strlen(argv[i + 1]));
    } else if (arg.size() > kOption.size() && arg.substr(0, kOption.size() + 1) == "--key-text=") {
      std::memset(argv[i] + kOption.size() + 1, 'x', arg.size() - kOption.size() - 1);
    }
  }
}

void AddKeyOptions(CLI::App& command, Options& options) {
  auto* file = command.add_option("--key-text-file", options.key_text_file,
                                  "File holding the key text (hexadecimal); the preferred way");
  auto* text = command.add_option(
      "--key-text", options.key_text,
      "The key text itself. Other users of the machine can see it in the process list: prefer "
      "--key-text-file or the KDX_KEY_TEXT environment variable");
  file->excludes(text);
  auto* plain = command.add_flag("--plain", options.plain,
                                 "Bare message bytes instead of an envelope; no key needed");
  plain->excludes(file);
  plain->excludes(text);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Decodes a KDX envelope to JSON and encodes JSON to an envelope.\n"
      "The key text comes from --key-text-file, else --key-text, else KDX_KEY_TEXT.",
      "kdx-wire"};
  app.require_subcommand(1);
  Options options;

  CLI::App* decode = app.add_subcommand(
      "decode", "Read one envelope on standard input and print its message as JSON");
  AddKeyOptions(*decode, options);
  decode->add_flag("--compact", options.compact, "Print the JSON on one line");
  auto* decode_answer_to = decode->add_option("--answer-to", options.answer_to,
                     "Version 2: the salt (32 hexadecimal characters) of the request that the "
                     "answer read answers");
  decode->get_option("--plain")->excludes(decode_answer_to);

  CLI::App* encode = app.add_subcommand(
      "encode", "Read a message as JSON on standard input and write its envelope");
  AddKeyOptions(*encode, options);
  auto* iv = encode->add_option("--iv", options.iv,
                                "Fixed IV as 16 hexadecimal characters, for reproducible output "
                                "(tests only: a real envelope needs a fresh IV)");
  auto* no_compression =
      encode->add_flag("--no-compression", options.no_compression, "Never compress the message");
  auto* cipher = encode->add_option("--cipher", options.cipher,
                                    "blowfish (envelope version 1, the default) or aes256gcm "
                                    "(envelope version 2)")
                     ->check(CLI::IsMember({"blowfish", "aes256gcm"}));
  auto* salt = encode->add_option(
      "--salt", options.salt,
      "aes256gcm: fixed salt as 32 hexadecimal characters (tests only: a real envelope needs a "
      "fresh salt)");
  auto* time = encode->add_option("--time", options.time_us,
                                  "aes256gcm: fixed sealing time, microseconds since 1970 (UTC)");
  auto* answer_to = encode->add_option(
      "--answer-to", options.answer_to,
      "aes256gcm: seal an answer to the request with this salt (32 hexadecimal characters)");
  auto* key_number = encode->add_option(
      "--key-number", options.key_number,
      "the number of the key text's key, written in the envelope (0 to 65535; default 0, the "
      "service's default key)")
      ->check(CLI::Range(0, 65535));
  for (CLI::Option* o : {cipher, salt, time, answer_to, key_number}) encode->get_option("--plain")->excludes(o);
  encode->get_option("--plain")->excludes(iv);
  encode->get_option("--plain")->excludes(no_compression);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  HideKeyTextArgument(argc, argv);

  try {
    if (decode->parsed())
      Decode(options, *decode);
    else
      Encode(options, *encode);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kdx-wire: %s\n", e.what());
    return 1;
  }
  return 0;
}
