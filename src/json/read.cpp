/*
 * Turns the flat token list of a parsed document into typed values. Parsed borrows a Document from
 * a per-thread pool and hands out a root Reader, which names a token index, a mode and what to
 * hide; cursors step from value to value over it. A syntax error waits in the list as an Error
 * token and is thrown when a reader gets there, so a data error earlier in the text comes first.
 * Data errors get a position only from direct readers, or later from the rethrow of a surrounding
 * direct cursor. Readers must not outlive their Parsed.
 */
#include "json/read.hpp"

#include <bitset>
#include <memory>

#include "base/debug_quote.hpp"
#include "base/format.hpp"
#include "json/document.hpp"
#include "json/write.hpp"

namespace quorveld::json {

using detail::Document;
using detail::Tok;
using detail::Token;
using detail::kind_of;

namespace {

// Parsed texts are reused per thread so that reading a line allocates nothing once the
// token list has grown to its working size. A stack, because readers nest (a JSON text
// inside a JSON string).
thread_local std::vector<std::unique_ptr<Document>> free_documents;

constexpr std::size_t kKeepTokens = 1 << 16;

// The caller owns the returned document until it passes it to release(). It may still hold the
// tokens of an earlier text; parse() clears them.
Document* acquire() {
  if (free_documents.empty()) return new Document;
  Document* d = free_documents.back().release();
  free_documents.pop_back();
  return d;
}

void release(Document* d) {
  // One huge text must not pin its memory for the life of the thread: a token list with room for
  // more than 65536 entries is freed, not pooled.
  if (d->tokens.capacity() > kKeepTokens) {
    delete d;
    return;
  }
  // The view points into the caller's text, which may be gone before the document is used again.
  d->text = {};
  free_documents.emplace_back(d);
}

// Key comparison: keys are short and most differ in length or first byte.
bool same_key(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

bool is_container(const Token& t) { return t.type == Tok::ObjectBegin || t.type == Tok::ArrayBegin; }

// Offset after the value at `index` (after the closer for an object or array).
std::uint32_t end_of(const Document& d, std::uint32_t index) { return d.at(index).end; }

// Only a direct reader places the error. In the other modes it leaves without a position, and the
// rethrow of an enclosing direct cursor can add one.
[[noreturn]] void throw_at(const Reader& r, std::string text, std::uint32_t offset) {
  if (r.mode() != Reader::kDirect) throw Error(std::move(text), Category::Data);
  throw Error(std::move(text), Category::Data, r.document()->position_of(offset));
}

// Where a direct reader of an object or array stands after the value at `index` when an
// error from inside it surfaces: past the white space, and past the closer when that
// comes next.
std::uint32_t stop_after(const Document& d, std::uint32_t offset, char closer) {
  // In `{"a":1 }` the value ends at offset 6; the space and the brace are passed, giving 8.
  offset = d.skip_ws(offset);
  if (offset < d.text.size() && d.text[offset] == closer) ++offset;
  return offset;
}

std::string expecting_elements(std::string_view name, std::size_t n) {
  return fmt::format("struct {} with {} element{}", name, n, n == 1 ? "" : "s");
}

// Which fields of a structure were seen; on the stack for the usual few fields.
class FieldMarks {
 public:
  // Up to 32 fields are marked in the inline array. From 33 on large_ is sized, and its being
  // non-empty is what tells test() and set() which storage to use.
  explicit FieldMarks(std::size_t n) {
    if (n > std::size(small_)) large_.resize(n);
  }
  bool test(std::size_t i) const { return large_.empty() ? small_[i] : large_[i]; }
  void set(std::size_t i) {
    if (large_.empty())
      small_[i] = true;
    else
      large_[i] = true;
  }

 private:
  bool small_[32] = {};
  std::vector<bool> large_;
};

}  // namespace

// ---- Reader --------------------------------------------------------------------------

Kind Reader::kind() const { return kind_of(doc_->at(index_).type); }

std::string Reader::unexpected() const {
  const Token& t = doc_->at(index_);
  switch (t.type) {
    case Tok::Null: return "null";
    case Tok::True: return "boolean `true`";
    case Tok::False: return "boolean `false`";
    case Tok::UInt: return fmt::format("integer `{}`", t.u);
    case Tok::Int: return fmt::format("integer `{}`", t.i);
    case Tok::Float: {
      std::string out = "floating point `";
      append_double(out, t.f);
      out += '`';
      return out;
    }
    case Tok::String: {
      std::string out = "string ";
      append_debug_quoted(out, doc_->str(t));
      return out;
    }
    case Tok::ArrayBegin: return "sequence";
    case Tok::ObjectBegin: return "map";
    default: return "value";
  }
}

void Reader::invalid_type(std::string_view expected) const {
  const Token& t = doc_->at(index_);
  // A reader of the text stops before an object or array it does not want, after a
  // scalar it has read.
  throw_at(*this, fmt::format("invalid type: {}, expected {}", unexpected(), expected),
           is_container(t) ? t.begin : t.end);
}

void Reader::invalid_type_as(std::string_view found, std::string_view expected) const {
  const Token& t = doc_->at(index_);
  throw_at(*this, fmt::format("invalid type: {}, expected {}", found, expected),
           is_container(t) ? t.begin : t.end);
}

void Reader::invalid_value(std::string_view expected) const {
  throw_at(*this, fmt::format("invalid value: {}, expected {}", unexpected(), expected),
           doc_->at(index_).end);
}

void Reader::invalid_length(std::size_t length, std::string_view expected) const {
  fail(fmt::format("invalid length {}, expected {}", length, expected));
}

// The end of an object or array token lies after its closer, so a field missing from `{"a":1}` is
// reported at column 7, not at the opening brace.
void Reader::fail(std::string text) const { throw_at(*this, std::move(text), doc_->at(index_).end); }

void Reader::missing_field(std::string_view name) const {
  fail(fmt::format("missing field `{}`", name));
}

bool Reader::read_bool() const {
  const Token& t = doc_->at(index_);
  if (t.type == Tok::True) return true;
  if (t.type == Tok::False) return false;
  invalid_type("a boolean");
}

std::string_view Reader::read_str() const {
  const Token& t = doc_->at(index_);
  if (t.type != Tok::String) invalid_type("a string");
  return doc_->str(t);
}

// Integers are accepted and converted; above 2^53 the result may be rounded.
double Reader::read_f64() const {
  const Token& t = doc_->at(index_);
  switch (t.type) {
    case Tok::UInt: return static_cast<double>(t.u);
    case Tok::Int: return static_cast<double>(t.i);
    case Tok::Float: return t.f;
    default: invalid_type("f64");
  }
}

void Reader::read_unit() const {
  if (doc_->at(index_).type != Tok::Null) invalid_type("unit");
}

// An Int token is refused whatever its number, as a wrong value and not a wrong type. A Float
// token is a wrong type even when it has no fraction.
std::uint64_t Reader::read_unsigned(std::uint64_t max, std::string_view expected) const {
  const Token& t = doc_->at(index_);
  if (t.type == Tok::UInt) {
    if (t.u <= max) return t.u;
    invalid_value(expected);
  }
  if (t.type == Tok::Int) invalid_value(expected);
  invalid_type(expected);
}

std::int64_t Reader::read_signed(std::int64_t min, std::int64_t max,
                                 std::string_view expected) const {
  const Token& t = doc_->at(index_);
  if (t.type == Tok::UInt) {
    // The comparison is unsigned, so max must not be negative: it would wrap to a huge limit and
    // let large numbers through to the cast.
    if (t.u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(t.u);
    invalid_value(expected);
  }
  if (t.type == Tok::Int) {
    if (t.i >= min && t.i <= max) return t.i;
    invalid_value(expected);
  }
  invalid_type(expected);
}

// Counts what the cursors yield, so skipped elements and excluded members are left out, and an
// unfinished container throws. A scalar has size 0.
std::size_t Reader::size() const {
  std::size_t n = 0;
  const Token& t = doc_->at(index_);
  if (t.type == Tok::ObjectBegin) {
    ObjectCursor c(*this);
    while (c.next()) ++n;
  } else if (t.type == Tok::ArrayBegin) {
    ArrayCursor c(*this);
    while (c.next()) ++n;
  }
  return n;
}

// A reservation hint only: it ignores skip_, and at an Error token it returns the count so far
// where at() would throw, which keeps it noexcept. Nested containers count as one, so
// `[1,[2,3],4]` gives 3.
std::size_t Reader::length_hint() const noexcept {
  const std::vector<Token>& tokens = doc_->tokens;
  if (tokens[index_].type != Tok::ArrayBegin) return 0;
  std::size_t n = 0;
  for (std::uint32_t i = index_ + 1;;) {
    const Token& t = tokens[i];
    if (t.type == Tok::ArrayEnd || t.type == Tok::Error) return n;
    ++n;
    // For an unfinished container, match is the index of the Error token itself; stepping past it
    // would run off the end of the parsed part.
    i = is_container(t) ? t.match + (tokens[t.match].type == Tok::Error ? 0 : 1) : i + 1;
  }
}

std::string_view Reader::raw_text() const {
  // The end offset is only used once the closer is known to exist. The result is a view into the
  // parsed text, not a copy.
  doc_->check_whole(index_);
  const Token& t = doc_->at(index_);
  return doc_->text.substr(t.begin, t.end - t.begin);
}

// Checks the whole value up front, so later reads of the content cannot run into a syntax error. A
// reader that is already not direct keeps its mode, and skipped elements and exclusions carry
// over.
Reader Reader::buffered() const {
  doc_->check_whole(index_);
  return Reader(doc_, index_, mode_ == kDirect ? kBuffered : mode_, skip_, excluded_);
}

Reader::ObjectCursor Reader::begin_object(std::string_view expected) const {
  if (doc_->at(index_).type != Tok::ObjectBegin) invalid_type(expected);
  return ObjectCursor(*this);
}

Reader::ArrayCursor Reader::begin_array(std::string_view expected) const {
  if (doc_->at(index_).type != Tok::ArrayBegin) invalid_type(expected);
  return ArrayCursor(*this);
}

// ---- Cursors -------------------------------------------------------------------------

Reader::ObjectCursor::ObjectCursor(const Reader& object) : object_(object), next_(0) {}

bool Reader::ObjectCursor::next() {
  // Once at the closer there is no member to step over: member_ may never have been set.
  if (done_) return false;
  const Document& d = *object_.document();
  // A next_ of 0 means not started; it cannot be a key's index, because the object's own token
  // comes first. Later calls step from the current value, whether or not the caller read it. If
  // that value is unfinished, after() returns the Error token and at() throws.
  std::uint32_t i = next_ == 0 ? object_.index() + 1 : d.after(member_.value.index());
  for (;;) {
    const Token& t = d.at(i);
    if (t.type == Tok::ObjectEnd) {
      next_ = i;
      done_ = true;
      return false;
    }
    const std::string_view key = d.str(t);
    bool excluded = false;
    // Excluded keys are tags already consumed by tagged_content. They are stepped over with their
    // values, so no caller sees them.
    for (const detail::Exclusion* e = object_.excluded(); e && !excluded; e = e->next)
      excluded = same_key(e->key, key);
    if (excluded) {
      i = d.after(i + 1);
      continue;
    }
    member_.key = key;
    member_.key_index = i;
    // The exclusions are not passed on: they hide keys of this object, not equal keys in objects
    // nested below it.
    member_.value = Reader(&d, i + 1, object_.mode());
    next_ = i;
    return true;
  }
}

// An error that already has a position passes unchanged, so the innermost direct container decides
// the place. Otherwise it is where reading would stand after the current value: in `{"a":"x"}`
// past the brace at column 9, but in `{"a":"x","b":1}` before the comma at column 8.
void Reader::ObjectCursor::rethrow(const Error& e) const {
  if (e.position() || object_.mode() != kDirect) throw e;
  const Document& d = *object_.document();
  std::uint32_t offset;
  if (next_ == 0)
    offset = d.at(object_.index()).begin + 1;
  else if (d.tokens[next_].type == Tok::ObjectEnd)
    offset = d.tokens[next_].end;
  else
    offset = stop_after(d, end_of(d, member_.value.index()), '}');
  throw e.at(d.position_of(offset));
}

void Member::duplicate_field() const {
  const Document& d = *value.document();
  // The error is placed after the repeated key and any white space, before its value: column 10 in
  // `{"a":1,"a":2}`.
  throw_at(value, fmt::format("duplicate field `{}`", key), d.skip_ws(d.tokens[key_index].end));
}

Reader::ArrayCursor::ArrayCursor(const Reader& array) : array_(array), next_(0) {}

bool Reader::ArrayCursor::next() {
  // Once at the closer there is no element to step over: element_ may never have been set.
  if (done_) return false;
  const Document& d = *array_.document();
  std::uint32_t i;
  if (next_ == 0) {
    i = array_.index() + 1;
    // Leading elements that were already consumed, such as a tag, are passed on the first call
    // only. They do not enter count_, and an array shorter than the skip simply ends.
    for (std::uint32_t k = 0; k < array_.skip(); ++k) {
      if (d.at(i).type == Tok::ArrayEnd) break;
      i = d.after(i);
    }
  } else {
    i = d.after(element_.index());
  }
  // Stored before the closer test, so rethrow() can tell that the array has ended and place an
  // error after the closer.
  next_ = i;
  if (d.at(i).type == Tok::ArrayEnd) {
    done_ = true;
    return false;
  }
  element_ = Reader(&d, i, array_.mode());
  ++count_;
  return true;
}

// Same rule as for objects except for the comma: in `[1, 2]` an error from the first element is
// placed at column 4, just before the 2.
void Reader::ArrayCursor::rethrow(const Error& e) const {
  if (e.position() || array_.mode() != kDirect) throw e;
  const Document& d = *array_.document();
  std::uint32_t offset;
  if (next_ == 0)
    offset = stop_after(d, d.at(array_.index()).begin + 1, ']');
  else if (d.tokens[next_].type == Tok::ArrayEnd)
    offset = d.tokens[next_].end;
  else {
    // The array reader also steps over a comma and the white space after it.
    offset = stop_after(d, end_of(d, element_.index()), ']');
    if (offset < d.text.size() && d.text[offset] == ',') offset = d.skip_ws(offset + 1);
  }
  throw e.at(d.position_of(offset));
}

// ---- Common types --------------------------------------------------------------------

void read_json(const Reader& r, bool& out) { out = r.read_bool(); }
void read_json(const Reader& r, std::string& out) { out.assign(r.read_str()); }
void read_json(const Reader& r, double& out) { out = r.read_f64(); }
void read_json(const Reader& r, float& out) {
  const Kind k = r.kind();
  // Checked here although read_f64 checks too, so that the message names f32 and not f64.
  if (k != Kind::UInt && k != Kind::Int && k != Kind::Float) r.invalid_type("f32");
  out = static_cast<float>(r.read_f64());
}

void read_json(const Reader& r, Value& out) {
  const Document& d = *r.document();
  const Token& t = d.at(r.index());
  // The scalar cases write n_ and kind_ directly and the null case writes nothing, so an earlier
  // value must be dropped first. Arrays and objects are built aside and assigned when complete; if
  // a nested value fails, out keeps its old content.
  if (t.type != Tok::ArrayBegin && t.type != Tok::ObjectBegin && out.kind_ != Kind::Null)
    out = Value();
  switch (t.type) {
    case Tok::Null: return;
    case Tok::True:
    case Tok::False:
      out.n_.b = t.type == Tok::True;
      out.kind_ = Kind::Bool;
      return;
    case Tok::UInt:
      out.n_.u = t.u;
      out.kind_ = Kind::UInt;
      return;
    case Tok::Int:
      out.n_.i = t.i;
      out.kind_ = Kind::Int;
      return;
    case Tok::Float:
      out.n_.f = t.f;
      out.kind_ = Kind::Float;
      return;
    case Tok::String:
      out = Value(d.str(t));
      return;
    case Tok::ArrayBegin: {
      Value::Array a;
      if (const std::size_t n = r.length_hint()) a.reserve(n);
      r.for_each_element("any valid JSON value",
                         [&](const Reader& e) { read_json(e, a.emplace_back()); });
      out = Value(std::move(a));
      return;
    }
    case Tok::ObjectBegin: {
      Value::Object o;
      r.for_each_member("any valid JSON value", [&](const Member& m) {
        Value v;
        read_json(m.value, v);
        // The last of several equal keys wins, so `{"a":1,"a":2}` yields 2. read_struct refuses
        // such repeats for its fields.
        o.insert_or_assign(std::string(m.key), std::move(v));
      });
      out = Value(std::move(o));
      return;
    }
    default: return;
  }
}

// ---- Structures ----------------------------------------------------------------------

void read_struct(const Reader& r, std::string_view name, std::span<const FieldRef> fields) {
  const Document& d = *r.document();
  const Tok type = d.at(r.index()).type;
  if (type == Tok::ObjectBegin) {
    FieldMarks seen(fields.size());
    Reader::ObjectCursor c(r);
    try {
      while (c.next()) {
        const Member& m = c.member();
        for (std::size_t i = 0; i < fields.size(); ++i) {
          // A key that matches no field falls out of the loop, and next() steps over its value.
          // Repeats are refused only for known fields.
          if (!same_key(fields[i].name, m.key)) continue;
          if (seen.test(i)) m.duplicate_field();
          seen.set(i);
          fields[i].read(fields[i].target, m.value);
          break;
        }
      }
    } catch (const Error& e) {
      c.rethrow(e);
    }
    // Runs after the whole object was read, so an error inside a present field is reported before
    // a missing one.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (seen.test(i)) continue;
      switch (fields[i].presence) {
        // missing_field always throws, so this case does not run on into the next.
        case Presence::Required: r.missing_field(fields[i].name);
        case Presence::Optional:
          // A field read through a function has nothing to reset: absent leaves it as it was.
          if (fields[i].absent) fields[i].absent(fields[i].target);
          break;
        case Presence::Default: break;
      }
    }
    return;
  }
  if (type == Tok::ArrayBegin) {
    Reader::ArrayCursor c(r);
    try {
      // An array fills the fields in the order of the list. Only Default fields may be lacking:
      // with three fields of which the last is Default, two elements pass, while one fails with
      // "invalid length 1". After the closer next() keeps returning false, so the loop can go on.
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!c.next()) {
          if (fields[i].presence == Presence::Default) continue;
          throw Error(fmt::format("invalid length {}, expected {}", i,
                                  expecting_elements(name, fields.size())),
                      Category::Data);
        }
        fields[i].read(fields[i].target, c.element());
      }
    } catch (const Error& e) {
      c.rethrow(e);
    }
    if (c.next()) {
      if (r.mode() == Reader::kDirect) {
        // Worded as the streaming reader words it, but the text is JSON (the document was
        // parsed whole): it is the value that does not fit.
        throw Error("trailing characters", Category::Data,
                    d.position_of(d.at(c.element().index()).begin + 1));
      }
      // The cursor is already on the first surplus element; the rest are counted so that the
      // message gives the full length, without skipped elements.
      std::size_t total = c.count();
      while (c.next()) total = c.count();
      if (r.mode() == Reader::kFromValue)
        r.fail(fmt::format("invalid length {}, expected fewer elements in array", total));
      r.fail(fmt::format("invalid length {}, expected {} element{} in sequence", total,
                         fields.size(), fields.size() == 1 ? "" : "s"));
    }
    return;
  }
  r.invalid_type(fmt::format("struct {}", name));
}

