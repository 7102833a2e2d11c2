// Where SQL statements end in text typed or read line by line, for the shell.
//
// A statement ends at a ";" that is outside quotes ('...', "...", `...`, [...]), comments
// (-- to the end of the line, /* ... */) and PostgreSQL dollar-quoted bodies ($$...$$,
// $tag$...$tag$). A CREATE TRIGGER statement ends only at a ";" that follows its END, as
// its body holds statements of its own. This is the rule of sqlite3_complete(), written
// here because kdx does not link SQLite (the client reaches databases only through the
// service), extended with PostgreSQL's dollar quotes.
#ifndef KDX_TOOLS_KDX_SQL_SCANNER_H_
#define KDX_TOOLS_KDX_SQL_SCANNER_H_

#include <string>
#include <string_view>
#include <vector>

namespace kdx::cli {

class StatementScanner {
 public:
  // Takes `text` (one or more lines, line ends included) and appends every statement it
  // completes to `done`: the text before its ";", trimmed, comments kept. Statements that
  // hold nothing but blanks and comments are dropped.
  void Feed(std::string_view text, std::vector<std::string>& done);
  // True while text of an unfinished statement is held (blanks and comments alone do not
  // count): the shell then shows its continuation prompt.
  bool Pending() const { return has_content_; }
  // The unfinished statement, trimmed ("" when none), and a fresh start.
  std::string TakeRest();
  // Forgets the unfinished statement.
  void Clear();

 private:
  enum class State { kCode, kSingle, kDouble, kBacktick, kBracket, kLineComment, kBlockComment,
                     kDollar };
  void EndWord();

  State state_ = State::kCode;
  std::string text_;      // the statement so far
  bool has_content_ = false;
  std::string word_;      // the word being read (lower case)
  std::vector<std::string> head_;  // the statement's first three words
  std::string last_word_;
  std::string tag_;       // the dollar quote's tag, "$tag$"
  char previous_ = 0;     // the previous character in code
};

// The words of `sql` outside quotes and comments, in lower case, in order: what the shell
// decides by (the first word, a RETURNING clause).
std::vector<std::string> SqlWords(std::string_view sql);

}  // namespace kdx::cli

#endif  // KDX_TOOLS_KDX_SQL_SCANNER_H_
