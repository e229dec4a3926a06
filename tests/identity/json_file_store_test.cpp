/*
 * Checks how identity properties are kept in one JSON file: the exact text written, the older
 * layouts still understood, and the errors for files that cannot be read or parsed. The tests that
 * touch the disk work in a temporary directory of their own and run the coroutines load and store
 * to their end one call at a time. The file is the state that stores share: several store objects
 * may use one path, and each write replaces the whole text by renaming a temporary file over it.
 * File text is compared byte for byte where the layout matters and as parsed JSON where key order
 * may differ.
 */
#include "identity/json_file_store.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/uuid.hpp"
#include "json/read.hpp"
#include "korrin_uvq_client/checkin/checkin.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

// OpenSSL keeps per-thread random state for the threads of the process-wide blocking
// pool that the unique temporary names are drawn on; those threads outlive the leak check.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so"; }

namespace quorveld::identity {
namespace {

using korrin_uvq_client::Checkin;
using korrin_uvq_client::StoredProperties;
using quorveld::testing::read_file;
using quorveld::testing::run_async;
using quorveld::testing::TempDir;
using quorveld::testing::write_file;

// Fills everything but the check-in answer, which keeps its default and is therefore written as an
// empty "options" object.
StoredProperties sample() {
  StoredProperties p;
  p.anonymous_distinct_id = "anon";
  p.distinct_id = "actor";
  p.device_id = "QUVQ-DEV-1";
  p.groups = {{"org", "o1"}, {"team", "t"}};
  return p;
}

TEST(IdentityStore, StoresPrettyJsonAndLoadsItBack) {
  TempDir dir;
  JsonFileStore store(dir / "identity.json");
  ASSERT_TRUE(run_async(store.store(sample())));
  EXPECT_EQ(read_file(dir / "identity.json"),
            "{\n  \"anonymous_distinct_id\": \"anon\",\n  \"distinct_id\": \"actor\",\n"
            "  \"device_id\": \"QUVQ-DEV-1\",\n  \"groups\": {\n    \"org\": \"o1\",\n"
            "    \"team\": \"t\"\n  },\n  \"checkin\": {\n    \"options\": {}\n  }\n}");
  // Counts the directory's entries, from the first to the end iterator. The one entry expected is
  // the identity file itself.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
      << "a temporary file was left behind";
  auto loaded = run_async(store.load());
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_TRUE(loaded->has_value());
  // Two layers are taken off: the result, which says whether loading worked, and the optional
  // inside it, which says whether there were properties.
  EXPECT_EQ(**loaded, sample());

  // Through the client's interface, with a check-in answer that holds flags.
  std::shared_ptr<korrin_uvq_client::Storage> storage = std::make_shared<JsonFileStore>(store);
  StoredProperties flagged = sample();
  // An absent distinct id is written as null and not left out, as the expected text below shows.
  flagged.distinct_id.reset();
  // The input differs from the text expected back in two ways: "provenance" comes before "b", yet
  // options are written in name order, and the payload loses its space, because it is parsed on
  // reading and written out afresh into a string.
  flagged.checkin = json::from_str<Checkin>(
      R"({"options": {"provenance": {"variant": "on", "payload": "{\"enabled\": true}"},)"
      R"( "b": {"variant": true}}})");
  // The copied store writes to the same path, so this also shows that a second store replaces the
  // first text completely.
  ASSERT_TRUE(run_async(storage->store(flagged)));
  EXPECT_EQ(read_file(dir / "identity.json"),
            "{\n  \"anonymous_distinct_id\": \"anon\",\n  \"distinct_id\": null,\n"
            "  \"device_id\": \"QUVQ-DEV-1\",\n  \"groups\": {\n    \"org\": \"o1\",\n"
            "    \"team\": \"t\"\n  },\n  \"checkin\": {\n    \"options\": {\n"
            "      \"b\": {\n        \"variant\": true\n      },\n"
            "      \"provenance\": {\n        \"variant\": \"on\",\n"
            "        \"payload\": \"{\\\"enabled\\\":true}\"\n      }\n    }\n  }\n}");
  loaded = run_async(storage->load());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded, flagged);
}

