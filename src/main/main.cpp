// The entry of every run of quorveld: reads the command line, builds the runtime the
// command needs and runs the main task on it.
#include <malloc.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/report.hpp"
#include "main/startup.hpp"
#include "runtime/runtime.hpp"
#include "socket_activation/listen_fds.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld");

int main(int argc, char** argv) {
  using namespace quorveld;
  // Before the process opens a descriptor of its own: the numbers after the passed ones
  // are then still free, so a count above what was passed is found out.
  socket_activation::snapshot_passed_descriptors();
  // Before anything else touches OpenSSL: its exit handler would free every table it
  // built, which costs a short command about as much as its own work, for memory the
  // kernel takes back anyway.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  // Two malloc arenas, where glibc would give each thread one of its own up to eight per
  // CPU: a burst that starts blocking threads would leave the daemon with as many arenas,
  // and what each holds is not given back (a trim leaves every arena's top but the first).
  ::mallopt(M_ARENA_MAX, 2);
  auto span = QV_INFO_SPAN("main");
  std::unique_ptr<runtime::Runtime> rt;
  int status = 0;
  try {
    // Help and usage errors end here, without a thread started.
    startup::CommandLine command_line = startup::read_command_line(argc, argv);
    try {
      rt = std::make_unique<runtime::Runtime>(startup::runtime_options(command_line.args));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
      std::abort();
    }
    rt->block_on(startup::main_task(std::move(command_line)));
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
  if (rt) rt->shutdown();
  return status;
}