// ---- Enumerations --------------------------------------------------------------------

std::string unknown_variant_text(std::string_view variant,
                                 std::span<const std::string_view> names) {
  std::string out = fmt::format("unknown variant `{}`, ", variant);
  if (names.empty()) {
    out += "there are no variants";
  } else if (names.size() == 1) {
    out += fmt::format("expected `{}`", names[0]);
  } else if (names.size() == 2) {
    out += fmt::format("expected `{}` or `{}`", names[0], names[1]);
  } else {
    out += "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += ", ";
      out += fmt::format("`{}`", names[i]);
    }
  }
  return out;
}

namespace {

std::size_t variant_by_name(const Reader& r, std::string_view name,
                            std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (same_key(names[i], name)) return i;
  // The name is passed apart from the reader because the reader may stand on the member's value
  // while the name is its key. Matching is exact, including case.
  r.fail(unknown_variant_text(name, names));
}

}  // namespace

std::size_t read_variant_identifier(const Reader& r, std::span<const std::string_view> names) {
  const Document& d = *r.document();
  const Token& t = d.at(r.index());
  if (t.type == Tok::String) return variant_by_name(r, d.str(t), names);
  // A variant may be given by number only in buffered content; the other modes fall through to the
  // type error. With two names, 1 picks the second and 2 is out of range.
  if (t.type == Tok::UInt && r.mode() == Reader::kBuffered) {
    if (t.u < names.size()) return static_cast<std::size_t>(t.u);
    r.invalid_value(fmt::format("variant index 0 <= i < {}", names.size()));
  }
  r.invalid_type("variant identifier");
}

