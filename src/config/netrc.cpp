/*
 * Reads netrc text into entries, macros and leftover words, and writes entries back as one line
 * each. parse_netrc pulls words from a Lexer and fills the entry opened last; in strict mode it
 * stops at the first oddity, while otherwise it keeps stray words aside. render_netrc goes the
 * other way and refuses a value that would not read back as one word. As the strings may hold
 * passwords, NetrcDocument overwrites them before it releases or replaces them.
 */
#include "config/netrc.hpp"

#include <utility>

#include "base/report.hpp"

namespace quorveld::config {

using quorveld::secret_wipe;

namespace {

void wipe_optional(std::optional<std::string>& s) noexcept {
  // Wiped before the reset, since the reset alone would free the memory with its contents intact.
  if (s) secret_wipe(*s);
  s.reset();
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_control(char c) {
  // The cast matters where char is signed: the byte 0xC3 of a UTF-8 letter would be -61, below
  // 0x20, and count as a control character.
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

}  // namespace

void secret_wipe(NetrcEntry& e) noexcept {
  wipe_optional(e.name);
  wipe_optional(e.login);
  wipe_optional(e.password);
  wipe_optional(e.account);
}

NetrcDocument::NetrcDocument(NetrcDocument&& other) noexcept
    : entries(std::move(other.entries)),
      macros(std::move(other.macros)),
      other_words(std::move(other.other_words)) {
  // Short strings are copied, not moved, by std::string; clear what stayed behind.
  other.wipe();
}

NetrcDocument& NetrcDocument::operator=(const NetrcDocument& other) {
  // wipe() would empty the source too if both were the same object. It runs before the copy
  // because plain assignment could free or overwrite the old passwords only in part.
  if (this != &other) {
    wipe();
    entries = other.entries;
    macros = other.macros;
    other_words = other.other_words;
  }
  return *this;
}

NetrcDocument& NetrcDocument::operator=(NetrcDocument&& other) noexcept {
  if (this != &other) {
    wipe();
    entries = std::move(other.entries);
    macros = std::move(other.macros);
    other_words = std::move(other.other_words);
    other.wipe();
  }
  return *this;
}

NetrcDocument::~NetrcDocument() { wipe(); }

// Leaves an empty document that can be filled again, and calling it twice does no harm. Macro
// lines and stray words are included because they can hold passwords too: a password outside any
// entry lands in other_words.
void NetrcDocument::wipe() noexcept {
  for (auto& e : entries) secret_wipe(e);
  entries.clear();
  for (auto& m : macros) {
    secret_wipe(m.name);
    for (auto& l : m.lines) secret_wipe(l);
  }
  macros.clear();
  for (auto& w : other_words) secret_wipe(w);
  other_words.clear();
}

std::string NetrcParseError::describe() const {
  return fmt::format("{} at line {}", message, line);
}

// Boost.System finds this function by argument-dependent lookup when value() is called on a failed
// result, so such callers get a Report.
void throw_exception_from_error(const NetrcParseError& e, const boost::source_location&) {
  throw Report(fmt::format("failed to parse netrc: {}", e.describe()));
}

namespace {

// Words and lines are views into the given text, which must outlive them. Both kinds of read share
// one position, so parse_netrc can switch between them in the middle of the text.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // The next word, or nothing at the end of the text.
  std::optional<std::string_view> word() {
    while (pos_ < text_.size() && is_space(text_[pos_])) advance();
    if (pos_ >= text_.size()) return std::nullopt;
    std::size_t start = pos_;
    word_line_ = line_;
    while (pos_ < text_.size() && !is_space(text_[pos_])) advance();
    return text_.substr(start, pos_ - start);
  }

  // Skips the rest of the current line.
  void skip_line() {
    while (pos_ < text_.size() && text_[pos_] != '\n') advance();
  }

  // The next whole line (without its line end), or nothing at the end of the text.
  std::optional<std::string_view> line() {
    // An empty line comes back as an empty view, distinct from the nothing that marks the end of
    // the text.
    if (pos_ >= text_.size()) return std::nullopt;
    std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != '\n') advance();
    std::string_view l = text_.substr(start, pos_ - start);
    if (pos_ < text_.size()) advance();
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  }

  std::size_t word_line() const { return word_line_; }
  std::size_t current_line() const { return line_; }

 private:
  // Every step forward goes through here, or the line numbers in errors would drift. The caller
  // must have checked that the end is not reached.
  void advance() {
    if (text_[pos_] == '\n') ++line_;
    ++pos_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t word_line_ = 1;
};

}  // namespace

boost::system::result<NetrcDocument, NetrcParseError> parse_netrc(std::string_view text,
                                                                  NetrcMode mode) {
  const bool strict = mode == NetrcMode::Strict;
  if (strict) {
    // A pass over the whole text before parsing, so comments and macro bodies are covered as well.
    // White space is exempt, since tabs and line ends are control characters too.
    std::size_t line = 1;
    for (char c : text) {
      if (c == '\n') ++line;
      if (is_control(c) && !is_space(c))
        return NetrcParseError{"control character in netrc text", line};
    }
  }

  NetrcDocument doc;
  Lexer lex(text);
  // An index and not a pointer, because adding an entry may move the vector's storage.
  std::optional<std::size_t> current;  // index of the entry being filled

  std::optional<NetrcParseError> missing;
  auto value_after = [&](std::string_view keyword) -> std::optional<std::string> {
    // Saved first, since reading the value moves word_line() on to the value's own line.
    std::size_t keyword_line = lex.word_line();
    // The next word is taken whatever it says: in "password #abc" the value is "#abc", not a
    // comment, and in "machine login" the name is "login".
    auto v = lex.word();
    if (!v) {
      missing = NetrcParseError{fmt::format("missing value after `{}`", keyword), keyword_line};
      return std::nullopt;
    }
    return std::string(*v);
  };

  while (auto w = lex.word()) {
    std::string_view word = *w;
    if (word == "machine") {
      auto name = value_after(word);
      if (!name) return *missing;
      doc.entries.push_back(NetrcEntry{std::move(*name), {}, {}, {}});
      current = doc.entries.size() - 1;
    } else if (word == "default") {
      doc.entries.push_back(NetrcEntry{});
      current = doc.entries.size() - 1;
    } else if (word == "login" || word == "password" || word == "account") {
      std::size_t keyword_line = lex.word_line();
      auto value = value_after(word);
      if (!value) return *missing;
      if (!current) {
        if (strict)
          return NetrcParseError{fmt::format("`{}` outside any machine entry", word), keyword_line};
        // The keyword and its value are kept side by side, in the order they were read.
        doc.other_words.emplace_back(word);
        doc.other_words.push_back(std::move(*value));
        continue;
      }
      NetrcEntry& entry = doc.entries[*current];
      std::optional<std::string>& field =
          word == "login" ? entry.login : word == "password" ? entry.password : entry.account;
      if (field && strict) {
        secret_wipe(*value);
        return NetrcParseError{fmt::format("`{}` given twice in one entry", word), keyword_line};
      }
      // Outside strict mode the last value wins: "login a login b" leaves b, and a is wiped first.
      if (field) secret_wipe(*field);
      field = std::move(*value);
    } else if (word == "macdef") {
      auto name = value_after(word);
      if (!name) return *missing;
      NetrcMacro macro{.name = std::move(*name), .lines = {}};
      // For "macdef init", then "cd /x", then a blank line, this stops at the end of the first
      // line and the next call consumes its line end. Without that call the loop would first see
      // an empty line and end the macro with no body. A line of only white space also ends it.
      lex.skip_line();
      lex.line();  // the line end after the name
      while (auto l = lex.line()) {
        if (l->find_first_not_of(" \t\r\v\f") == std::string_view::npos) break;
        macro.lines.emplace_back(*l);
      }
      doc.macros.push_back(std::move(macro));
    } else if (word.front() == '#') {
      lex.skip_line();
    } else if (strict) {
      // The message gives the line but not the word, which may be part of a secret.
      return NetrcParseError{"word outside any netrc keyword", lex.word_line()};
    } else {
      doc.other_words.emplace_back(word);
    }
  }
  return doc;
}

// Values are written without quoting, so they must survive as one word: "a b" would read back as
// "a" plus a stray "b", and an empty value would make the next keyword its value.
bool is_netrc_word(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value)
    if (is_space(c) || is_control(c)) return false;
  return true;
}

std::string render_netrc(const std::vector<NetrcEntry>& entries) {
  // Reserve the whole text up front so that no growth leaves a copy of a
  // password behind in a freed buffer.
  std::size_t size = 1;
  // Ten characters cover the longest key with its spaces, " password ". The 16 added per entry
  // covers a line end, "machine " and "default", and the initial 1 covers the final line end.
  auto length = [](const std::optional<std::string>& v) { return v ? v->size() + 10 : 0; };
  for (const NetrcEntry& e : entries)
    size += 16 + length(e.name) + length(e.login) + length(e.password) + length(e.account);
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const NetrcEntry& e = entries[i];
    if (e.name && !is_netrc_word(*e.name)) {
      // The text may already hold passwords of earlier entries, so it is wiped before the throw.
      // The message counts entries from 1, as the name itself is unusable.
      secret_wipe(out);
      throw report(
          "refusing to write netrc: the machine name of entry {} is empty or holds white space "
          "or a control character",
          i + 1);
    }
    std::string_view name = e.name ? std::string_view(*e.name) : std::string_view("default");
    auto field = [&](std::string_view key, const std::optional<std::string>& value) {
      // An absent value writes nothing, whereas a present but empty one is refused below.
      if (!value) return;
      if (!is_netrc_word(*value)) {
        secret_wipe(out);
        throw report(
            "refusing to write netrc: the {} of the entry for machine {} is empty or holds white "
            "space or a control character",
            key, name);
      }
      out += ' ';
      out += key;
      out += ' ';
      out += *value;
    };
    if (i != 0) out += '\n';
    out += "machine ";
    out += name;
    field("login", e.login);
    field("password", e.password);
    field("account", e.account);
  }
  // Line ends stand between entries and once at the end, so an empty list renders as a single line
  // end.
  out += '\n';
  return out;
}

}  // namespace quorveld::config