// A file as earlier versions wrote it: the feature keys in name order.
TEST(IdentityStore, LoadsAFileOfEarlierVersions) {
  TempDir dir;
  const auto path = dir / "identity.json";
  const std::string earlier = R"({
  "anonymous_distinct_id": "anon",
  "distinct_id": null,
  "device_id": "dev",
  "groups": {
    "org": "o1"
  },
  "checkin": {
    "options": {
      "b": {
        "variant": true
      },
      "provenance": {
        "payload": "{\"enabled\":true}",
        "variant": "on"
      }
    }
  }
})";
  write_file(path, earlier);
  JsonFileStore store(path);
  auto loaded = run_async(store.load());
  ASSERT_TRUE(loaded) << loaded.error().display();
  const StoredProperties& p = **loaded;
  EXPECT_EQ(p.anonymous_distinct_id, "anon");
  EXPECT_FALSE(p.distinct_id);
  EXPECT_EQ(p.device_id, "dev");
  EXPECT_EQ(p.groups, (std::map<std::string, std::string>{{"org", "o1"}}));
  ASSERT_EQ(p.checkin.options.size(), 2u);
  const auto& provenance = *p.checkin.options.at("provenance");
  EXPECT_EQ(provenance.variant, json::Value("on"));
  // In the file the payload is a string that itself holds JSON; loading parses it, so it is
  // compared as a value and not as text.
  EXPECT_EQ(provenance.payload, json::parse(R"({"enabled":true})"));
  EXPECT_FALSE(p.checkin.options.at("b")->payload);

  // Stored again, it is the same JSON value.
  ASSERT_TRUE(run_async(store.store(p)));
  // Compared as values because the bytes differ: the store writes "variant" before "payload",
  // while the earlier text has them the other way round.
  EXPECT_EQ(json::parse(read_file(path)), json::parse(earlier));
}

TEST(IdentityStore, ReadsOlderLayouts) {
  struct Case {
    const char* text;
    std::optional<std::string> anonymous;  // nothing: a fresh version 7 UUID
    std::optional<std::string> distinct;
  };
  // An "Anonymous" actor supplies the anonymous id. The other kind of actor supplies the distinct
  // id instead, which leaves the anonymous id to be made anew. The array form goes by position,
  // and the members "other" and "customer_id" do not reach the fields checked here.
  const Case cases[] = {
      {R"({"actor_id": {"Anonymous": "A"}, "$device_id": "D", "other": 1})", "A", std::nullopt},
      {R"([{"Anonymous": "A"}, "D"])", "A", std::nullopt},
      {R"({"actor_id": {"Zephlar": "X"}, "$device_id": "D"})", std::nullopt, "X"},
      {R"({"$anon_distinct_id": "A", "$device_id": "D", "customer_id": "C"})", "A", std::nullopt},
      {R"({"anonymous_distinct_id": "A", "distinct_id": null, "device_id": "D"})", "A",
       std::nullopt},
  };
  for (const Case& c : cases) {
    StoredProperties p = parse_to_properties(c.text);
    if (c.anonymous) {
      EXPECT_EQ(p.anonymous_distinct_id, *c.anonymous) << c.text;
    } else {
      auto uuid = Uuid::try_parse(p.anonymous_distinct_id);
      ASSERT_TRUE(uuid) << p.anonymous_distinct_id;
      EXPECT_EQ(uuid->version(), 7);
      // Parsing alone could accept other spellings of a UUID; comparing with its own output
      // requires the standard form.
      EXPECT_EQ(p.anonymous_distinct_id, uuid->str());
    }
    EXPECT_EQ(p.distinct_id, c.distinct) << c.text;
    EXPECT_EQ(p.device_id, "D");
    // None of these texts has groups or a check-in answer, so both must come out empty and not
    // cause an error.
    EXPECT_TRUE(p.groups.empty());
    EXPECT_TRUE(p.checkin == Checkin{});
  }
}

