// The strict JSON reader: any text gives a value or a json::Error. A record of every
// field shape (required, optional, defaulted, nested, sequences, maps, tagged and
// untagged enumerations), once read, writes a text that reads back to the same record;
// a generic value writes a text that parses back to an equal value; a text the scan goes
// through is one the parser reads.
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fuzz.hpp"
#include "json/error.hpp"
#include "json/read.hpp"
#include "json/scan.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace {

using namespace quorveld;

struct Inner {
  std::uint8_t small = 0;
  std::optional<double> ratio;
  // Ratios compare exactly, so a double has to be written with enough digits to read back as the
  // identical value; a rounded one breaks the round trip.
  friend bool operator==(const Inner&, const Inner&) = default;
};

enum class Mode { Off, On, Auto };

// Externally tagged: "Named" or {"Count": 5} or {"Pair": [a, b]}.
struct Named {};
struct Count {
  std::int64_t n = 0;
};
using Shape = std::variant<Named, Count, Inner>;

struct Record {
  std::uint64_t id = 0;
  std::optional<std::string> note;
  bool flag = true;  // defaulted
  std::vector<Inner> items;
  std::map<std::string, std::int32_t> counts;
  Mode mode = Mode::Off;
  Shape shape;
  // Told apart by the JSON value alone: 7 is read as the integer, "7" as the string.
  std::variant<std::uint16_t, std::string> either;  // untagged
  json::Value any;
  // Shapes compare by alternative only, since Named and Count define no equality: Count{5} and
  // Count{6} are equal here.
  friend bool operator==(const Record& a, const Record& b) {
    return a.id == b.id && a.note == b.note && a.flag == b.flag && a.items == b.items &&
           a.counts == b.counts && a.mode == b.mode && a.shape.index() == b.shape.index() &&
           a.either == b.either && a.any == b.any;
  }
};

// Indexed by Mode in both directions, so the names must stay in the enumerators' order: "On" is
// read as index 1, which is cast to Mode::On, and written from the same slot.
constexpr std::string_view kModes[] = {"Off", "On", "Auto"};
// In the order of Shape's alternatives: the writer indexes it with v.index(), and the reader's
// branches rely on the same numbers.
constexpr std::string_view kShapes[] = {"Named", "Count", "Inner"};

void read_json(const json::Reader& r, Inner& v) {
  json::read_struct(r, "Inner", json::field("small", v.small), json::field("ratio", v.ratio));
}
void write_json(json::Writer& w, const Inner& v) {
  w.begin_object();
  w.member("small", v.small);
  w.member("ratio", v.ratio);
  w.end_object();
}

void read_json(const json::Reader& r, Mode& v) {
  v = static_cast<Mode>(json::read_unit_variant(r, kModes));
}

// The "type" member picks the alternative and its fields sit beside it in the same object:
// {"type":"Count","n":5} gives Count{5}.
void read_json(const json::Reader& r, Shape& v) {
  json::read_internally_tagged(r, "Shape", "type", kShapes,
                               [&](std::size_t variant, const json::Reader& content) {
                                 if (variant == 0) {
                                   json::read_struct(content, "Named", {});
                                   v = Named{};
                                 } else if (variant == 1) {
                                   Count c;
                                   json::read_struct(content, "Count", json::field("n", c.n));
                                   v = c;
                                 } else {
                                   v = content.read<Inner>();
                                 }
                               });
}
void write_json(json::Writer& w, const Shape& v) {
  w.begin_object();
  w.member("type", kShapes[v.index()]);
  if (const Count* c = std::get_if<Count>(&v)) w.member("n", c->n);
  // Inner's fields are written one by one because its own write_json would open a second object,
  // while the reader expects them next to "type".
  if (const Inner* i = std::get_if<Inner>(&v)) {
    w.member("small", i->small);
    w.member("ratio", i->ratio);
  }
  w.end_object();
}

void read_json(const json::Reader& r, Record& v) {
  // Stores straight into v.either. The integer attempt comes before the string one, and each
  // assigns only after its read has succeeded.
  auto read_either = [&](const json::Reader& e) {
    json::read_untagged(
        e, "Either", [&](const json::Reader& c) { v.either = c.read<std::uint16_t>(); },
        [&](const json::Reader& c) { v.either = c.read<std::string>(); });
  };
  json::read_struct(r, "Record", json::field("id", v.id), json::field("note", v.note),
                    json::field_or_default("flag", v.flag), json::field("items", v.items),
                    json::field("counts", v.counts), json::field("mode", v.mode),
                    json::field("shape", v.shape),
                    json::field_with("either", json::Presence::Required, read_either),
                    json::field("any", v.any));
}
void write_json(json::Writer& w, const Record& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("note", v.note);
  w.member("flag", v.flag);
  w.member("items", v.items);
  w.member("counts", v.counts);
  // Mode has a reader but no writer of its own, so its name is looked up here.
  w.member("mode", kModes[static_cast<int>(v.mode)]);
  w.member("shape", v.shape);
  // The key is written apart from the value because the two alternatives have different types.
  w.key("either");
  if (const auto* n = std::get_if<std::uint16_t>(&v.either))
    w.value(*n);
  else
    w.value(std::get<std::string>(v.either));
  w.member("any", v.any);
  w.end_object();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  try {
    const auto record = json::from_str<Record>(input);
    const std::string text = json::to_string(record);
    QV_FUZZ_CHECK(json::from_str<Record>(text) == record);
    // The same text takes the indirect route, through a generic value, and must give the record
    // that direct reading gave.
    QV_FUZZ_CHECK(json::from_value<Record>(json::parse(text)) == record);
  } catch (const json::Error& e) {
    (void)e.what();
  }
  // What the scan goes through, stepping over every member, the parser reads.
  json::Scan scan(input);
  std::string_view key;
  // If no object begins, the loop is not entered; a failed skip ends it. finish() is called in
  // either case and gives the verdict used below.
  bool stepped = scan.object_begin();
  while (stepped && scan.next_key(key)) stepped = scan.skip();
  const bool scanned = scan.finish();
  try {
    const json::Value value = json::parse(input);
    (void)value.debug();
    const std::string text = json::to_string(value);
    QV_FUZZ_CHECK(json::parse(text) == value);
    QV_FUZZ_CHECK(json::parse(json::to_string_pretty(value)) == value);
  } catch (const json::Error&) {
    // The implication runs one way: a text that scanned must parse, but one the scan gave up on
    // may still parse, so success above checks nothing about scanned.
    QV_FUZZ_CHECK(!scanned);
  }
  return 0;
}
