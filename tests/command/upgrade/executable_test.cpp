/*
 * Tests the check that sorts downloaded bytes into executable, other object or unrecognised, and
 * the upgrade step that relies on it. The install tests run that step against a local HTTPS server
 * and a temporary directory, then look at the message, the printed text and what the directory
 * holds. A refused or failed download must leave the directory as it was.
 */
#include "command/upgrade/executable.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>

#include "base/atomic_file.hpp"
#include "base/report.hpp"
#include "command/upgrade/test_objects.hpp"
#include "support/async.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::command::upgrade {
namespace {

namespace fs = std::filesystem;
using namespace test_objects;
using testing::FakeHttpServer;
using testing::TempDir;

TEST(ClassifyObject, OnlyExecutablesOfTheKnownFormatsPass) {
  struct Case {
    std::string name;
    std::string bytes;
    ObjectKind kind;
  };
  // The PE cases differ in single flag bits: 0x0102 passes, while adding 0x2000 (a DLL) or 0x1000
  // (a system file) turns the same header into a refused object. The truncated ELF has the right
  // magic but stops after six bytes, so it counts as unrecognised and not as a bad executable.
  std::vector<Case> cases = {
      {"static ELF executable", elf(2), ObjectKind::Executable},
      {"32-bit big-endian ELF executable", elf(2, false, true), ObjectKind::Executable},
      {"PIE or shared object", elf(3), ObjectKind::NotExecutable},
      {"relocatable", elf(1), ObjectKind::NotExecutable},
      {"core", elf(4), ObjectKind::NotExecutable},
      {"Mach-O executable", macho(2), ObjectKind::Executable},
      {"Mach-O dylib", macho(6), ObjectKind::NotExecutable},
      {"PE executable", pe(0x0102), ObjectKind::Executable},
      {"PE DLL", pe(0x2102), ObjectKind::NotExecutable},
      {"PE system file", pe(0x1102), ObjectKind::NotExecutable},
      {"XCOFF executable", xcoff(0x0002), ObjectKind::Executable},
      {"XCOFF object", xcoff(0), ObjectKind::NotExecutable},
      {"COFF object", coff(), ObjectKind::NotExecutable},
      {"script", "#!/bin/sh\nrm -rf /\n", ObjectKind::Unrecognised},
      {"HTML page", "<!DOCTYPE html><html><body>Not Found</body></html>", ObjectKind::Unrecognised},
      {"empty", "", ObjectKind::Unrecognised},
      {"truncated ELF", std::string("\x7f" "ELF\x02\x01", 6), ObjectKind::Unrecognised},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_object(c.bytes).kind, c.kind) << c.name;
  // This machine's own programs are position-independent: refused.
  EXPECT_EQ(classify_object(read_file("/bin/true")).kind, ObjectKind::NotExecutable);
}

// One server, one target directory and the text printed so far. `out` is not cleared between runs,
// so a test that compares it whole should run the step once.
struct Installer {
  FakeHttpServer server{tls_options()};
  TempDir bin;
  std::string out;

  // The handler keeps its own copies of the body and status, since it answers after this call has
  // returned. Serving again replaces the earlier answer for the path.
  void serve(std::string body, int status = 200) {
    server.on("GET", "/quorveld/stable/x86_64-linux",
              [=](const testing::FakeRequest&) { return testing::respond(status, body); });
  }
  // Runs the step; the error message or "".
  std::string run(std::string url) {
    // The coroutine gets all it needs as parameters, which are kept in its frame; captures would
    // live in the lambda object instead. The raw pointer is good because `run` blocks until the
    // task has ended.
    auto task = [](Installer* self, std::string url) -> boost::asio::awaitable<std::string> {
      auto executor = co_await boost::asio::this_coro::executor;
      auto http = http::make_http_client(executor, trusting(self->server.ca_pem()));
      try {
        auto print = [self](std::string_view text) { self->out += text; };
        co_await upgrade_quorveld(http, Url::parse(url), self->bin.path(), print);
      } catch (const Report& e) {
        // Only a `Report` becomes a return value; another exception leaves the coroutine as it is.
        co_return e.message();
      }
      co_return std::string();
    };
    return testing::run_async(task(this, std::move(url)));
  }
  // The directory's order is unspecified, so comparing the result with a list is reliable only for
  // one name at most, as the tests here do.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(bin.path())) names.push_back(e.path().filename().native());
    return names;
  }
};

