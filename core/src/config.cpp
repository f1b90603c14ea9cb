#include "config.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "env.hpp"
#include "text.hpp"
#include "urls.hpp"
#include "utils.hpp"

namespace config {
namespace {

// Integers the way the JSON reader produces them: non-negative ones
// unsigned, so values built here compare and convert like parsed ones.
Json json_int(std::int64_t v) {
  if (v >= 0) return Json(static_cast<std::uint64_t>(v));
  return Json(v);
}

std::optional<std::int64_t> as_i64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  }
  return std::nullopt;
}

const Json* find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool has(const Json& obj, std::string_view key) { return find(obj, key) != nullptr; }

const std::string* find_string(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// ---------------------------------------------------------------- TOML
//
// toml++ keeps a datetime's offset as minutes only, so "+00:00" and "Z" look
// alike; the text of the value in the source tells them apart.

class SourceIndex {
 public:
  explicit SourceIndex(std::string_view text) : text_(text) {
    // The reader skips a byte order mark before counting columns.
    std::size_t i = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    line_starts_.push_back(i);
    bool ascii = true;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '\n') {
        line_ascii_.push_back(ascii);
        line_starts_.push_back(i + 1);
        ascii = true;
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        ascii = false;
      }
    }
    line_ascii_.push_back(ascii);
  }

  // Byte offset of a 1-based line and a 1-based column counted in characters.
  std::optional<std::size_t> offset(const toml::source_position& pos) const {
    if (pos.line == 0 || pos.line > line_starts_.size() || pos.column == 0) return std::nullopt;
    const std::size_t line = pos.line - 1;
    const std::size_t start = line_starts_[line];
    const std::size_t end = line + 1 < line_starts_.size() ? line_starts_[line + 1] : text_.size();
    const std::size_t col = pos.column - 1;
    if (line_ascii_[line]) {
      if (start + col > end) return std::nullopt;
      return start + col;
    }
    // Lines with other characters get a column table once, so a long line
    // with many datetimes is not walked again for each of them.
    std::vector<std::size_t>& columns = columns_[line];
    if (columns.empty()) {
      for (std::size_t i = start; i < end; ++i) {
        if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) columns.push_back(i);
      }
      columns.push_back(end);
    }
    if (col >= columns.size()) return std::nullopt;
    return columns[col];
  }

  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
  std::vector<std::size_t> line_starts_;
  std::vector<bool> line_ascii_;
  mutable std::unordered_map<std::size_t, std::vector<std::size_t>> columns_;
};

void append_date(std::string& out, const toml::date& d) {
  out += fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

void append_time(std::string& out, const toml::time& t) {
  out += fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  if (t.nanosecond != 0) {
    std::string frac = fmt::format("{:09}", t.nanosecond);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
}

// "Z" or "+hh:mm"/"-hh:mm" as the source wrote it.
void append_offset(std::string& out, const toml::time_offset& off, const toml::source_region& where,
                   const SourceIndex* src) {
  char sign = off.minutes < 0 ? '-' : '+';
  if (src) {
    if (auto end = src->offset(where.end); end && *end >= 6 && *end <= src->text().size()) {
      const char last = src->text()[*end - 1];
      if (last == 'Z' || last == 'z') {
        out += 'Z';
        return;
      }
      const char s = src->text()[*end - 6];
      if (s == '+' || s == '-') sign = s;
    }
  } else if (off.minutes == 0) {
    out += 'Z';
    return;
  }
  const int m = std::abs(static_cast<int>(off.minutes));
  out += fmt::format("{}{:02}:{:02}", sign, m / 60, m % 60);
}

// The reader's style of message, for a document that nests too deep.
std::string nesting_message(std::string_view scope) {
  return fmt::format("Error while parsing {}: exceeded maximum nesting depth of {}", scope, kMaxNestingDepth);
}

CoreError too_deep(const toml::node& node, const SourceIndex* src) {
  if (src == nullptr) return CoreError::config(fmt::format("exceeded maximum nesting depth of {}", kMaxNestingDepth));
  const bool header = node.is_array_of_tables() || (node.is_table() && !node.as_table()->is_inline());
  const auto& pos = node.source().begin;
  return CoreError::config(fmt::format("failed to parse TOML: {} at line {}, column {}",
                                       nesting_message(header ? "table header" : "key-value pair"), pos.line,
                                       pos.column));
}

// A value that holds no other values (arrays and tables are converted by
// `convert`).
CoreResult<Json> convert_leaf(const toml::node& node, const SourceIndex* src) {
  switch (node.type()) {
    case toml::node_type::string:
      return Json(node.as_string()->get());
    case toml::node_type::integer:
      return json_int(node.as_integer()->get());
    case toml::node_type::floating_point: {
      const double d = node.as_floating_point()->get();
      if (!std::isfinite(d)) return err(CoreError::config("invalid float value"));
      return Json(d);
    }
    case toml::node_type::boolean:
      return Json(node.as_boolean()->get());
    case toml::node_type::date: {
      std::string s;
      append_date(s, node.as_date()->get());
      return Json(std::move(s));
    }
    case toml::node_type::time: {
      std::string s;
      append_time(s, node.as_time()->get());
      return Json(std::move(s));
    }
    case toml::node_type::date_time: {
      const toml::date_time& dt = node.as_date_time()->get();
      std::string s;
      append_date(s, dt.date);
      s += 'T';
      append_time(s, dt.time);
      if (dt.offset) append_offset(s, *dt.offset, node.source(), src);
      return Json(std::move(s));
    }
    default:
      return Json();
  }
}

// The whole tree below `root`, depth first in order (so the first failing
// value in key order is the one reported), with a stack of its own: the
// nesting is bounded, but a thread's stack may be small.
CoreResult<Json> convert(const toml::node& root, const SourceIndex* src) {
  struct Item {
    const toml::node* node;
    Json* out;
    std::size_t depth;  // keys and indexes leading to the node
  };
  Json result;
  std::vector<Item> pending{{&root, &result, 0}};
  while (!pending.empty()) {
    const Item item = pending.back();
    pending.pop_back();
    if (item.depth > kMaxNestingDepth) return err(too_deep(*item.node, src));
    const std::size_t first_child = pending.size();
    if (const toml::array* arr = item.node->as_array()) {
      *item.out = Json::array();
      auto& items = item.out->get_ref<Json::array_t&>();
      items.resize(arr->size());  // every slot first, so that their addresses hold
      for (std::size_t i = 0; i < arr->size(); ++i) pending.push_back({&(*arr)[i], &items[i], item.depth + 1});
    } else if (const toml::table* table = item.node->as_table()) {
      *item.out = Json::object();
      auto& members = item.out->get_ref<Json::object_t&>();
      // The table is already in byte order: each key goes at the end.
      for (const auto& [key, child] : *table) {
        Json& slot = members.emplace_hint(members.end(), key.str(), Json())->second;
        pending.push_back({&child, &slot, item.depth + 1});
      }
    } else {
      auto leaf = convert_leaf(*item.node, src);
      if (!leaf) return leaf;
      *item.out = std::move(leaf).value();
    }
    // The first child on top: converted next.
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first_child), pending.end());
  }
  return result;
}