namespace detail {

ExternalTag external_tag(const Reader& r, std::span<const std::string_view> names) {
  const Document& d = *r.document();
  const Token& t = d.at(r.index());
  ExternalTag out;
  if (t.type == Tok::String) {
    out.variant = variant_by_name(r, d.str(t), names);
    return out;
  }
  // A direct reader takes the first member by its place in the token list: key at index + 1,
  // content at index + 2. Further members are not looked for here; external_tag_end must do that
  // once the content is read.
  if (r.mode() == Reader::kDirect) {
    if (t.type != Tok::ObjectBegin) throw_at(r, "expected value", t.begin + 1);
    const Token& key = d.at(r.index() + 1);
    if (key.type != Tok::String) throw_at(r, "expected value", key.begin + 1);
    // This reader stands on the key, so an unknown variant in `{"X":1}` is reported right after
    // the key, at column 4.
    out.variant = variant_by_name(Reader(&d, r.index() + 1, r.mode()), d.str(key), names);
    out.has_content = true;
    out.content = Reader(&d, r.index() + 2, r.mode());
    return out;
  }
  if (t.type != Tok::ObjectBegin) r.invalid_type("string or map");
  Reader::ObjectCursor c(r);
  // Counting through the cursor leaves out excluded keys, so an outer tag does not make the map
  // too large. More than one member is refused before the content is read.
  if (!c.next()) r.invalid_value("map with a single key");
  const Member first = c.member();
  if (c.next()) r.invalid_value("map with a single key");
  out.variant = variant_by_name(first.value, first.key, names);
  out.has_content = true;
  out.content = first.value;
  return out;
}

void external_tag_end(const Reader& r) {
  if (r.mode() != Reader::kDirect) return;
  // The object must end after its one member.
  const Document& d = *r.document();
  // Valid only for the object form, where the content is at index + 2. In `{"A":1,"B":2}` the
  // error is placed at column 6, on the comma.
  const std::uint32_t after = d.after(r.index() + 2);
  if (d.at(after).type != Tok::ObjectEnd)
    throw_at(r, "expected value", d.skip_ws(end_of(d, r.index() + 2)));
}

}  // namespace detail

