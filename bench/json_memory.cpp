// Memory that the generic JSON value holds per byte of input, for the shapes that cost
// most (many small scalars, strings, containers), and the peak while reading (the token
// list lives beside the value until the read ends). Counts the bytes asked of operator
// new plus the allocator's 16-byte chunk header, so the figures are allocator-neutral.
// Prints one line per shape; run it directly: build/bench/bench_json_memory.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "json/read.hpp"

namespace {

std::size_t live = 0;
std::size_t peak = 0;
constexpr std::size_t kHeader = 16;

void* counted_alloc(std::size_t n) {
  auto* p = static_cast<std::size_t*>(std::malloc(n + sizeof(std::max_align_t)));
  if (!p) throw std::bad_alloc();
  *p = n;
  live += n + kHeader;
  if (live > peak) peak = live;
  return reinterpret_cast<char*>(p) + sizeof(std::max_align_t);
}

void counted_free(void* q) noexcept {
  if (!q) return;
  auto* p = reinterpret_cast<std::size_t*>(static_cast<char*>(q) - sizeof(std::max_align_t));
  live -= *p + kHeader;
  std::free(p);
}

std::string repeat(std::string_view open, std::string_view item, std::string_view close,
                   std::size_t bytes) {
  std::string s(open);
  while (s.size() < bytes) {
    if (s.size() > open.size()) s += ',';
    s += item;
  }
  s += close;
  return s;
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

int main() {
  constexpr std::size_t kBytes = 4 << 20;
  struct Shape {
    const char* name;
    std::string text;
  };
  std::string nested;
  for (int i = 0; i < 100; ++i) nested += '[';
  nested += '0';
  for (int i = 0; i < 100; ++i) nested += ']';
  std::string objects_of_keys;
  {
    objects_of_keys = "[";
    for (std::size_t i = 0; objects_of_keys.size() < kBytes; ++i) {
      if (i) objects_of_keys += ',';
      objects_of_keys += "{\"k" + std::to_string(i % 1000) + "\":1}";
    }
    objects_of_keys += ']';
  }
  const Shape shapes[] = {
      {"numbers [0,0,...]", repeat("[", "0", "]", kBytes)},
      {"empty strings [\"\",...]", repeat("[", "\"\"", "]", kBytes)},
      {"short strings [\"abcdefgh\",...]", repeat("[", "\"abcdefgh\"", "]", kBytes)},
      {"empty arrays [[],...]", repeat("[", "[]", "]", kBytes)},
      {"empty objects [{},...]", repeat("[", "{}", "]", kBytes)},
      {"small objects [{\"kN\":1},...]", objects_of_keys},
      {"nested arrays [[...[0]...]],...", repeat("[", nested, "]", kBytes)},
      {"log-like records",
       repeat("[", R"({"action":"result","fields":[0,1,0,0],"id":1234,"type":105})", "]", kBytes)},
  };
  std::printf("%-34s %14s %14s\n", "input", "held B/B", "peak B/B");
  for (const Shape& s : shapes) {
    const std::size_t before = live;
    peak = live;
    quorveld::json::Value* v = new quorveld::json::Value(quorveld::json::parse(s.text));
    const double held = double(live - before) / double(s.text.size());
    const double top = double(peak - before) / double(s.text.size());
    delete v;
    std::printf("%-34s %14.1f %14.1f\n", s.name, held, top);
  }
  return 0;
}
