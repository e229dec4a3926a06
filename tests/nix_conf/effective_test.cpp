/*
 * Checks the reading of one setting from the JSON that nix config show prints. Each test sets up a
 * temporary directory, usually with a shell script named nix in it, and hands that directory to
 * the reader. The reader runs the script, decodes the whole document, looks up the key and
 * converts its value to the type asked for. Failures are told apart by the error's kind, and for
 * the process and document steps by its message too.
 */
#include "nix_conf/effective.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::nix_conf {
namespace {

namespace fs = std::filesystem;
using Kind = ConfigError::Kind;

// A stand-in `nix` that runs `body` as a shell script.
void write_nix(const fs::path& dir, const std::string& body) {
  testing::write_file(dir / "nix", "#!/bin/sh\n" + body + "\n");
  // The script is run as a program, so it needs the execute bit.
  fs::permissions(dir / "nix", fs::perms::owner_all);
}

// A stand-in `nix` that prints `json` and exits 0.
void printing_nix(const fs::path& dir, const std::string& json) {
  testing::write_file(dir / "out.json", json);
  // The JSON stays in its own file so that its quotes need no shell escaping, and $0 locates that
  // file whatever the working directory is.
  write_nix(dir, "cat \"$(dirname \"$0\")/out.json\"");
}

template <class T>
T read_key(const fs::path& dir, const std::string& key) {
  return testing::run_async(get_configuration_key<T>(dir, key));
}

// Other exception types pass through and fail the test. ADD_FAILURE matters when nothing is
// thrown: the error returned then has kind Json and would satisfy a caller that expects that kind.
template <class T>
ConfigError read_error(const fs::path& dir, const std::string& key) {
  try {
    read_key<T>(dir, key);
  } catch (const ConfigError& e) {
    return e;
  }
  ADD_FAILURE() << "no error for " << key;
  return ConfigError(Kind::Json, "");
}

TEST(EffectiveSettings, ValuesInTheAskedTypes) {
  testing::TempDir tmp;
  printing_nix(tmp.path(), R"({
    "substituters": {"value": ["https://a/", "https://b/"], "defaultValue": [], "description": "x"},
    "trusted-public-keys": {"value": []},
    "netrc-file": ["/etc/nix/netrc"],
    "eval-cores": {"value": 0},
    "max-jobs": {"value": 1},
    "max-jobs": {"value": 8},
    "empty": {"value": ""}
  } )");
  EXPECT_EQ(read_key<std::vector<std::string>>(tmp.path(), "substituters"),
            (std::vector<std::string>{"https://a/", "https://b/"}));
  EXPECT_TRUE(read_key<std::vector<std::string>>(tmp.path(), "trusted-public-keys").empty());
  // An entry may also be an array, with the value as its first element.
  EXPECT_EQ(read_key<fs::path>(tmp.path(), "netrc-file"), "/etc/nix/netrc");
  EXPECT_EQ(read_key<fs::path>(tmp.path(), "empty"), "");
  EXPECT_EQ(read_key<std::uint64_t>(tmp.path(), "eval-cores"), 0u);
  EXPECT_EQ(read_key<std::uint64_t>(tmp.path(), "max-jobs"), 8u);  // the later entry counts
}

TEST(EffectiveSettings, ErrorsOfEachKind) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> nix;
    const char* key;
    Kind kind;
    std::vector<std::string> parts;  // texts the display text contains
  };
  // json is captured by value because the returned lambda outlives the parameter.
  auto prints = [](std::string json) { return [json](const fs::path& d) { printing_nix(d, json); }; };
  // The whole document is decoded before the key is looked up, so a bad entry y fails a read of x.
  // A value field repeated inside one entry is an error, unlike a repeated setting name, where the
  // later entry counts.
  const Case cases[] = {
      {"no nix", [](const fs::path&) {}, "x", Kind::Spawn,
       {"nix config show --json failed to spawn: ", "No such file or directory"}},
      {"status 1", [](const fs::path& d) { write_nix(d, "echo partial; echo 'error: broken' >&2; exit 1"); },
       "x", Kind::CommandFailed, {"nix config show --json failed: ", "exit status: 1", "error: broken"}},
      {"signal", [](const fs::path& d) { write_nix(d, "kill -9 $$"); }, "x", Kind::CommandFailed,
       {"nix config show --json failed: ", "signal: 9"}},
      {"empty object", prints("{}"), "substituters", Kind::MissingKey,
       {"No configuration setting named `substituters` exists"}},
      {"case matters", prints(R"({"substituters":{"value":[]}})"), "Substituters", Kind::MissingKey,
       {"No configuration setting named `Substituters` exists"}},
      {"not JSON", prints("this is not json"), "x", Kind::Json, {"at line 1"}},
      {"trailing text", prints(R"({"x":{"value":1}} more)"), "x", Kind::Json, {"trailing characters"}},
      {"top-level array", prints("[]"), "x", Kind::Json, {"invalid type"}},
      {"other entry lacks value", prints(R"({"x":{"value":1},"y":{"default":2}})"), "x", Kind::Json,
       {"missing field `value`"}},
      {"value twice", prints(R"({"x":{"value":1,"value":2}})"), "x", Kind::Json, {"duplicate field `value`"}},
      {"wrong form", prints(R"({"x":5})"), "x", Kind::Json, {"struct Setting"}},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps one case's script from answering for another.
    testing::TempDir tmp;
    c.nix(tmp.path());
    ConfigError e = read_error<std::uint64_t>(tmp.path(), c.key);
    EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.message();
    for (const auto& part : c.parts)
      EXPECT_NE(e.message().find(part), std::string::npos) << c.what << ": " << e.message();
  }
}

TEST(EffectiveSettings, ConversionErrors) {
  testing::TempDir tmp;
  // The document itself decodes; only the conversion fails. A lone string does not become a list
  // of one, -1 does not wrap, 1.5 is not cut to 1 and null is not an empty path.
  printing_nix(tmp.path(), R"({"s":{"value":"https://a/"},"neg":{"value":-1},"frac":{"value":1.5},
                               "null":{"value":null},"mixed":{"value":["a",1]}})");
  EXPECT_EQ(read_error<std::vector<std::string>>(tmp.path(), "s").kind(), Kind::Json);
  EXPECT_EQ(read_error<std::vector<std::string>>(tmp.path(), "mixed").kind(), Kind::Json);
  EXPECT_EQ(read_error<std::uint64_t>(tmp.path(), "neg").kind(), Kind::Json);
  EXPECT_EQ(read_error<std::uint64_t>(tmp.path(), "frac").kind(), Kind::Json);
  EXPECT_EQ(read_error<fs::path>(tmp.path(), "null").kind(), Kind::Json);
}

TEST(EffectiveSettings, ChildHasItsOwnGroupAndNoInput) {
  testing::TempDir tmp;
  // Wrong arguments end in status 3 and so in an error. leader is true when the shell's process
  // group id equals its own pid, and stdin is the link text of its descriptor 0.
  write_nix(tmp.path(),
            "[ \"$*\" = 'config show --json' ] || exit 3\n"
            "pgid=$(ps -o pgid= -p $$ | tr -d ' ')\n"
            "printf '{\"leader\":{\"value\":%s},\"stdin\":{\"value\":\"%s\"}}' "
            "\"$([ \"$pgid\" = $$ ] && echo true || echo false)\" \"$(readlink /proc/$$/fd/0)\"");
  EXPECT_TRUE(read_key<bool>(tmp.path(), "leader"));
  EXPECT_EQ(read_key<std::string>(tmp.path(), "stdin"), "/dev/null");
}

}  // namespace
}  // namespace quorveld::nix_conf