// The reader refuses a decimal float too large for a double (1e400) as a
// syntax error, while the document is well-formed and only its value is not
// finite. Writing the literal as an infinity lets the conversion report it
// like any other non-finite float. Returns false when the error is another.
bool rewrite_overflowing_float(std::string& text, const toml::parse_error& e) {
  static constexpr std::string_view kHead = "Error while parsing floating-point: '";
  static constexpr std::string_view kTail = "' could not be interpreted as a value";
  const std::string_view desc = e.description();
  if (desc.size() <= kHead.size() + kTail.size() || desc.substr(0, kHead.size()) != kHead ||
      desc.substr(desc.size() - kTail.size()) != kTail) {
    return false;
  }
  const std::string_view digits = desc.substr(kHead.size(), desc.size() - kHead.size() - kTail.size());
  const std::optional<std::size_t> end = SourceIndex(text).offset(e.source().begin);
  if (!end || *end > text.size()) return false;
  auto in_literal = [](char c) {
    return (c >= '0' && c <= '9') || c == '_' || c == 'e' || c == 'E' || c == '.' || c == '+' || c == '-';
  };
  std::size_t start = *end;
  while (start > 0 && in_literal(text[start - 1])) --start;
  std::string_view literal(text.data() + start, *end - start);
  std::string sign;
  if (!literal.empty() && (literal[0] == '+' || literal[0] == '-')) {
    sign = literal.substr(0, 1);
    literal.remove_prefix(1);
  }
  std::string plain;
  for (char c : literal) {
    if (c != '_') plain.push_back(c);
  }
  if (plain != digits) return false;
  text.replace(start, *end - start, sign + "inf");
  return true;
}

// The reader caps the nesting of arrays and inline tables, but a table
// header or a dotted key nests one table per component, as deep as the text
// is long, and the reader (when it finishes a document) and the destruction
// of its tree recurse once per level: twenty thousand components overflow
// any thread's stack. So the depth every value would get is measured on the
// text before the reader builds anything.
//
// The measure is exact except below arrays of tables: "[[a]]" followed by
// "[a.b]" puts b under an element of a, one level deeper than its header
// shows. Such levels are at most one per header component, so the tree is
// never more than twice the limit deep, which the reader handles; the
// conversion then refuses it.
class DepthScan {
 public:
  struct Excess {
    std::size_t offset;
    std::string_view scope;
  };

  explicit DepthScan(std::string_view text) : s_(text) {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
  }

