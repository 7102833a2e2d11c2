#include "sql_scanner.h"

#include <cctype>

namespace kdx::cli {
namespace {

bool IsWordChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || u >= 0x80;
}

std::string Trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

}  // namespace

// The lexer behind both the scanner and SqlWords: one character at a time, with the state
// kept between calls so that a quote or comment may span lines.
struct Lexer {
  enum class State { kCode, kSingle, kDouble, kBacktick, kBracket, kLineComment,
                     kBlockComment, kDollar };
  State state = State::kCode;
  std::string word;  // the word being read, lower case
  std::string tag;   // the open dollar quote, "$tag$"
  std::string held;  // "$tag" read so far while a dollar quote may be opening
  char previous = 0;

  // Reads `c` at position `i` of `text`; calls on_word(word) for each word that ends in
  // code, and answers true for a ";" in code (which also ends a word).
  template <typename OnWord>
  bool Step(std::string_view text, size_t i, OnWord&& on_word) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : 0;
    switch (state) {
      case State::kSingle:
        if (c == '\'') state = State::kCode;  // '' reopens at once: the same string
        return false;
      case State::kDouble:
        if (c == '"') state = State::kCode;
        return false;
      case State::kBacktick:
        if (c == '`') state = State::kCode;
        return false;
      case State::kBracket:
        if (c == ']') state = State::kCode;
        return false;
      case State::kLineComment:
        if (c == '\n') state = State::kCode;
        return false;
      case State::kBlockComment:
        if (c == '/' && previous == '*') {
          state = State::kCode;
          previous = 0;
        } else {
          previous = c;
        }
        return false;
      case State::kDollar:
        // The body ends at the same tag.
        if (c == '$' && i + 1 >= tag.size() &&
            text.substr(i + 1 - tag.size(), tag.size()) == tag)
          state = State::kCode;
        return false;
      case State::kCode:
        break;
    }
    if (!held.empty()) {
      // Inside "$tag": a word character continues it, "$" completes a dollar quote.
      if (IsWordChar(c) && !(held.size() == 1 && std::isdigit(static_cast<unsigned char>(c)))) {
        held += c;
        return false;
      }
      if (c == '$') {
        tag = held + '$';
        held.clear();
        state = State::kDollar;
        return false;
      }
      held.clear();  // a parameter such as $1 or $name: plain code
    }
    if (IsWordChar(c)) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      previous = c;
      return false;
    }
    if (!word.empty()) {
      on_word(word);
      word.clear();
    }
    bool end = false;
    switch (c) {
      case '\'':
        state = State::kSingle;
        break;
      case '"':
        state = State::kDouble;
        break;
      case '`':
        state = State::kBacktick;
        break;
      case '[':
        state = State::kBracket;
        break;
      case '-':
        if (next == '-') state = State::kLineComment;
        break;
      case '/':
        if (next == '*') {
          state = State::kBlockComment;
          previous = 0;
          return false;
        }
        break;
      case '$':
        // A dollar quote cannot follow a word character ("a$b$" is one identifier).
        // assign(1, '$') rather than = "$": g++ 12 at -O3 takes the copy of a literal
        // into a string for an overlapping one (-Wrestrict).
        if (!IsWordChar(previous)) held.assign(1, '$');
        break;
      case ';':
        end = true;
        break;
      default:
        break;
    }
    previous = c;
    return end;
  }
};

void StatementScanner::Feed(std::string_view text, std::vector<std::string>& done) {
  Lexer lx;
  lx.state = static_cast<Lexer::State>(state_);
  lx.tag = tag_;
  lx.previous = previous_;
  lx.word = word_;
  auto on_word = [this](const std::string& w) {
    if (head_.size() < 3) head_.push_back(w);
    last_word_ = w;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    // Text of the statement itself: anything but blanks outside comments.
    const bool in_comment = lx.state == Lexer::State::kLineComment ||
                            lx.state == Lexer::State::kBlockComment;
    const char c = text[i];
    const bool ends = lx.Step(text, i, on_word);
    const bool opened_comment =
        lx.state == Lexer::State::kLineComment || lx.state == Lexer::State::kBlockComment;
    if (!in_comment && !opened_comment && !ends && !std::isspace(static_cast<unsigned char>(c)))
      has_content_ = true;
    if (!ends) {
      text_ += c;
      continue;
    }
    // A trigger's body holds statements: only the ";" after its END ends it.
    size_t k = head_.size() > 1 && (head_[1] == "temp" || head_[1] == "temporary") ? 2 : 1;
    const bool trigger = !head_.empty() && head_[0] == "create" && head_.size() > k &&
                         head_[k] == "trigger";
    if (trigger && last_word_ != "end") {
      text_ += c;
      continue;
    }
    std::string statement = Trimmed(text_);
    if (has_content_) done.push_back(std::move(statement));
    text_.clear();
    has_content_ = false;
    head_.clear();
    last_word_.clear();
  }
  state_ = static_cast<State>(lx.state);
  tag_ = lx.tag;
  previous_ = lx.previous;
  word_ = lx.word;
  // A word that reaches the end of the text goes on in the next line only if no line end
  // came between; lines end with "\n", so the word is complete.
  if (!word_.empty() && !text.empty() && !IsWordChar(text.back())) word_.clear();
}

std::string StatementScanner::TakeRest() {
  std::string rest = has_content_ ? Trimmed(text_) : std::string();
  Clear();
  return rest;
}

void StatementScanner::Clear() {
  *this = StatementScanner();
}

std::vector<std::string> SqlWords(std::string_view sql) {
  std::vector<std::string> words;
  Lexer lx;
  auto on_word = [&words](const std::string& w) { words.push_back(w); };
  for (size_t i = 0; i < sql.size(); ++i) lx.Step(sql, i, on_word);
  if (!lx.word.empty() && lx.state == Lexer::State::kCode) words.push_back(lx.word);
  return words;
}

}  // namespace kdx::cli
