// Reading Nix's internal-JSON log lines into records, and as the logger reads them,
// against simdjson parsing the same lines into its DOM. The mix follows a real build log: mostly start, stop,
// message and progress-result records, with a few build results and hash mismatches.
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include "base/format.hpp"
#include "json/read.hpp"
#include "nix_proto/base32.hpp"
#include "nix_proto/json_log.hpp"

namespace {

using quorveld::nix_proto::parse_log_message;

// The fixed seed makes repeated runs of one build read the same lines, so their figures can be
// compared.
std::vector<std::string> make_lines(std::size_t n) {
  std::mt19937_64 rng(42);
  // Twenty random bytes are 160 bits, which base32 writes as 32 characters, the length of the hash
  // in a store path.
  auto hash_part = [&] {
    std::uint8_t bytes[20];
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    return quorveld::nix_proto::base32::encode(bytes);
  };
  // A hash in the form of a 32-byte SHA-256: 43 symbols and one "=" make the 44 characters of its
  // base64. The symbols carry 258 bits for 256, so the last one is drawn again from every fourth
  // symbol: 15 * 4 = 60 gives '8', whose low two bits are zero.
  auto sri = [&] {
    std::string b64;
    static constexpr char kB64[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 43; ++i) b64 += kB64[rng() % 64];
    // The last symbol of 32 bytes carries two zero bits.
    b64.back() = kB64[(rng() % 16) * 4];
    return "sha256-" + b64 + "=";
  };
  const char* pnames[] = {"hello-2.12.1", "openssl-3.0.13", "glibc-2.39-52", "source", "bash-5.2p32"};
  std::vector<std::string> lines;
  lines.reserve(n);
  // Grows by one per line. Lines that refer back subtract a little from it, whatever kind of
  // record that earlier line was; this is enough because each line is parsed on its own.
  std::uint64_t id = 45664092291072;
  while (lines.size() < n) {
    std::string name = pnames[rng() % 5];
    std::string drv = hash_part() + "-" + name + ".drv";
    // The bounds below are cumulative percentages: a pick of 55 passes 52 and stops at 62, a
    // message. Widening one branch therefore narrows the next unless the later bounds move too.
    // The last two branches get one percent each, about 200 of 20000 lines.
    unsigned pick = rng() % 100;
    ++id;
    if (pick < 22) {
      lines.push_back(fmt::format(
          R"({{"action":"start","fields":["/nix/store/{}","",1,1],"id":{},"level":3,"parent":0,"text":"building '/nix/store/{}'","type":105}})",
          drv, id, drv));
    } else if (pick < 30) {
      lines.push_back(fmt::format(
          R"({{"action":"start","id":{},"level":6,"parent":{},"text":"querying info about missing paths","type":0}})",
          id, id - 3));
    } else if (pick < 52) {
      lines.push_back(fmt::format(R"({{"action":"stop","id":{}}})", id - 5));
    } else if (pick < 62) {
      lines.push_back(fmt::format(
          R"({{"action":"msg","level":3,"msg":"  /nix/store/{}"}})", drv));
    } else if (pick < 80) {
      lines.push_back(fmt::format(
          R"({{"action":"result","fields":["checking for {} ... yes"],"id":{},"type":101}})",
          name, id - 2));
    } else if (pick < 90) {
      lines.push_back(fmt::format(
          R"({{"action":"result","fields":[0,{},0,0],"id":{},"type":105}})", rng() % 9, id - 1));
    } else if (pick < 98) {
      lines.push_back(
          fmt::format(R"({{"action":"result","fields":[101,{}],"id":{},"type":106}})", rng() % 4096, id - 1));
    } else if (pick < 99) {
      // This branch and the next carry a nested "payload" object in place of the flat "fields"
      // array, so they cost a reader more than their share of the lines suggests.
      lines.push_back(fmt::format(
          R"({{"action":"result","id":{},"type":109,"payload":{{"storePath":"/nix/store/{}-source","got":"{}","wanted":"{}"}}}})",
          id, hash_part(), sri(), sri()));
    } else {
      lines.push_back(fmt::format(
          R"({{"action":"result","id":{},"type":110,"payload":{{"path":{{"drvPath":"{}","outputs":["out"]}},"success":true,"status":"Built","timesBuilt":1,"isNonDeterministic":false,"startTime":1717000000,"stopTime":1717000042,"builtOutputs":{{"out":{{"id":"sha256:{}!out","outPath":"{}-{}","signatures":[]}}}}}}}})",
          id, drv, hash_part(), hash_part(), name));
    }
  }
  return lines;
}

const std::vector<std::string>& lines() {
  static const std::vector<std::string> l = make_lines(20000);
  return l;
}

// Walks all the lines, so the benchmarks call it only after their timed loops. Line ends are not
// counted, as the lines hold none.
std::size_t total_bytes() {
  std::size_t n = 0;
  for (const auto& l : lines()) n += l.size();
  return n;
}

// One iteration reads the whole mix, hence the milliseconds and the multiplied counts: 10
// iterations are 200000 lines.
void BM_LogMessage(benchmark::State& state) {
  const auto& ls = lines();
  for (auto _ : state) {
    for (const auto& line : ls) {
      auto message = parse_log_message(line);
      benchmark::DoNotOptimize(message);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ls.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_LogMessage)->Unit(benchmark::kMillisecond);

// What the logger does with each line: the quick check, and a full read only of the
// lines it does not pass (the results that can make events).
void BM_LoggerRead(benchmark::State& state) {
  const auto& ls = lines();
  for (auto _ : state) {
    for (const auto& line : ls) {
      // A line that passes costs the check alone; one that does not pays for both the check and
      // the full read.
      if (quorveld::nix_proto::is_eventless_record(line)) continue;
      auto message = parse_log_message(line);
      benchmark::DoNotOptimize(message);
    }
  }
  // Skipped lines count as well, so the rates compare directly with BM_LogMessage.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ls.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_LoggerRead)->Unit(benchmark::kMillisecond);

// The strict reader's tokenizer alone, to tell its cost from the typed reading's.
void BM_JsonTokenizeOnly(benchmark::State& state) {
  const auto& ls = lines();
  for (auto _ : state) {
    for (const auto& line : ls) {
      quorveld::json::Parsed parsed(line);
      // Using the root's kind keeps the compiler from dropping the tokenizing as unused work.
      benchmark::DoNotOptimize(parsed.root().kind());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ls.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_JsonTokenizeOnly)->Unit(benchmark::kMillisecond);

void BM_SimdjsonDom(benchmark::State& state) {
  // simdjson reads past the end of its input and needs padding there. The padded copies are made
  // before the timed loop, so copying is not measured.
  std::vector<simdjson::padded_string> padded;
  for (const auto& line : lines()) padded.emplace_back(line);
  // One parser for all lines lets it reuse its buffers. A document lives in its parser and is
  // valid only until the next parse, so none is kept.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const auto& p : padded) {
      simdjson::dom::element doc;
      if (parser.parse(p).get(doc) != simdjson::SUCCESS) state.SkipWithError("simdjson failed");
      benchmark::DoNotOptimize(doc);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * padded.size()));
  // Counts the lines' own bytes, without the padding, as the other benchmarks do.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_SimdjsonDom)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