TEST(IdentityStore, LoadFailures) {
  TempDir dir;
  JsonFileStore store(dir / "identity.json");
  // The directory is still empty here. A missing file is reported as an error with the path and
  // the system's reason, not as a success without properties.
  auto missing = run_async(store.load());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "Loading the identity failed when opening the file `" + (dir / "identity.json").native() +
                "`: No such file or directory");

  struct Case {
    const char* text;
    const char* error;
  };
  // Text that fits no layout is reported in terms of the current one. The third case resembles an
  // older layout from the test above but lacks "customer_id", so the error names
  // "anonymous_distinct_id", which the current layout requires. A check-in answer may be left out,
  // but one that is present must be complete.
  const Case cases[] = {
      {"", "Serializing / deserializing failure: "},
      {"not json", "Serializing / deserializing failure: "},
      {R"({"$anon_distinct_id": "A", "$device_id": "D"})", "missing field `anonymous_distinct_id`"},
      {R"({"actor_id": "Anonymous", "$device_id": "D"})", "missing field `anonymous_distinct_id`"},
      {R"({"anonymous_distinct_id": "A"})", "missing field `device_id`"},
      {R"({"anonymous_distinct_id": "A", "device_id": "D", "device_id": "E"})", "duplicate field"},
      {R"({"anonymous_distinct_id": "A", "device_id": "D", "checkin": []})", "Checkin"},
      {R"({"anonymous_distinct_id": "A", "device_id": "D", "checkin": {}})",
       "missing field `options`"},
      {R"({"anonymous_distinct_id": "A", "device_id": "D",)"
       R"( "checkin": {"options": {"f": {"payload": "1"}}}})",
       "missing field `variant`"},
      {R"({"anonymous_distinct_id": "A", "device_id": "D",)"
       R"( "checkin": {"options": {"f": {"variant": 1, "payload": {}}}}})",
       "invalid type"},
  };
  for (const Case& c : cases) {
    write_file(dir / "identity.json", c.text);
    auto loaded = run_async(store.load());
    ASSERT_FALSE(loaded) << c.text;
    const std::string display = loaded.error().display();
    // The fixed opening is checked apart from the detail, for which a part of the message is
    // enough, so the parser's exact wording may change.
    EXPECT_TRUE(display.starts_with("Serializing / deserializing failure: ")) << display;
    EXPECT_NE(display.find(c.error), std::string::npos) << c.text << ": " << display;
  }
  // What is not a regular file is an unreadable file, found out at once.
  for (auto kind : testing::special_files) {
    testing::make_special_file(dir / "identity.json", kind);
    auto loaded = run_async(store.load());
    ASSERT_FALSE(loaded) << testing::to_string(kind);
    // This has its own wording, so a file of the wrong kind can be told from one with bad JSON and
    // from one that is missing.
    EXPECT_EQ(loaded.error().display(), "Reading the identity file `" + (dir / "identity.json").native() +
                                            "` failed: not a regular file");
  }
}

TEST(IdentityStore, StoreWithoutDirectoryFailsAndKeepsNothing) {
  TempDir dir;
  // The parent directory does not exist and the store does not create it, so writing fails at its
  // first step, creating the file.
  JsonFileStore store(dir / "missing" / "identity.json");
  auto stored = run_async(store.store(sample()));
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().display().starts_with("Creating the identity file `"))
      << stored.error().display();
}

TEST(IdentityStore, ConcurrentStoresNeverMixTheirTexts) {
  TempDir dir;
  const auto path = dir / "identity.json";
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&, i] {
      // Each thread has its own store object, so the writers have nothing but the path in common,
      // as separate processes would.
      JsonFileStore store(path);
      StoredProperties p = sample();
      // Each writer uses its own letter and length: 100 times "a", 150 "b", 200 "c" and 250 "d".
      // Pieces of two texts in one file would show as mixed letters or as JSON that does not
      // parse.
      p.device_id = std::string(static_cast<std::size_t>(100 + i * 50), static_cast<char>('a' + i));
      for (int n = 0; n < 20; ++n) ASSERT_TRUE(run_async(store.store(p)));
    });
  }
  // Reads while the writers are at work, so a load may fall between any two of their 80 stores.
  for (int n = 0; n < 50; ++n) {
    auto loaded = run_async(JsonFileStore(path).load());
    if (!loaded) {
      // Only before the first rename.
      ASSERT_TRUE(loaded.error().display().starts_with("Loading the identity failed when opening"))
          << loaded.error().display();
      // A file that does not exist yet is the one failure accepted here; a text cut short would
      // give a parse error and fail the assertion above.
      continue;
    }
    const std::string& device = (*loaded)->device_id;
    // Builds a string of the same length from the first letter alone, so the id must consist of a
    // single writer's letter from start to end.
    ASSERT_EQ(device, std::string(device.size(), device.at(0)));
  }
  for (auto& t : writers) t.join();
  // Counted after the writers have been joined, when no temporary file can still be in use; the 80
  // stores must have left the identity file alone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(IdentityStore, DefaultLocation) {
  // Compares the path alone. Neither load nor store is called, so the test does not depend on what
  // the machine has there.
  EXPECT_EQ(default_store()->location(), "/nix/var/quorvel/identity.json");
}

}  // namespace
}  // namespace quorveld::identity