  std::optional<Excess> run() {
    std::size_t table_depth = 0;
    for (;;) {
      skip_blank_lines();
      if (at_end()) return std::nullopt;
      const std::size_t start = i_;
      if (s_[i_] == '[') {
        ++i_;
        const bool array_of_tables = peek('[');
        if (array_of_tables) ++i_;
        // [[a.b]]: the array b at depth 2, the table of its new element at 3.
        table_depth = key_path() + (array_of_tables ? 1 : 0);
        if (table_depth > kMaxNestingDepth) return Excess{start, "table header"};
      } else {
        const std::size_t keys = key_path();
        skip_spaces();
        if (keys > 0 && peek('=')) {
          ++i_;
          skip_spaces();
          if (table_depth + keys > kMaxNestingDepth) return Excess{start, "key-value pair"};
          if (auto e = value(table_depth + keys)) return e;
        }
      }
      // Whatever else is on the line (a comment, the time of a date-time,
      // or text the reader will refuse) cannot nest.
      skip_to_line_end();
    }
  }

 private:
  static constexpr std::string_view kBasicDelimiter = R"(""")";
  static constexpr std::string_view kLiteralDelimiter = "'''";

  bool at_end() const { return i_ >= s_.size(); }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }

  void skip_spaces() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }
  void skip_to_line_end() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }
  // Spaces, line breaks and comments.
  void skip_blank_lines() {
    for (;;) {
      skip_spaces();
      if (peek('\n')) {
        ++i_;
      } else if (peek('#')) {
        skip_to_line_end();
      } else {
        return;
      }
    }
  }

  // A basic or literal string, one-line or multi-line, from its opening
  // quote to just after its closing one.
  void skip_string() {
    const char quote = s_[i_];
    const bool escapes = quote == '"';
    const std::string_view triple = escapes ? kBasicDelimiter : kLiteralDelimiter;
    if (s_.substr(i_, 3) == triple) {
      i_ += 3;
      while (i_ < s_.size()) {
        if (escapes && s_[i_] == '\\') {
          i_ += 2;
        } else if (s_.substr(i_, 3) == triple) {
          i_ += 3;
          // Up to two quotes of the content may stand right before the end.
          for (int extra = 0; extra < 2 && peek(quote); ++extra) ++i_;
          return;
        } else {
          ++i_;
        }
      }
      return;
    }
    ++i_;
    while (i_ < s_.size() && s_[i_] != '\n') {
      if (escapes && s_[i_] == '\\') {
        i_ += 2;
        continue;
      }
      if (s_[i_++] == quote) return;
    }
  }

  static bool ends_bare(char c) {
    switch (c) {
      case ' ': case '\t': case '\r': case '\n': case '.': case '=': case '[': case ']': case '{': case '}':
      case ',': case '#': case '"': case '\'':
        return true;
      default:
        return false;
    }
  }

  // The number of components of a (dotted) key; 0 when there is none.
  std::size_t key_path() {
    std::size_t n = 0;
    for (;;) {
      skip_spaces();
      if (peek('"') || peek('\'')) {
        skip_string();
      } else {
        const std::size_t begin = i_;
        while (i_ < s_.size() && !ends_bare(s_[i_])) ++i_;
        if (i_ == begin) return n;
      }
      ++n;
      skip_spaces();
      if (!peek('.')) return n;
      ++i_;
    }
  }

  // Moves to the next item of an array or inline table, past blanks and
  // commas; false at its end (`close` is consumed) or at the end of the text.
  bool next_item(char close) {
    for (;;) {
      skip_blank_lines();
      if (at_end()) return false;
      if (s_[i_] == close) {
        ++i_;
        return false;
      }
      if (s_[i_] != ',') return true;
      ++i_;
    }
  }

  // A value whose node sits at `depth`. The recursion stops at the limit.
  std::optional<Excess> value(std::size_t depth) {
    if (depth > kMaxNestingDepth) return Excess{i_, "value"};
    if (at_end()) return std::nullopt;
    const char c = s_[i_];
    if (c == '"' || c == '\'') {
      skip_string();
    } else if (c == '[') {
      ++i_;
      while (next_item(']')) {
        if (auto e = value(depth + 1)) return e;
      }
    } else if (c == '{') {
      ++i_;
      while (next_item('}')) {
        const std::size_t start = i_;
        const std::size_t keys = key_path();
        skip_spaces();
        if (keys == 0 || !peek('=')) {
          if (i_ == start) ++i_;  // text the reader will refuse: move on
          continue;
        }
        ++i_;
        skip_spaces();
        if (depth + keys > kMaxNestingDepth) return Excess{start, "key-value pair"};
        if (auto e = value(depth + keys)) return e;
      }
    } else {
      // A number, boolean or date: up to the next delimiter, and at least
      // one character, so that stray text is passed over.
      ++i_;
      while (i_ < s_.size() && !ends_bare(s_[i_])) ++i_;
    }
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Line and column (counted in characters, both from 1) of a byte offset,
// the way the reader reports positions.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < offset; ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  std::size_t column = 1;
  for (std::size_t k = line_start; k < offset; ++k) {
    if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) ++column;
  }
  return {line, column};
}

std::string describe_parse_error(const toml::parse_error& e) {
  const auto& pos = e.source().begin;
  return fmt::format("{} at line {}, column {}", e.description(), pos.line, pos.column);
}

