// The entry of every run of quorveld: builds the runtime and runs the main task on it.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/report.hpp"
#include "main/startup.hpp"
#include "runtime/runtime.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld");

int main(int argc, char** argv) {
  using namespace quorveld;
  auto span = QV_INFO_SPAN("main");
  std::unique_ptr<runtime::Runtime> rt;
  try {
    rt = std::make_unique<runtime::Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::abort();
  }
  int status = 0;
  try {
    rt->block_on(startup::main_task(argc, argv));
  } catch (const startup::EarlyExit& exit) {
    status = exit.status;
  } catch (const Report& e) {
    std::string text = "Error: " + e.multi_line() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    status = 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    status = 1;
  }
  rt->shutdown();
  return status;
}
