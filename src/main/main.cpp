#include <cstdio>

#include "base/report.hpp"

int main() {
  std::fputs("quorveld: nothing to run yet\n", stderr);
  return 2;
}