// ---------------------------------------------------------- expansion

CoreResult<Json> finite(double v, std::string_view what) {
  if (!std::isfinite(v)) return err(CoreError::validation(fmt::format("invalid {}", what)));
  return Json(v);
}

CoreResult<ExpansionDefaults> defaults_for(const Json& minimal) {
  const std::string* version = find_string(minimal, "defaults_version");
  return expansion_defaults(version ? std::optional<std::string_view>(*version) : std::nullopt);
}

Json seed_array(const std::vector<std::int64_t>& seeds) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(seeds.size());
  for (std::int64_t s : seeds) out.push_back(json_int(s));
  return out;
}

Json seed_range(std::int64_t from, std::int64_t to) {
  Json out = Json::array();
  if (from < to) {
    out.get_ref<Json::array_t&>().reserve(static_cast<std::size_t>(to - from));
    for (std::int64_t s = from; s < to; ++s) out.push_back(json_int(s));
  }
  return out;
}

CoreError too_many_seeds() {
  return CoreError::validation(fmt::format("seed list too long (more than {} seeds)", kMaxSeeds));
}

bool is_usable_text(const Json* v) { return v && v->is_string() && !text::is_blank(v->get_ref<const std::string&>()); }

std::string usable_text(const Json& v) { return std::string(text::trim(v.get_ref<const std::string&>())); }

}  // namespace

// ------------------------------------------------------- TOML documents

CoreResult<Json> toml_to_json(const toml::node& value) { return convert(value, nullptr); }

CoreResult<Json> parse_toml(std::string_view text) {
  if (std::optional<DepthScan::Excess> deep = DepthScan(text).run()) {
    const auto [line, column] = line_and_column(text, deep->offset);
    return err(CoreError::config(
        fmt::format("failed to parse TOML: {} at line {}, column {}", nesting_message(deep->scope), line, column)));
  }
  std::string rewritten;
  std::string_view source = text;
  // Each retry replaces one overflowing literal; a document with very many
  // of them is reported as the reader saw it.
  for (int attempt = 0;; ++attempt) {
    try {
      toml::table table = toml::parse(source);
      SourceIndex index(source);
      return convert(table, &index);
    } catch (const toml::parse_error& e) {
      if (attempt < 64) {
        if (rewritten.data() != source.data()) rewritten.assign(source);
        if (rewrite_overflowing_float(rewritten, e)) {
          source = rewritten;
          continue;
        }
      }
      return err(CoreError::config(fmt::format("failed to parse TOML: {}", describe_parse_error(e))));
    }
  }
}

CoreResult<Json> load_toml(const std::filesystem::path& path) {
  // A FIFO or a device is refused unread (see read_regular_file).
  auto text = utils::read_text_file(path);
  if (!text) return err(CoreError::config("failed to read TOML file: " + text.error()));
  return parse_toml(*text);
}

// ------------------------------------------------------ merging trees
//
// Configuration trees may come from a caller and nest as deep as it likes,
// so they are walked with a stack of their own instead of recursion.

namespace {

template <class State>
struct Enter {
  const Json::object_t* members;
  State state;
};

// Visits the members of `top`, and of every object that `visit` enters,
// depth first in key order. `visit(state, key, value, enter)` returns false
// to stop the walk, and sets `enter` to walk `enter.members` next (before
// the rest of the current level) with the level's own state.
template <class State, class Visit>
void walk_members(const Json::object_t& top, State state, Visit visit) {
  struct Level {
    const Json::object_t* members;
    Json::object_t::const_iterator next;
    State state;
  };
  std::vector<Level> pending;
  pending.push_back({&top, top.begin(), std::move(state)});
  while (!pending.empty()) {
    Level& level = pending.back();
    if (level.next == level.members->end()) {
      pending.pop_back();
      continue;
    }
    const auto& [key, value] = *level.next++;
    std::optional<Enter<State>> enter;
    if (!visit(level.state, key, value, enter)) return;
    if (enter) pending.push_back({enter->members, enter->members->begin(), std::move(enter->state)});
  }
}

const Json::object_t& members(const Json& object) { return object.get_ref<const Json::object_t&>(); }

// The first dotted key of `updates` whose last piece would sit deeper than
// the limit, counting the update objects around it ({"a": {"b.c": 1}}
// reaches depth 3).
const std::string* too_deep_dotted_key(const Json& updates) {
  const std::string* found = nullptr;
  walk_members(members(updates), std::size_t{0},
               [&found](std::size_t depth, const std::string& key, const Json& value,
                        std::optional<Enter<std::size_t>>& enter) {
                 const auto pieces = static_cast<std::size_t>(std::count(key.begin(), key.end(), '.')) + 1;
                 if (pieces > 1 && depth + pieces > kMaxNestingDepth) {
                   found = &key;
                   return false;
                 }
                 if (value.is_object()) enter = Enter<std::size_t>{&members(value), depth + pieces};
                 return true;
               });
  return found;
}

// Applies the members of `updates` to the object `base` in key order, depth
// first. The order matters: {"a": {...}, "a.b": 1} first merges into a, then
// replaces a.b.
void update_object(Json& base, const Json& updates) {
  walk_members(members(updates), &base,
               [](Json* level_base, const std::string& key, const Json& u, std::optional<Enter<Json*>>& enter) {
                 // A dotted key steps through (and makes) objects up to its last piece.
                 Json* obj = level_base;
                 std::string_view rest = key;
                 for (std::size_t dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
                   Json& next = (*obj)[std::string(rest.substr(0, dot))];
                   if (!next.is_object()) next = Json::object();
                   obj = &next;
                   rest.remove_prefix(dot + 1);
                 }
                 const std::string piece(rest);
                 auto it = obj->find(piece);
                 if (it != obj->end() && it->is_object() && u.is_object()) {
                   enter = Enter<Json*>{&members(u), &*it};
                 } else {
                   (*obj)[piece] = u;
                 }
                 return true;
               });
}

}  // namespace

