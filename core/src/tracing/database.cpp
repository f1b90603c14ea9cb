#include "tracing/database.hpp"

#include <cctype>

namespace tracing::db {
namespace {

// The tokens and states of SQLite's own statement-completeness rule, which
// also knows that a CREATE TRIGGER body holds semicolons until its END.
enum Token { kSemi, kWs, kOther, kExplain, kCreate, kTemp, kTrigger, kEnd };
constexpr unsigned char kTrans[8][8] = {
    /* Token:      SEMI WS OTHER EXPLAIN CREATE TEMP TRIGGER END */
    /* 0 INVALID */ {1, 0, 2, 3, 4, 2, 2, 2},
    /* 1 START   */ {1, 1, 2, 3, 4, 2, 2, 2},
    /* 2 NORMAL  */ {1, 2, 2, 2, 2, 2, 2, 2},
    /* 3 EXPLAIN */ {1, 3, 3, 2, 4, 2, 2, 2},
    /* 4 CREATE  */ {1, 4, 2, 2, 2, 4, 5, 2},
    /* 5 TRIGGER */ {6, 5, 5, 5, 5, 5, 5, 5},
    /* 6 SEMI    */ {6, 6, 5, 5, 5, 5, 5, 7},
    /* 7 END     */ {1, 7, 5, 5, 5, 5, 5, 5},
};

bool is_id_char(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

bool word_is(std::string_view w, std::string_view lower) {
  if (w.size() != lower.size()) return false;
  for (std::size_t i = 0; i < w.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(w[i])) != lower[i]) return false;
  return true;
}

// The next token at `i` (advanced past it); false at the end of the text or
// inside an unterminated quote or block comment (the rest is one token
// then: never complete).
bool next_token(std::string_view s, std::size_t& i, Token& t, bool& unterminated) {
  unterminated = false;
  if (i >= s.size()) return false;
  const char c = s[i];
  switch (c) {
    case ';':
      ++i;
      t = kSemi;
      return true;
    case ' ': case '\t': case '\n': case '\f': case '\r':
      ++i;
      t = kWs;
      return true;
    case '/':
      if (i + 1 < s.size() && s[i + 1] == '*') {
        const auto end = s.find("*/", i + 2);
        if (end == std::string_view::npos) {
          i = s.size();
          unterminated = true;
          t = kOther;
          return true;
        }
        i = end + 2;
        t = kWs;
        return true;
      }
      ++i;
      t = kOther;
      return true;
    case '-':
      if (i + 1 < s.size() && s[i + 1] == '-') {
        const auto end = s.find('\n', i);
        i = end == std::string_view::npos ? s.size() : end + 1;
        t = kWs;
        return true;
      }
      ++i;
      t = kOther;
      return true;
    case '[': case '`': case '"': case '\'': {
      const char close = c == '[' ? ']' : c;
      const auto end = s.find(close, i + 1);
      if (end == std::string_view::npos) {
        i = s.size();
        unterminated = true;
      } else {
        i = end + 1;
      }
      t = kOther;
      return true;
    }
    default:
      break;
  }
  if (!is_id_char(static_cast<unsigned char>(c))) {
    ++i;
    t = kOther;
    return true;
  }
  const std::size_t start = i;
  while (i < s.size() && is_id_char(static_cast<unsigned char>(s[i]))) ++i;
  const std::string_view w = s.substr(start, i - start);
  if (word_is(w, "create")) t = kCreate;
  else if (word_is(w, "trigger")) t = kTrigger;
  else if (word_is(w, "temp") || word_is(w, "temporary")) t = kTemp;
  else if (word_is(w, "end")) t = kEnd;
  else if (word_is(w, "explain")) t = kExplain;
  else t = kOther;
  return true;
}

}  // namespace

TracingResult<std::vector<StmtResult>> Connection::run_inline(std::span<const Stmt>, bool) {
  return err(TracingError::internal("this connection cannot run statements inline"));
}

StatementSplit split_first_statement(std::string_view sql) {
  unsigned state = 0;
  std::size_t i = 0;
  Token t{};
  bool unterminated = false;
  while (next_token(sql, i, t, unterminated)) {
    if (unterminated) return {sql, false};
    state = kTrans[state][t];
    if (state == 1 && t == kSemi) {
      const std::string_view first = sql.substr(0, i);
      // Anything but blanks, comments and semicolons after it is another
      // statement.
      while (next_token(sql, i, t, unterminated)) {
        if (unterminated || (t != kWs && t != kSemi)) return {first, true};
      }
      return {first, false};
    }
  }
  return {sql, false};
}

}  // namespace tracing::db
