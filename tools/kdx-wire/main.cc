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

// The 8 IV bytes that 16 hexadecimal characters spell.
std::array<uint8_t, kdx::wire::kIvSize> ParseIv(const std::string& hex) {
  std::array<uint8_t, kdx::wire::kIvSize> iv{};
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
  if (!ok) throw kdx::Exception("--iv needs exactly 16 hexadecimal characters (8 bytes)");
  return iv;
}

void Decode(const Options& options, const CLI::App& command) {
  std::unique_ptr<kdx::wire::EnvelopeCodec> codec;
  if (!options.plain) codec = MakeCodec(options, command);
  std::string input = ReadStandardInput();
  std::string message;
  if (codec)
    codec->Open(input, message);
  else
    message = std::move(input);
  WriteStandardOutput(
      kdx::wiretool::FormatJson(kdx::wiretool::MessageToJson(message), options.compact));
}

void Encode(const Options& options, const CLI::App& command) {
  std::unique_ptr<kdx::wire::EnvelopeCodec> codec;
  std::optional<std::array<uint8_t, kdx::wire::kIvSize>> iv;
  if (!options.plain) {
    if (command.count("--iv")) iv = ParseIv(options.iv);
    codec = MakeCodec(options, command);
  }
  const std::string message =
      kdx::wiretool::JsonToMessage(kdx::wiretool::ParseJson(ReadStandardInput()));
  if (!codec) {
    WriteStandardOutput(message);
    return;
  }
  std::string envelope;
  codec->Seal(message, envelope, iv ? iv->data() : nullptr);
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

  CLI::App* encode = app.add_subcommand(
      "encode", "Read a message as JSON on standard input and write its envelope");
  AddKeyOptions(*encode, options);
  auto* iv = encode->add_option("--iv", options.iv,
                                "Fixed IV as 16 hexadecimal characters, for reproducible output "
                                "(tests only: a real envelope needs a fresh IV)");
  auto* no_compression =
      encode->add_flag("--no-compression", options.no_compression, "Never compress the message");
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