void deep_merge(Json& base, const Json& overrides) {
  // The pairs are disjoint subtrees, so their order does not matter, and
  // pointers into a map stay valid while other keys are inserted.
  std::vector<std::pair<Json*, const Json*>> pending{{&base, &overrides}};
  while (!pending.empty()) {
    auto [b, o] = pending.back();
    pending.pop_back();
    if (!b->is_object() || !o->is_object()) {
      *b = *o;
      continue;
    }
    for (const auto& [key, value] : members(*o)) {
      auto it = b->find(key);
      if (it != b->end()) {
        pending.emplace_back(&*it, &value);
      } else {
        b->emplace(key, value);
      }
    }
  }
}

CoreResult<void> deep_update(Json& base, const Json& updates) {
  if (!updates.is_object()) return {};
  if (const std::string* key = too_deep_dotted_key(updates)) {
    const std::string_view shown = text::truncate_chars(*key, 40);
    return err(CoreError::config(fmt::format("exceeded maximum nesting depth of {} with the dotted key \"{}{}\"",
                                             kMaxNestingDepth, shown, shown.size() < key->size() ? "..." : "")));
  }
  if (!base.is_object()) base = Json::object();
  update_object(base, updates);
  return {};
}

CoreResult<void> validate_overrides(const Json& base, const Json& overrides, std::optional<std::string_view> prefix) {
  if (!base.is_object() || !overrides.is_object()) return {};
  // Depth first in key order; one path text grows and shrinks with the walk.
  struct Level {
    const Json::object_t* base;
    std::size_t path_size;  // of the path leading to this level
    bool prefixed;          // keys here are written "{path}.{key}"
  };
  std::string path(prefix.value_or(""));
  bool unknown = false;
  walk_members(members(overrides), Level{&members(base), path.size(), prefix.has_value()},
               [&](const Level& level, const std::string& key, const Json& value, std::optional<Enter<Level>>& enter) {
                 path.resize(level.path_size);
                 if (level.prefixed) path += '.';
                 path += key;
                 auto it = level.base->find(key);
                 if (it == level.base->end()) {
                   unknown = true;
                   return false;
                 }
                 if (it->second.is_object() && value.is_object()) {
                   enter = Enter<Level>{&members(value), Level{&members(it->second), path.size(), true}};
                 }
                 return true;
               });
  if (unknown) return err(CoreError::config(fmt::format("unknown config key: {}", path)));
  return {};
}

// ------------------------------------------------------ setting sources

