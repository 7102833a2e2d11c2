// kdx_seal: writes one sealed request body (a version-1 envelope by default) to a file, for
// the load tests that send requests no client of the library would build: huge or
// unprintable interface and method names, values that expand a thousandfold.
//
//   kdx_seal --key-file FILE --out FILE [--version 1|2] [--interface TEXT] [--method TEXT]
//            [--uncompressed] VALUE...
//
// VALUE is s:TEXT (a String) or b:TEXT (a Binary that is present). In any TEXT, {N} stands
// for N bytes 'x', so that a 256 MiB value is spelt in a few characters. The interface
// defaults to the service's. Prints the body's size and the message's (plain) size.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "contract/operations.h"
#include "wire/codec.h"
#include "wire/envelope.h"
#include "wire/message.h"

namespace {

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "kdx_seal: %s\n", why.c_str());
  std::exit(2);
}

// TEXT with each {N} replaced by N bytes 'x'.
std::string Expand(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find('{', i);
    const size_t close = open == std::string::npos ? open : text.find('}', open);
    if (close == std::string::npos) {
      out.append(text, i);
      break;
    }
    out.append(text, i, open - i);
    out.append(std::stoull(text.substr(open + 1, close - open - 1)), 'x');
    i = close + 1;
  }
  return out;
}

std::string ReadKey(const std::string& path) {
  std::ifstream in(path);
  std::string key;
  in >> key;
  if (key.empty()) Usage("no key text in " + path);
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  std::string key_file, out_file, interface_name = kdx::contract::kServiceName,
                                  method = "CheckConnection";
  int version = 1;
  bool compress = true;
  std::vector<std::string> values;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--key-file") key_file = value();
    else if (a == "--out") out_file = value();
    else if (a == "--version") version = std::stoi(value());
    else if (a == "--interface") interface_name = value();
    else if (a == "--method") method = value();
    else if (a == "--uncompressed") compress = false;
    else if (a.rfind("s:", 0) == 0 || a.rfind("b:", 0) == 0) values.push_back(a);
    else Usage("unknown argument " + a);
  }
  if (key_file.empty() || out_file.empty()) Usage("--key-file and --out are needed");

  std::string message;
  {
    kdx::wire::Writer w(message);
    kdx::wire::WriteMessageHeader(w, kdx::wire::MessageKind::Request, Expand(interface_name),
                                  Expand(method));
    for (const std::string& v : values) {
      std::string text = Expand(v.substr(2));
      if (v[0] == 's') w.String(text);
      else w.Binary(kdx::wire::Binary(std::move(text)));
    }
  }
  kdx::wire::EnvelopeOptions options;
  options.use_compression = compress;
  kdx::wire::EnvelopeCodec codec(std::make_shared<const kdx::wire::EnvelopeKeys>(ReadKey(key_file)),
                                 options);
  std::string body;
  kdx::wire::SealParams params;
  params.version = static_cast<uint8_t>(version);
  codec.Seal(message, body, params);
  std::ofstream out(out_file, std::ios::binary);
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
  if (!out.flush()) Usage("cannot write " + out_file);
  std::printf("{\"body_bytes\": %zu, \"plain_bytes\": %zu}\n", body.size(), message.size());
  return 0;
}
