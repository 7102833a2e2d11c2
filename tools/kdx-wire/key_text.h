// Where kdx-wire takes the envelope key text from. The text is a secret: it never appears
// in an error text, and the preferred sources (a file, the environment) keep it out of the
// process list that other users of the machine can read.
#ifndef KDX_TOOLS_KDX_WIRE_KEY_TEXT_H_
#define KDX_TOOLS_KDX_WIRE_KEY_TEXT_H_

#include <optional>
#include <string>

namespace kdx::wiretool {

struct KeyTextSources {
  std::optional<std::string> file;          // --key-text-file: path of a file holding the text
  std::optional<std::string> command_line;  // --key-text: visible to other users in `ps`
  std::optional<std::string> environment;   // KDX_KEY_TEXT, when set and not empty
};

// The key text from the file, else the command line, else the environment; white space
// around the text in a file is dropped. Throws kdx::Exception when both options are given
// ("Give only one of --key-text-file and --key-text"), when there is no source ("No key
// text: ..."), or when the file cannot be read or holds more than 4096 bytes. Whether the
// text is a valid key is checked by wire::EnvelopeKeys.
std::string ResolveKeyText(const KeyTextSources& sources);

}  // namespace kdx::wiretool

#endif  // KDX_TOOLS_KDX_WIRE_KEY_TEXT_H_
