// Netrc documents: a parser (with a strict mode for user-supplied files) and the
// renderer of the netrc through which Nix authenticates to the binary caches.
// Pure text in, text out; the file handling lives with the configuration.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "base/secret.hpp"

namespace quorveld::config {

struct NetrcEntry {
  // No name: the `default` entry.
  std::optional<std::string> name;
  std::optional<std::string> login;
  std::optional<std::string> password;
  std::optional<std::string> account;

  friend bool operator==(const NetrcEntry&, const NetrcEntry&) = default;
};

// Lets Secret<std::vector<NetrcEntry>> wipe a working list of entries.
void secret_wipe(NetrcEntry& entry) noexcept;

struct NetrcMacro {
  std::string name;
  std::vector<std::string> lines;

  friend bool operator==(const NetrcMacro&, const NetrcMacro&) = default;
};

// A parsed netrc. It holds passwords, so every string in it is overwritten
// with zero bytes when the document is destroyed or assigned over.
class NetrcDocument {
 public:
  NetrcDocument() = default;
  NetrcDocument(const NetrcDocument&) = default;
  NetrcDocument(NetrcDocument&& other) noexcept;
  NetrcDocument& operator=(const NetrcDocument& other);
  NetrcDocument& operator=(NetrcDocument&& other) noexcept;
  ~NetrcDocument();

  std::vector<NetrcEntry> entries;
  std::vector<NetrcMacro> macros;
  // Words outside any entry, kept by the lenient mode only.
  std::vector<std::string> other_words;

  void wipe() noexcept;

  friend bool operator==(const NetrcDocument&, const NetrcDocument&) = default;
};

// Lets Secret<NetrcDocument> wipe the document.
inline void secret_wipe(NetrcDocument& doc) noexcept { doc.wipe(); }

enum class NetrcMode {
  // Unknown words are kept in `other_words`.
  Lenient,
  // A word that is neither a keyword nor the value after one, a keyword value
  // given twice in one entry, or a control character makes the text unparsable.
  Strict,
};

// Why a text did not parse. It never quotes a word of the text, since the
// words of a netrc are logins and passwords.
struct NetrcParseError {
  std::string message;
  std::size_t line = 0;

  // "{message} at line {line}".
  std::string describe() const;
};

[[noreturn]] void throw_exception_from_error(const NetrcParseError& e,
                                             const boost::source_location& where);

// Words are separated by white space; `macdef NAME` takes the following lines
// up to an empty one; `#` in keyword position starts a comment to the end of
// the line. Quoting is not supported, so no value holds white space.
boost::system::result<NetrcDocument, NetrcParseError> parse_netrc(std::string_view text,
                                                                  NetrcMode mode);

// True when `value` can stand as one netrc word: not empty, with no white space
// and no control character.
bool is_netrc_word(std::string_view value);

// One line per entry: "machine NAME[ login L][ password P][ account A]" (an entry
// without a name is written "machine default"), each ending in "\n"; an empty
// list gives "\n". Throws a Report when a value is not a netrc word, since it
// would end the entry early or add entries of its own; the report names the
// field and machine but never a login, password or account.
std::string render_netrc(const std::vector<NetrcEntry>& entries);

}  // namespace quorveld::config
