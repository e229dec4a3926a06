// The generic parser on a small tree: option forms, help, and usage errors.
#include <gtest/gtest.h>

#include <stdexcept>

#include "cli/parser.hpp"

namespace quorveld::cli {
namespace {

namespace ids {
// The text in each id is also the key under which Matches::sources files the option, which is why
// the tests below look up sources.at("addr") and sources.at("count").
constexpr OptionId level{"level"};
constexpr OptionId addr{"addr"};
constexpr OptionId count{"count"};
constexpr OptionId path{"path"};
constexpr OptionId quick{"quick"};
constexpr OptionId name{"name"};
constexpr OptionId rest{"rest"};
}  // namespace ids

// Builds a new tree on each call, so a test can change its copy without touching the others. The
// order of the calls counts: addr is the second argument of the root and is reached as args[1]
// below, and the help pages list options, positionals and subcommands in the order they are added
// here.
Command sample() {
  Command root = make_command("tool", "A tool");
  // These two flags cover different inputs. With no words at all the help page is the answer,
  // while `--level low` without a subcommand gives the "requires a subcommand" error.
  root.subcommand_required = true;
  root.help_when_empty = true;
  Arg level = option(ids::level, "level", "LEVEL", "How loud");
  level.possible_values = {"low", "high"};
  root.arg(level);
  Arg addr = option(ids::addr, "addr", "ADDR", "Where");
  // The value is placed in the tree itself, so the tests need no variable set in the process. It
  // applies when --addr is not on the command line.
  addr.env = "TOOL_ADDR";
  addr.env_value = "from-env";
  root.arg(addr);

  Command run = make_command("run", "Runs it");
  // An alias that parses like `run` but must not show up in the command list of the help page,
  // which HelpPageLayout compares in full.
  run.hidden_aliases = {"go"};
  Arg count = option(ids::count, "count", "COUNT", "How many");
  count.short_name = 'n';
  count.default_value = "3";
  run.arg(count);
  Arg path = option(ids::path, "path", "PATH", "A file");
  path.kind = ValueKind::Path;
  // Repeated values are collected in the order given. An option without this, such as --level,
  // refuses its second use even when the value is the same.
  path.multiple = true;
  run.arg(path);
  run.arg(flag(ids::quick, "quick", "Hurry"));
  Arg name = positional(ids::name, "NAME", "Who");
  // NAME is required and REST is not, which the usage line shows as <NAME> [REST]. Together they
  // take two words, so in `run x y z` the word z is the one refused.
  name.required = true;
  run.arg(name);
  run.arg(positional(ids::rest, "REST", "What else"));
  root.subcommand(run);

  Command group = make_command("group", "Has children");
  group.subcommand_required = true;
  group.help_when_empty = true;
  group.subcommand(make_command("leaf", "A leaf"));
  root.subcommand(group);
  return root;
}

// Parses words that should succeed. On a ParseExit its text is recorded as a failure first, then
// std::get throws and ends the test, so callers never go on with made-up matches.
Matches ok(const std::vector<std::string>& words) {
  auto result = parse(sample(), words, "tool");
  if (auto* exit = std::get_if<ParseExit>(&result)) ADD_FAILURE() << exit->text;
  return std::get<Matches>(result);
}

// The opposite of ok(): the words should stop the parser. If they parse after all, the expectation
// fails and an empty ParseExit is returned, so a loop over many cases can carry on with the next
// one.
ParseExit exit_of(const std::vector<std::string>& words) {
  auto result = parse(sample(), words, "tool");
  EXPECT_TRUE(std::holds_alternative<ParseExit>(result));
  if (auto* exit = std::get_if<ParseExit>(&result)) return *exit;
  return {};
}

TEST(Parser, OptionFormsPositionalsAndSources) {
  // One line holds each way to give a value: --level=high and --path=b joined by an equals sign,
  // -n7 joined to the short name, and --path a as two words. The words left over fill NAME and
  // then REST.
  auto m = ok({"--level=high", "run", "-n7", "--path", "a", "--path=b", "--quick", "alice", "-"});
  EXPECT_EQ(m.one(ids::level), "high");
  EXPECT_EQ(m.one(ids::addr), "from-env");
  EXPECT_EQ(m.sources.at("addr"), Source::Environment);
  ASSERT_TRUE(m.subcommand);
  EXPECT_EQ(m.subcommand_name, "run");
  const Matches& run = *m.subcommand;
  EXPECT_EQ(run.one(ids::count), "7");
  EXPECT_EQ(run.all(ids::path), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(run.flag(ids::quick));
  EXPECT_EQ(run.one(ids::name), "alice");
  EXPECT_EQ(run.one(ids::rest), "-");  // a lone hyphen is a value, not an option
  // An id the level does not define (here one of the level above) is a fault of the
  // reader, never an absent value.
  EXPECT_THROW(run.one(ids::level), std::logic_error);
  // It holds downwards too: quick belongs to run, so the matches of the root refuse it.
  EXPECT_THROW(m.flag(ids::quick), std::logic_error);

  // The bare -- ends the options, so the next word fills NAME although it begins with hyphens.
  // Without it the word would be looked up as an option and refused.
  auto defaults = ok({"--addr", "cli", "go", "--", "--not-an-option"});
  EXPECT_EQ(defaults.one(ids::addr), "cli");  // the command line wins over the environment
  EXPECT_EQ(defaults.subcommand_name, "run");  // an alias gives the canonical name
  EXPECT_EQ(defaults.subcommand->one(ids::count), "3");
  EXPECT_EQ(defaults.subcommand->sources.at("count"), Source::Default);
  EXPECT_EQ(defaults.subcommand->one(ids::name), "--not-an-option");
  EXPECT_EQ(ok({"run", "-n", "4", "x"}).subcommand->one(ids::count), "4");
}

TEST(Parser, UsageErrors) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  const Case cases[] = {
      {{"--bogus", "run", "x"}, "unexpected argument '--bogus' found"},
      {{"run", "x", "--level", "low"}, "unexpected argument '--level' found"},  // top level only
      {{"nope"}, "unrecognized subcommand 'nope'"},
      {{"--level", "low"}, "'tool' requires a subcommand but one was not provided"},
      {{"--level", "mid", "run", "x"}, "invalid value 'mid' for '--level <LEVEL>'\n  [possible values: low, high]"},
      {{"--level", "low", "--level", "low", "run", "x"}, "the argument '--level <LEVEL>' cannot be used multiple times"},
      {{"run"}, "the following required arguments were not provided:\n  <NAME>"},
      {{"run", "x", "--count"}, "a value is required for '--count <COUNT>' but none was supplied"},
      {{"run", "x", "--count", "--quick"}, "a value is required for '--count <COUNT>' but none was supplied"},
      {{"run", "x", "--quick=yes"}, "unexpected value 'yes' for '--quick' found"},
      {{"run", "x", "--path", ""}, "invalid value '' for '--path <PATH>': a path must not be empty"},
      {{"run", "x", "y", "z"}, "unexpected argument 'z' found"},
      {{"--level", "\xff", "run", "x"}, "invalid value '\\x{ff}' for '--level <LEVEL>': invalid UTF-8"},
      // Echoed values have their control characters escaped.
      {{"nope\x1b[31m\a"}, "unrecognized subcommand 'nope\\u{1b}[31m\\u{7}'"},
      {{"--bo\x1b]0;T\a", "run", "x"}, "unexpected argument '--bo\\u{1b}]0;T\\u{7}' found"},
      {{"--level", "l\x1bow", "run", "x"}, "invalid value 'l\\u{1b}ow' for '--level <LEVEL>'\n  [possible values: low, high]"},
      {{"group", "nope"}, "unrecognized subcommand 'nope'"},
  };
  // The texts are searched for, not compared whole, because a usage line follows the message.
  // "\nUsage: tool" also matches a longer one such as "Usage: tool run", so errors found inside a
  // subcommand pass the same test.
  for (const auto& c : cases) {
    auto exit = exit_of(c.words);
    EXPECT_EQ(exit.status, 2) << c.message;
    EXPECT_NE(exit.text.find("error: " + c.message), std::string::npos) << exit.text;
    EXPECT_NE(exit.text.find("\nUsage: tool"), std::string::npos) << exit.text;
  }
}

TEST(Parser, InvalidEnvironmentValueIsAUsageError) {
  Command root = sample();
  // args[1] is addr, by the order in sample(). A check returns the reason for refusing a value, or
  // nothing to accept it; this one refuses just the text held in env_value, so the failure below
  // can come from no other source.
  root.args[1].check = [](std::string_view v) -> std::optional<std::string> {
    if (v == "from-env") return std::string("not an address");
    return std::nullopt;
  };
  auto result = parse(root, {"run", "x"}, "tool");
  ASSERT_TRUE(std::holds_alternative<ParseExit>(result));
  EXPECT_EQ(std::get<ParseExit>(result).status, 2);
  EXPECT_NE(std::get<ParseExit>(result).text.find("invalid value 'from-env' for '--addr <ADDR>': not an address"),
            std::string::npos);
  // Given on the command line, the variable is not consulted.
  EXPECT_TRUE(std::holds_alternative<Matches>(parse(root, {"--addr", "x", "run", "x"}, "tool")));
}

// Status tells two cases apart: help shown because words were missing is a usage error with status
// 2, while help that was asked for has status 0 and goes to standard output.
TEST(Parser, HelpRequests) {
  auto empty = exit_of({});
  EXPECT_EQ(empty.status, 2);
  EXPECT_TRUE(empty.text.starts_with("A tool\n\nUsage: tool [OPTIONS] <COMMAND>\n")) << empty.text;

  auto group_empty = exit_of({"group"});
  EXPECT_EQ(group_empty.status, 2);
  EXPECT_TRUE(group_empty.text.starts_with("Has children\n\nUsage: tool group [OPTIONS] <COMMAND>")) << group_empty.text;

  // The option and the `help` subcommand are both accepted, at the root and below it; `group help
  // leaf` looks for leaf among the children of group.
  for (auto words : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}, {"run", "--help"},
                                                          {"help", "run"}, {"group", "help", "leaf"}}) {
    auto exit = exit_of(words);
    EXPECT_EQ(exit.status, 0);
    EXPECT_TRUE(exit.to_stdout());
  }
  // The usage line carries the whole path of commands from the root, however the page was asked
  // for.
  EXPECT_TRUE(exit_of({"help", "run"}).text.starts_with("Runs it\n\nUsage: tool run [OPTIONS] <NAME> [REST]"));
  EXPECT_TRUE(exit_of({"group", "help", "leaf"}).text.starts_with("A leaf\n\nUsage: tool group leaf [OPTIONS]"));
  // Help wins over a missing argument.
  EXPECT_EQ(exit_of({"run", "--help"}).status, 0);
  // A help topic that names no command is a usage error, not a request for help.
  EXPECT_EQ(exit_of({"help", "nope"}).status, 2);
}