std::size_t read_unit_variant(const Reader& r, std::span<const std::string_view> names) {
  std::size_t variant = 0;
  read_externally_tagged(r, names, [&](std::size_t v, const Reader* content) {
    variant = v;
    // A unit variant may be written as its bare name or as an object whose content is null; any
    // other content is refused.
    if (content && content->kind() != Kind::Null) {
      content->invalid_type(r.mode() == Reader::kBuffered ? "unit variant" : "unit");
    }
  });
  return variant;
}

namespace detail {

// Finds the tag, then returns a reader over the same value with the tag hidden. That reader holds
// a pointer to exclusion, which the caller must keep alive as long as it reads the content.
Reader tagged_content(const Reader& r, std::string_view enum_name, std::string_view tag,
                      std::span<const std::string_view> variants, std::size_t& variant,
                      Exclusion& exclusion) {
  const Document& d = *r.document();
  const Tok type = d.at(r.index()).type;
  const std::uint8_t content_mode = r.mode() == Reader::kDirect ? Reader::kBuffered : r.mode();
  if (type == Tok::ObjectBegin) {
    bool found = false;
    Reader::ObjectCursor c(r);
    try {
      // The loop does not stop at the tag: going on finds a second tag and makes sure the object
      // is complete before any variant reads it.
      while (c.next()) {
        const Member& m = c.member();
        if (!same_key(m.key, tag)) continue;
        if (found) m.duplicate_field();
        found = true;
        variant = read_variant_identifier(m.value, variants);
      }
    } catch (const Error& e) {
      c.rethrow(e);
    }
    if (!found) r.missing_field(tag);
    exclusion.key = tag;
    // Chained to the exclusions already in force, so an enum nested in the content of another
    // hides both tags.
    exclusion.next = r.excluded();
    return Reader(&d, r.index(), content_mode, 0, &exclusion);
  }
  if (type == Tok::ArrayBegin) {
    Reader::ArrayCursor c(r);
    if (!c.next()) r.missing_field(tag);
    try {
      variant = read_variant_identifier(c.element(), variants);
      // The rest is buffered: it must be well-formed whole before any variant reads it.
      while (c.next()) d.check_whole(c.element().index());
    } catch (const Error& e) {
      c.rethrow(e);
    }
    // In the array form the tag is the first visible element: for `["B",7]` the returned reader
    // yields only 7.
    return Reader(&d, r.index(), content_mode, r.skip() + 1, r.excluded());
  }
  r.invalid_type(fmt::format("internally tagged enum {}", enum_name));
}

void untagged_failed(const Reader&, std::string_view enum_name) {
  // Thrown without a position; the cursor of an enclosing direct object or array adds it.
  throw custom_error(fmt::format("data did not match any variant of untagged enum {}", enum_name));
}

// The full message of the inner error becomes the text, so a position inside the embedded JSON
// stays readable when an outer position is added.
void rethrow_embedded(const Error& inner) { throw custom_error(inner.message()); }

}  // namespace detail

// ---- Entry points --------------------------------------------------------------------

Parsed::Parsed(std::string_view text) : doc_(acquire()) { doc_->parse(text); }

// Returns the document to the pool, where the next text overwrites it. Strings that had escapes
// are views into the document, so they must be copied before this.
Parsed::~Parsed() { release(doc_); }

Reader Parsed::root() const { return Reader(doc_, 0, Reader::kDirect); }

void Parsed::finish() const {
  // Text after the value is noted by the parse but raised only here, so a caller that reads root()
  // first gets the errors of the value before this one.
  if (doc_->trailing)
    throw Error("trailing characters", Category::Syntax, doc_->position_of(doc_->trailing_offset));
}

Value parse(std::string_view text) { return from_str<Value>(text); }

}  // namespace quorveld::json
