// The cores a bench's threads are pinned to, given as taskset gives them.
#pragma once

#include <sched.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace quorveld::bench {

// A taskset list ("2,3", "4-7", "0,2-3") as a CPU set; false when it does not read.
inline bool parse_cpus(const char* text, cpu_set_t& out) {
  CPU_ZERO(&out);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string item(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    unsigned first = 0, last = 0;
    char tail = 0;
    const int got = std::sscanf(item.c_str(), "%u-%u%c", &first, &last, &tail);
    if (got == 1) {
      last = first;
    } else if (got != 2 || last < first) {
      return false;
    }
    if (last >= CPU_SETSIZE) return false;
    for (unsigned c = first; c <= last; ++c) CPU_SET(c, &out);
  }
  return CPU_COUNT(&out) > 0;
}

}  // namespace quorveld::bench
