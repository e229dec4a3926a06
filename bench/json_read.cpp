// The strict JSON reader on log-sized lines: typed reading into a record, reading into a
// generic value and writing, against nlohmann-json parsing the same lines into its DOM.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/format.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace {

namespace json = quorveld::json;

// Ids count up from 1000 and the remainder by 4 picks the kind, so the 4096 lines hold 1024 of
// each: 1000 gives a start, 1001 a stop, 1002 a result, 1003 a message. Nothing is random, so
// every benchmark here reads the same text.
std::vector<std::string> make_lines() {
  std::vector<std::string> lines;
  for (std::uint64_t id = 1000; lines.size() < 4096; ++id) {
    switch (id % 4) {
      case 0:
        lines.push_back(fmt::format(
            R"({{"action":"start","fields":["/nix/store/9x3d1g2kb5rl6w0v7q8n4m5p6a7s8d9f-hello-2.12.1.drv","",1,1],"id":{},"level":3,"parent":0,"text":"building '/nix/store/9x3d1g2kb5rl6w0v7q8n4m5p6a7s8d9f-hello-2.12.1.drv'","type":105}})",
            id));
        break;
      case 1: lines.push_back(fmt::format(R"({{"action":"stop","id":{}}})", id)); break;
      case 2:
        lines.push_back(fmt::format(
            R"({{"action":"result","fields":[0,{},0,0],"id":{},"type":105}})", id % 9, id));
        break;
      default:
        lines.push_back(R"({"action":"msg","level":3,"msg":"checking for gcc... gcc \u00e9"})");
    }
  }
  return lines;
}

// Built on the first call and kept. The benchmarks call it before their timed loops, so making the
// lines is not measured.
const std::vector<std::string>& lines() {
  static const std::vector<std::string> l = make_lines();
  return l;
}

// One record serves all four kinds: a member that the line's kind does not fill keeps its default.
// `text` takes a start's "text" or a message's "msg".
struct Record {
  std::size_t kind = 0;
  std::uint64_t id = 0;
  std::uint64_t parent = 0;
  std::uint64_t type = 0;
  std::optional<std::vector<json::Value>> fields;
  std::string text;
};

// The order is a contract with read_json, whose switch goes by the position here: 0 is "result",
// and 3, "msg", falls to the default branch.
constexpr std::string_view kKinds[] = {"result", "start", "stop", "msg"};

void read_json(const json::Reader& r, Record& v) {
  json::read_internally_tagged(r, "Record", "action", kKinds, [&](std::size_t k, const json::Reader& c) {
    v.kind = k;
    switch (k) {
      case 0: json::read_struct(c, "Result", json::field("type", v.type), json::field("fields", v.fields)); break;
      case 1:
        json::read_struct(c, "Start", json::field("id", v.id), json::field("parent", v.parent),
                          json::field("fields", v.fields), json::field("text", v.text));
        break;
      case 2: json::read_struct(c, "Stop", json::field("id", v.id)); break;
      default: json::read_struct(c, "Msg", json::field("msg", v.text)); break;
    }
  });
}

// One line per iteration, going round the list, so items per second are lines per second, averaged
// over the four kinds.
void BM_TypedRecord(benchmark::State& state) {
  const auto& l = lines();
  std::size_t i = 0;
  for (auto _ : state) {
    Record r = json::from_str<Record>(l[i++ % l.size()]);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TypedRecord);

void BM_GenericValue(benchmark::State& state) {
  const auto& l = lines();
  std::size_t i = 0;
  for (auto _ : state) {
    json::Value v = json::parse(l[i++ % l.size()]);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GenericValue);

void BM_NlohmannDom(benchmark::State& state) {
  const auto& l = lines();
  std::size_t i = 0;
  for (auto _ : state) {
    nlohmann::json v = nlohmann::json::parse(l[i++ % l.size()]);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NlohmannDom);

// The values are parsed before the timed loop, so that writing alone is measured.
void BM_WriteGenericValue(benchmark::State& state) {
  std::vector<json::Value> values;
  for (const auto& l : lines()) values.push_back(json::parse(l));
  std::size_t i = 0;
  for (auto _ : state) {
    std::string s = json::to_string(values[i++ % values.size()]);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteGenericValue);

void BM_NlohmannDump(benchmark::State& state) {
  std::vector<nlohmann::json> values;
  for (const auto& l : lines()) values.push_back(nlohmann::json::parse(l));
  std::size_t i = 0;
  for (auto _ : state) {
    std::string s = values[i++ % values.size()].dump();
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NlohmannDump);

}  // namespace

BENCHMARK_MAIN();
