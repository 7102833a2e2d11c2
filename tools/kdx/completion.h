// Tab completion at the shell's prompt (through libedit's readline interface): dot-commands
// at the start of a line, else SQL keywords and the current data name's table, view and
// column names.
#ifndef KDX_TOOLS_KDX_COMPLETION_H_
#define KDX_TOOLS_KDX_COMPLETION_H_

#include <functional>
#include <string>
#include <vector>

namespace kdx::cli {

// The names Tab offers besides keywords; called at the first Tab for each data name
// (its answer is kept until the data name changes). It may answer nothing, e.g. when the
// service cannot be reached.
using NameSource = std::function<std::vector<std::string>(const std::string& data)>;

// Installs the completion; `data` tells the current data name at each Tab.
void InstallCompletion(NameSource names, std::function<std::string()> data);

// Drops the names kept, so that the next Tab asks again (after a statement that may have
// made or dropped tables).
void ForgetCompletionNames();

// The candidates for `word` (what precedes the cursor back to a blank or punctuation) in a
// line that begins with `line_start` (the text before the word): sorted, without
// duplicates. Keywords take the letter case of the word's first letter.
std::vector<std::string> CompletionsFor(const std::string& line_start, const std::string& word,
                                        const std::vector<std::string>& names);

// The table, view and column names of `data`, asked of the service (the catalogue calls,
// and the database's catalogue for the columns); nothing when it fails.
std::vector<std::string> FetchNames(const std::string& data);

}  // namespace kdx::cli

#endif  // KDX_TOOLS_KDX_COMPLETION_H_
