// The JSON reader and writer beside RapidJSON on the gateway's own documents
// (a packet report, a radio record, PUSH_DATA datagrams) and on one large
// flat object. Each figure is run for both libraries; when the benchmarks
// end, a summary prints RapidJSON's time over ours for every pair (1.00 is
// parity, above 1 ours is faster) and the cost per member of the large
// object at each size. Without RapidJSON's headers only ours run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#if VELMAROND_BENCH_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif

#include "json/json.hpp"

using namespace velmarond;

namespace {

struct Document {
  const char* name;
  const char* file;
};

// Texts the program itself wrote: the HTTP forward's body for a climate
// sensor's uplink, the radio thread's record of that uplink, its PUSH_DATA
// datagram (the JSON after the 12-byte head) and eight datagrams' packets in
// one "rxpk" array.
constexpr Document kDocuments[] = {
    {"report", "packet_report.json"},
    {"record", "radio_record.json"},
    {"push_data", "push_data.json"},
    {"push_data_batch", "push_data_batch.json"},
};

std::string readFixture(const char* file) {
  const std::string path = std::string(VELMAROND_JSON_FIXTURES) + "/" + file;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Nanoseconds per iteration of each benchmark's measured runs, by name. A
// benchmark function is called several times while the library settles its
// iteration count; the runs with the most iterations are the measured ones
// (several with --benchmark_repetitions, whose median the summary takes).
struct Timing {
  int64_t iterations = 0;
  std::vector<double> nanos;
  double median() const {
    if (nanos.empty()) return 0;
    std::vector<double> sorted = nanos;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
};
std::map<std::string, Timing>& timings() {
  static std::map<std::string, Timing> t;
  return t;
}

// Times the state's loop around body and keeps the figure for the summary.
template <class Body>
void measure(benchmark::State& state, const std::string& name, Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto n = static_cast<int64_t>(state.iterations());
  Timing& t = timings()[name];
  if (n > t.iterations) {
    t.iterations = n;
    t.nanos.clear();
  }
  if (n == t.iterations)
    t.nanos.push_back(std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(n));
}

void BM_JsonParse(benchmark::State& state, const Document& doc) {
  const std::string text = readFixture(doc.file);
  measure(state, std::string("parse/") + doc.name + "/ours", [&] { benchmark::DoNotOptimize(Json::parse(text)); });
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

#if VELMAROND_BENCH_RAPIDJSON
void BM_RapidJsonParse(benchmark::State& state, const Document& doc) {
  const std::string text = readFixture(doc.file);
  measure(state, std::string("parse/") + doc.name + "/rapidjson", [&] {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    if (d.HasParseError()) state.SkipWithError("RapidJSON cannot read the document");
    benchmark::DoNotOptimize(d);
  });
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
#endif

void BM_JsonWrite(benchmark::State& state, const Document& doc) {
  const Json j = Json::parse(readFixture(doc.file));
  measure(state, std::string("write/") + doc.name + "/ours", [&] { benchmark::DoNotOptimize(j.toCompact()); });
}

#if VELMAROND_BENCH_RAPIDJSON
void BM_RapidJsonWrite(benchmark::State& state, const Document& doc) {
  const std::string text = readFixture(doc.file);
  rapidjson::Document d;
  d.Parse(text.data(), text.size());
  measure(state, std::string("write/") + doc.name + "/rapidjson", [&] {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    d.Accept(writer);
    benchmark::DoNotOptimize(out.GetString());
  });
}
#endif

// {"k000000":0,"k000001":1,...}: distinct names, small integers.
std::string largeObject(int64_t members) {
  std::string text = "{";
  char key[40];
  for (int64_t i = 0; i < members; ++i) {
    std::snprintf(key, sizeof key, "%s\"k%06lld\":", i > 0 ? "," : "", static_cast<long long>(i));
    text += key;
    text += std::to_string(i % 1000);
  }
  text += '}';
  return text;
}

void perMember(benchmark::State& state, int64_t members) {
  state.counters["per_member"] =
      benchmark::Counter(static_cast<double>(members), benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

void BM_JsonParseLargeObject(benchmark::State& state) {
  const int64_t members = state.range(0);
  const std::string text = largeObject(members);
  measure(state, "large/" + std::to_string(members) + "/ours", [&] { benchmark::DoNotOptimize(Json::parse(text)); });
  perMember(state, members);
}

#if VELMAROND_BENCH_RAPIDJSON
void BM_RapidJsonParseLargeObject(benchmark::State& state) {
  const int64_t members = state.range(0);
  const std::string text = largeObject(members);
  measure(state, "large/" + std::to_string(members) + "/rapidjson", [&] {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(d);
  });
  perMember(state, members);
}
#endif

constexpr int64_t kFewestMembers = 10000;
constexpr int64_t kMostMembers = 320000;

int registerAll() {
  for (const Document& doc : kDocuments) {
    benchmark::RegisterBenchmark((std::string("BM_JsonParse/") + doc.name).c_str(), BM_JsonParse, doc);
#if VELMAROND_BENCH_RAPIDJSON
    benchmark::RegisterBenchmark((std::string("BM_RapidJsonParse/") + doc.name).c_str(), BM_RapidJsonParse, doc);
#endif
  }
  for (const Document& doc : kDocuments) {
    benchmark::RegisterBenchmark((std::string("BM_JsonWrite/") + doc.name).c_str(), BM_JsonWrite, doc);
#if VELMAROND_BENCH_RAPIDJSON
    benchmark::RegisterBenchmark((std::string("BM_RapidJsonWrite/") + doc.name).c_str(), BM_RapidJsonWrite, doc);
#endif
  }
  for (auto* b : {benchmark::RegisterBenchmark("BM_JsonParseLargeObject", BM_JsonParseLargeObject),
#if VELMAROND_BENCH_RAPIDJSON
                  benchmark::RegisterBenchmark("BM_RapidJsonParseLargeObject", BM_RapidJsonParseLargeObject),
#endif
                 }) {
    for (int64_t m = kFewestMembers; m <= kMostMembers; m *= 2) b->Arg(m);
    b->Unit(benchmark::kMillisecond);
  }
  return 0;
}
const int registered = registerAll();

// Printed when the program ends, after the library's own report.
struct Summary {
  Summary() { timings(); }  // so that the figures outlive this
  ~Summary() {
    const auto& t = timings();
    auto nanos = [&](const std::string& name) {
      auto it = t.find(name);
      return it == t.end() ? 0.0 : it->second.median();
    };
    bool header = false;
    for (const char* op : {"parse", "write"}) {
      for (const Document& doc : kDocuments) {
        const std::string key = std::string(op) + "/" + doc.name;
        const double ours = nanos(key + "/ours");
        const double theirs = nanos(key + "/rapidjson");
        if (ours <= 0 || theirs <= 0) continue;
        if (!header) std::printf("\nJSON beside RapidJSON (RapidJSON's time / ours; goal 0.90 or more):\n");
        header = true;
        std::printf("  %-24s ours %9.0f ns  RapidJSON %9.0f ns  ratio %.2f\n", key.c_str(), ours, theirs,
                    theirs / ours);
      }
    }
    double first = 0;
    bool largeHeader = false;
    for (int64_t m = kFewestMembers; m <= kMostMembers; m *= 2) {
      const std::string key = "large/" + std::to_string(m);
      const double ours = nanos(key + "/ours") / static_cast<double>(m);
      const double theirs = nanos(key + "/rapidjson") / static_cast<double>(m);
      if (ours <= 0) continue;
      if (!largeHeader)
        std::printf("\nOne flat object, cost per member (goal: ours within 1.5x of its cost at %lld members):\n",
                    static_cast<long long>(kFewestMembers));
      largeHeader = true;
      if (m == kFewestMembers) first = ours;
      std::printf("  %7lld members  ours %6.1f ns", static_cast<long long>(m), ours);
      if (first > 0) std::printf(" (%.2fx)", ours / first);
      if (theirs > 0) std::printf("  RapidJSON %6.1f ns  ratio %.2f", theirs, theirs / ours);
      std::printf("\n");
    }
    std::fflush(stdout);
  }
} summary;

}  // namespace