TEST(Parser, HelpPageLayout) {
  auto top = exit_of({"--help"}).text;
  // The whole page is compared, so spacing counts. The hidden alias go is absent, and so are the
  // variable and value of --addr; the allowed values of --level are listed.
  EXPECT_EQ(top,
            "A tool\n"
            "\n"
            "Usage: tool [OPTIONS] <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  run    Runs it\n"
            "  group  Has children\n"
            "  help   Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "      --level <LEVEL>\n"
            "          How loud\n"
            "\n"
            "          [possible values: low, high]\n"
            "\n"
            "      --addr <ADDR>\n"
            "          Where\n"
            "\n"
            "  -h, --help\n"
            "          Print help\n");
  // Here the descriptions stand beside the options, two spaces after the longest one, `-n, --count
  // <COUNT>`. Options without a short name are indented so that their long names line up.
  auto run = exit_of({"run", "-h"}).text;
  EXPECT_EQ(run,
            "Runs it\n"
            "\n"
            "Usage: tool run [OPTIONS] <NAME> [REST]\n"
            "\n"
            "Arguments:\n"
            "  <NAME>  Who\n"
            "  [REST]  What else\n"
            "\n"
            "Options:\n"
            "  -n, --count <COUNT>  How many [default: 3]\n"
            "      --path <PATH>    A file\n"
            "      --quick          Hurry\n"
            "  -h, --help           Print help\n");
}

}  // namespace
}  // namespace quorveld::cli