TEST(UpgradeQuorveld, InstallsAnExecutableWithMode0555AndNoTemporaryLeft) {
  Installer installer;
  // The old file shows that an existing executable is replaced and not only created.
  testing::write_file(installer.bin / "quorveld", "old");
  installer.serve(elf(2));
  EXPECT_EQ(installer.run(installer.server.url("/quorveld/stable/x86_64-linux")), "");
  EXPECT_EQ(installer.out, "Upgrading Quorveld...\n");
  EXPECT_EQ(read_file(installer.bin / "quorveld"), elf(2));
  struct stat st {};
  ASSERT_EQ(::stat((installer.bin / "quorveld").c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one of
  // these would fail the test too.
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  EXPECT_EQ(installer.entries(), std::vector<std::string>{"quorveld"});
}

TEST(UpgradeQuorveld, RefusesWhatIsNotAnExecutableAndChangesNothing) {
  // The same message covers both an object of the wrong kind and bytes that are no object at all;
  // only the debug log tells them apart.
  std::string invalid = "The new quorveld binary is invalid.\nPlease report this to Quorvelhaus:\n" + std::string(contact_url);
  struct Case {
    std::string name;
    std::string body;
    bool debug_event;
  };
  // A PIE parses as an object and is then refused for its kind, so nothing is logged. The other
  // three bodies fail to parse and log once.
  std::vector<Case> cases = {
      {"PIE", elf(3), false},
      {"script", "#!/bin/sh\necho hi\n", true},
      {"HTML page", "<html>oops</html>", true},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = testing::LogCapture::install({"quorveld=debug"});
    Installer installer;
    testing::write_file(installer.bin / "quorveld", "old");
    installer.serve(c.body);
    EXPECT_EQ(installer.run(installer.server.url("/quorveld/stable/x86_64-linux")), invalid);
    EXPECT_EQ(capture->count("failed to parse object from response, assuming it's not an executable"),
              c.debug_event ? 1u : 0u);
    EXPECT_EQ(read_file(installer.bin / "quorveld"), "old");
    EXPECT_EQ(installer.entries(), std::vector<std::string>{"quorveld"});
  }
}

TEST(UpgradeQuorveld, ErrorStatusesAndPlainHttpFailBeforeAnyFile) {
  Installer installer;
  installer.serve("no such tag", 404);
  std::string error = installer.run(installer.server.url("/quorveld/stable/x86_64-linux"));
  EXPECT_NE(error.find("404 Not Found"), std::string::npos) << error;
  EXPECT_TRUE(installer.entries().empty());

  // Plain HTTP is refused before a request is made.
  std::size_t before = installer.server.request_count();
  // The port is the live server's, so a request sent in spite of the scheme would reach it and
  // raise the count.
  error = installer.run("http://127.0.0.1:" + std::to_string(installer.server.port()) + "/quorveld/stable/x86_64-linux");
  EXPECT_NE(error.find("only https addresses are allowed"), std::string::npos) << error;
  EXPECT_EQ(installer.server.request_count(), before);

  // A missing directory is not created.
  installer.serve(elf(2));
  // The served body is now a good executable, so the missing directory is the only thing left that
  // can fail.
  fs::remove_all(installer.bin.path());
  error = installer.run(installer.server.url("/quorveld/stable/x86_64-linux"));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
  fs::create_directories(installer.bin.path());
}

}  // namespace
}  // namespace quorveld::command::upgrade
