// The logger socket: the line splitter and the processing of each line. The first byte of
// the input sets the splitter's line limit: below 32 it is the limit in bytes (so lines at
// the limit are short), else the daemon's own kMaxLineLength. The rest is the byte stream nix-daemon writes, with 0x02 marking the end of one
// read. However the stream is cut into reads, the splitter gives the same items: each
// line without its "\r" before "\n", or TooLong for a line whose text is longer than the
// limit. Each line is processed as the socket does, and every event it sends is written
// as JSON then.
#include <string>
#include <vector>

#include "build_events/events.hpp"
#include "api/logger/logger.hpp"
#include "fuzz.hpp"

namespace {

using namespace quorveld;
using namespace quorveld::api::logger;
using Kind = LineSplitter::Item::Kind;

// An item with its own copy of the line: the splitter's are valid only until its next read.
struct Item {
  Kind kind;
  std::string text;
};

bool same(const std::vector<Item>& a, const std::vector<Item>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].kind != b[i].kind || a[i].text != b[i].text) return false;
  return true;
}

// What the splitter promises, worked out on the whole stream at once.
std::vector<Item> expected_items(std::string_view stream, std::size_t limit) {
  std::vector<Item> out;
  while (!stream.empty()) {
    const auto nl = stream.find('\n');
    std::string_view line = stream.substr(0, nl);
    stream.remove_prefix(nl == std::string_view::npos ? stream.size() : nl + 1);
    // (A last line without "\n" is one when it has any byte, even only a "\r".)
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > limit)
      out.push_back(Item{Kind::TooLong, {}});
    else
      out.push_back(Item{Kind::Line, std::string(line)});
  }
  return out;
}

std::vector<Item> split(const std::vector<std::string_view>& reads, std::size_t limit) {
  LineSplitter splitter(limit);
  std::vector<Item> items;
  std::vector<LineSplitter::Item> taken;
  for (std::string_view read : reads) {
    taken.clear();
    splitter.feed(read, taken);
    for (const auto& item : taken) items.push_back(Item{item.kind, std::string(item.text)});
  }
  if (auto last = splitter.finish()) items.push_back(Item{last->kind, std::string(last->text)});
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = data[0] < 32 ? data[0] : kMaxLineLength;
  std::string stream;
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0x02)
      cuts.push_back(stream.size());
    else
      stream.push_back(static_cast<char>(data[i]));
  }
  std::vector<std::string_view> reads;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    reads.push_back(std::string_view(stream).substr(from, cut - from));
    from = cut;
  }
  reads.push_back(std::string_view(stream).substr(from));

  const std::vector<Item> items = split(reads, limit);
  QV_FUZZ_CHECK(same(items, split({stream}, limit)));
  QV_FUZZ_CHECK(same(items, expected_items(stream, limit)));

  auto [sender, receiver] = runtime::broadcast_channel<build_events::SharedEvent>(256);
  const StoreDirConfig store;
  for (const Item& item : items) {
    if (item.kind != Kind::Line) continue;
    process_line(item.text, sender, store);
  }
  while (auto got = receiver.try_recv()) {
    if (const auto* event = std::get_if<0>(&*got)) (void)(*event)->json().size();
    else break;
  }
  return 0;
}