ResolvedValue resolve_config_value(std::optional<std::string_view> cli, std::optional<std::string_view> env_value,
                                   std::optional<std::string_view> config_value,
                                   std::optional<std::string_view> default_value) {
  auto clean = [](std::optional<std::string_view> v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    std::string_view t = text::trim(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  ResolvedValue out;
  out.cli_value = clean(cli);
  out.config_value = clean(config_value);
  std::optional<std::string> env_clean = clean(env_value);
  std::optional<std::string> default_clean = clean(default_value);
  for (const auto* candidate : {&out.cli_value, &env_clean, &out.config_value, &default_clean}) {
    if (*candidate) {
      out.value = *candidate;
      break;
    }
  }
  out.cli_overrides_config = out.cli_value && out.config_value && *out.cli_value != *out.config_value;
  return out;
}

CoreConfig CoreConfig::defaults() {
  CoreConfig c;
  if (auto url = env::get_nonblank("ORVAN_BACKEND_URL")) {
    c.backend_url = std::move(*url);
  } else {
    c.backend_url = urls::backend_url_base();
  }
  c.api_key = env::get("ORVAN_API_KEY");
  return c;
}

// ------------------------------------------- expansion of minimal configs

const records::RecordDesc& record_desc(const OptimizationDefaults*) {
  static constexpr records::FieldDesc kFields[] = {
      records::req<&OptimizationDefaults::population_size>("population_size"),
      records::req<&OptimizationDefaults::generations>("generations"),
      records::req<&OptimizationDefaults::mutation_rate>("mutation_rate"),
      records::req<&OptimizationDefaults::crossover_rate>("crossover_rate"),
      records::req<&OptimizationDefaults::elite_count>("elite_count"),
      records::req<&OptimizationDefaults::train_ratio>("train_ratio"),
      records::req<&OptimizationDefaults::max_rollouts>("max_rollouts"),
      records::req<&OptimizationDefaults::rollout_timeout_secs>("rollout_timeout_secs"),
      records::req<&OptimizationDefaults::enable_caching>("enable_caching"),
  };
  static constexpr records::RecordDesc kDesc{"OptimizationDefaults", kFields};
  return kDesc;
}

bool is_minimal_config(const Json& value) {
  if (!value.is_object()) return false;
  return (has(value, "total_seeds") || has(value, "defaults_version")) && !has(value, "gepa") &&
         !has(value, "mipro");
}

CoreResult<Json> expand_config(const Json& minimal, const OptimizationDefaults& defaults) {
  Json merged = records::to_json(defaults);
  deep_merge(merged, minimal);
  if (!has(minimal, "population_size")) {
    if (const Json* seeds = find(minimal, "seeds"); seeds && merged.is_object()) {
      const std::uint64_t n = resolve_seeds(*seeds).size();
      merged["population_size"] = std::max<std::uint64_t>(n, 10);
    }
  }
  return merged;
}

CoreResult<ExpansionDefaults> expansion_defaults(std::optional<std::string_view> version) {
  const std::string_view v = version.value_or("v1");
  if (v != "v1") return err(CoreError::config(fmt::format("unknown defaults version: {}", v)));
  return ExpansionDefaults{
      .defaults_version = "v1",
      .train_ratio = 0.7,
      .rollout_budget = 100000000,
      .rollout_max_concurrent = 20,
      .mutation_rate = 0.3,
      .min_population_size = 10,
      .max_population_size = 30,
      .seeds_per_population_member = 10,
      .crossover_rate = 0.5,
      .selection_pressure = 1.0,
      .archive_size_multiplier = 2,
      .pareto_eps = 0.000001,
      .feedback_fraction = 0.5,
      .eval_max_concurrent = 20,
      .eval_timeout = 600.0,
  };
}

CoreResult<Json> expand_eval_config(const Json& minimal) {
  if (!minimal.is_object()) return err(CoreError::validation("config must be an object"));
  const std::string* container_url = find_string(minimal, "container_url");
  if (!container_url) return err(CoreError::validation("container_url is required"));
  const Json* seeds_value = find(minimal, "seeds");
  if (!seeds_value) return err(CoreError::validation("seeds is required"));
  auto defaults = defaults_for(minimal);
  if (!defaults) return err(std::move(defaults).error());
  auto seeds = resolve_seed_spec(*seeds_value);
  if (!seeds) return err(std::move(seeds).error());

  std::string env_name = "default";
  if (const std::string* s = find_string(minimal, "env_name")) {
    env_name = *s;
  } else if (const std::string* a = find_string(minimal, "app_id")) {
    env_name = *a;
  }
  const Json* policy = find(minimal, "policy");
  auto timeout = finite(defaults->eval_timeout, "eval_timeout");
  if (!timeout) return timeout;

  const auto n = static_cast<std::int64_t>(std::min<std::size_t>(seeds->size(), kMaxSeeds));
  Json out = Json::object();
  out["container_url"] = *container_url;
  out["env_name"] = env_name;
  if (const Json* app_id = find(minimal, "app_id")) out["app_id"] = *app_id;
  out["seeds"] = seed_array(*seeds);
  out["max_concurrent"] = json_int(std::max<std::int64_t>(0, std::min(n, defaults->eval_max_concurrent)));
  out["timeout"] = std::move(timeout).value();
  out["policy"] = policy ? *policy : Json::object();
  out["_defaults_version"] = defaults->defaults_version;
  return out;
}

CoreResult<Json> expand_gepa_config(const Json& minimal) {
  if (!minimal.is_object()) return err(CoreError::validation("config must be an object"));
  const std::string* container_url = find_string(minimal, "container_url");
  if (!container_url) return err(CoreError::validation("container_url is required"));
  for (const char* key : {"proposer_effort", "proposer_output_tokens", "num_generations", "children_per_generation"}) {
    if (!has(minimal, key)) return err(CoreError::validation(fmt::format("{} is required", key)));
  }
  auto defaults_r = defaults_for(minimal);
  if (!defaults_r) return err(std::move(defaults_r).error());
  const ExpansionDefaults& d = *defaults_r;

  Json train, validation;
  std::size_t train_count = 0;
  const Json* total = find(minimal, "total_seeds");
  if (std::optional<std::int64_t> t = total ? as_i64(*total) : std::nullopt) {
    // Truncation in double on purpose: 90 * 0.7 is 62.99999..., so 62.
    const std::int64_t k = text::saturating_f64_to_i64(static_cast<double>(*t) * d.train_ratio);
    if (*t > 0 && static_cast<std::uint64_t>(*t) > kMaxSeeds) return err(too_many_seeds());
    train = seed_range(0, k);
    validation = seed_range(k, *t);
    train_count = train.size();
  } else {
    const Json* tr = find(minimal, "train_seeds");
    const Json* va = find(minimal, "validation_seeds");
    if (!va) va = find(minimal, "val_seeds");
    if (!tr && !va) {
      return err(CoreError::validation("Either total_seeds or (train_seeds + validation_seeds) is required"));
    }
    static const Json kNull;
    auto train_seeds = resolve_seed_spec(tr ? *tr : kNull);
    if (!train_seeds) return err(std::move(train_seeds).error());
    auto validation_seeds = resolve_seed_spec(va ? *va : kNull);
    if (!validation_seeds) return err(std::move(validation_seeds).error());
    train = seed_array(*train_seeds);
    validation = seed_array(*validation_seeds);
    train_count = train_seeds->size();
  }
  if (train.empty()) return err(CoreError::validation("train_seeds cannot be empty"));
  if (validation.empty()) return err(CoreError::validation("validation_seeds cannot be empty"));

  std::int64_t p;
  const Json* pop = find(minimal, "population_size");
  if (std::optional<std::int64_t> given = pop ? as_i64(*pop) : std::nullopt) {
    p = *given;
  } else {
    const std::int64_t per = std::max<std::int64_t>(d.seeds_per_population_member, 1);
    p = static_cast<std::int64_t>(train_count) / per;
  }
  const std::int64_t initial_size = std::clamp(p, d.min_population_size, d.max_population_size);
  std::int64_t archive_size;
  if (__builtin_mul_overflow(d.archive_size_multiplier, initial_size, &archive_size)) {
    archive_size = (d.archive_size_multiplier < 0) != (initial_size < 0) ? std::numeric_limits<std::int64_t>::min()
                                                                           : std::numeric_limits<std::int64_t>::max();
  }

  auto mutation_rate = finite(d.mutation_rate, "mutation_rate");
  if (!mutation_rate) return mutation_rate;
  auto crossover_rate = finite(d.crossover_rate, "crossover_rate");
  if (!crossover_rate) return crossover_rate;
  auto selection_pressure = finite(d.selection_pressure, "selection_pressure");
  if (!selection_pressure) return selection_pressure;
  auto pareto_eps = finite(d.pareto_eps, "pareto_eps");
  if (!pareto_eps) return pareto_eps;
  auto feedback_fraction = finite(d.feedback_fraction, "feedback_fraction");
  if (!feedback_fraction) return feedback_fraction;

  const std::string* env_name = find_string(minimal, "env_name");

  Json gepa = Json::object();
  gepa["env_name"] = env_name ? *env_name : std::string("default");
  gepa["proposer_effort"] = minimal.at("proposer_effort");
  gepa["proposer_output_tokens"] = minimal.at("proposer_output_tokens");
  gepa["evaluation"] = Json{{"train_seeds", std::move(train)}, {"validation_seeds", std::move(validation)}};
  gepa["rollout"] = Json{{"budget", json_int(d.rollout_budget)}, {"max_concurrent", json_int(d.rollout_max_concurrent)}};
  gepa["mutation"] = Json{{"rate", std::move(mutation_rate).value()}};
  gepa["population"] = Json{
      {"initial_size", json_int(initial_size)},
      {"num_generations", minimal.at("num_generations")},
      {"children_per_generation", minimal.at("children_per_generation")},
      {"crossover_rate", std::move(crossover_rate).value()},
      {"selection_pressure", std::move(selection_pressure).value()},
  };
  gepa["archive"] = Json{
      {"size", json_int(archive_size)},
      {"pareto_set_size", json_int(archive_size)},
      {"pareto_eps", std::move(pareto_eps).value()},
      {"feedback_fraction", std::move(feedback_fraction).value()},
  };

  Json out = Json::object();
  out["algorithm"] = "gepa";
  out["container_url"] = *container_url;
  if (const Json* id = find(minimal, "container_id")) out["container_id"] = *id;
  for (const char* key : {"env_config", "verifier", "proxy_models", "task_data", "auto_discover_patterns", "use_byok"}) {
    if (const Json* v = find(minimal, key); v && !v->is_null()) out[key] = *v;
  }
  out["gepa"] = std::move(gepa);
  if (std::optional<Json> termination = build_termination_config(minimal)) {
    out["termination_config"] = std::move(*termination);
  }
  out["_defaults_version"] = d.defaults_version;
  return out;
}

std::optional<Json> build_termination_config(const Json& minimal) {
  const Json* cost = find(minimal, "max_cost_usd");
  const Json* rollouts = find(minimal, "max_rollouts");
  const Json* seconds = find(minimal, "max_seconds");
  const Json* trials = find(minimal, "max_trials");
  if (!cost && !rollouts && !seconds && !trials) return std::nullopt;
  Json out = Json::object();
  out["max_cost_usd"] = cost ? *cost : Json(1000.0);
  out["max_trials"] = trials ? *trials : json_int(100000);
  if (rollouts) out["max_rollouts"] = *rollouts;
  if (seconds) out["max_seconds"] = *seconds;
  return out;
}

std::vector<std::string> resolve_seeds(const Json& value) {
  std::vector<std::string> out;
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const Json& item : value) {
      if (item.is_string()) {
        out.push_back(item.get<std::string>());
      } else if (const std::string* id = find_string(item, "id")) {
        out.push_back(*id);
      }
    }
  } else if (value.is_object()) {
    for (const auto& [key, _] : value.items()) out.push_back(key);
  }
  return out;
}

