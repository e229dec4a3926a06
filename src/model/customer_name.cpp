/*
 * Makes customer names from user text or from JSON and writes them back. Equality folds ASCII case
 * because read_json() keeps capitals that make() would have lowered.
 */
#include "model/customer_name.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/debug_quote.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace quorveld {

namespace {

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

CustomerName CustomerName::make(std::string text) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass
  // unnoticed.
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    throw report("customer name contains non-ascii characters");
  }
  auto first = std::find_if_not(text.begin(), text.end(), ascii_space);
  // The backward search stops at first, so an all-blank text gives an empty range; " Acme " ends
  // as "acme".
  auto last = std::find_if_not(text.rbegin(), std::make_reverse_iterator(first), ascii_space);
  std::string out(first, last.base());
  return CustomerName(ascii_lowercase(out));
}

bool operator==(const CustomerName& a, const CustomerName& b) {
  return ascii_iequals(a.text_, b.text_);
}

void read_json(const json::Reader& r, CustomerName& out) {
  out = CustomerName::from_raw(r.read_string());
}

void write_json(json::Writer& w, const CustomerName& name) { w.string(name.str()); }

std::string debug_string(const CustomerName& name) {
  return fmt::format("CustomerName({})", debug_quoted(name.str()));
}

}  // namespace quorveld