CoreResult<std::vector<std::int64_t>> resolve_seed_spec(const Json& value) {
  std::vector<std::int64_t> out;
  if (value.is_null()) return out;
  if (value.is_array()) {
    out.reserve(value.size());
    for (const Json& item : value) {
      std::optional<std::int64_t> i = as_i64(item);
      if (!i) return err(CoreError::validation("seed array must contain integers"));
      out.push_back(*i);
    }
    return out;
  }
  if (value.is_object()) {
    const Json* start_v = find(value, "start");
    std::optional<std::int64_t> start = start_v ? as_i64(*start_v) : std::nullopt;
    if (!start) return err(CoreError::validation("range dict must include integer 'start'"));
    const Json* end_v = find(value, "end");
    std::optional<std::int64_t> end = end_v ? as_i64(*end_v) : std::nullopt;
    if (!end) return err(CoreError::validation("range dict must include integer 'end'"));
    const Json* step_v = find(value, "step");
    const std::int64_t step = (step_v ? as_i64(*step_v) : std::nullopt).value_or(1);
    if (step < 1) return err(CoreError::validation("range dict 'step' must be positive"));
    if (*start < *end) {
      // Number of values, computed without overflow: ceil((end - start) / step).
      const auto span = static_cast<std::uint64_t>(*end) - static_cast<std::uint64_t>(*start);
      const std::uint64_t count = (span - 1) / static_cast<std::uint64_t>(step) + 1;
      if (count > kMaxSeeds) return err(too_many_seeds());
      out.reserve(count);
      for (std::int64_t s = *start; s < *end;) {
        out.push_back(s);
        if (__builtin_add_overflow(s, step, &s)) break;
      }
    }
    return out;
  }
  return err(CoreError::validation("invalid seeds spec: expected list or range dict"));
}

std::pair<std::vector<std::string>, std::vector<std::string>> split_train_validation(
    const std::vector<std::string>& seeds, double ratio) {
  const std::size_t n = seeds.size();
  if (n == 0) return {};
  if (ratio < 0.0) ratio = 0.0;
  if (ratio > 1.0) ratio = 1.0;
  // Half away from zero (2.5 -> 3), unlike Python's round(); NaN gives 0.
  const std::uint64_t rounded = text::saturating_f64_to_u64(std::round(ratio * static_cast<double>(n)));
  const std::size_t k = std::min<std::uint64_t>(std::max<std::uint64_t>(rounded, 1), n);
  return {std::vector<std::string>(seeds.begin(), seeds.begin() + static_cast<std::ptrdiff_t>(k)),
          std::vector<std::string>(seeds.begin() + static_cast<std::ptrdiff_t>(k), seeds.end())};
}

CoreResult<Json> gepa_candidate_to_initial_candidate(const Json& seed) {
  if (!seed.is_object()) return err(CoreError::validation("seed_candidate must be an object"));
  if (seed.empty()) return err(CoreError::validation("seed_candidate must include at least one prompt component"));

  Json messages = Json::array();
  auto add = [&messages](const char* role, std::string pattern) {
    const auto order = static_cast<std::int64_t>(messages.size());
    messages.push_back(Json{{"role", role}, {"pattern", std::move(pattern)}, {"order", json_int(order)}});
  };
  struct Slot {
    const char* role;
    std::initializer_list<const char*> keys;
  };
  const Slot slots[] = {
      {"system", {"system_prompt", "instruction", "prompt", "system"}},
      {"user", {"user_prompt", "user_message", "user"}},
      {"assistant", {"assistant_prompt", "assistant_message", "assistant"}},
  };
  for (const Slot& slot : slots) {
    for (const char* key : slot.keys) {
      if (const Json* v = find(seed, key); is_usable_text(v)) {
        add(slot.role, usable_text(*v));
        break;
      }
    }
  }
  if (messages.empty() && seed.size() == 1 && is_usable_text(&seed.begin().value())) {
    add("system", usable_text(seed.begin().value()));
  }
  if (messages.empty()) {
    return err(CoreError::validation("seed_candidate must include a system prompt or a single prompt string"));
  }
  Json stage = Json{{"id", "seed_candidate_stage_0"},
                    {"name", "Seed Candidate"},
                    {"messages", std::move(messages)},
                    {"wildcards", Json::object()}};
  return Json{{"stages", Json::array({std::move(stage)})}};
}

}  // namespace config
