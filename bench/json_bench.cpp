// Reading, decoding, encoding and signing, each beside RapidJSON on the same bytes in the same
// run: its DOM parse with UTF-8 validation and with default flags, and its Writer. Google
// Benchmark times every case; the rows printed at the end give medians of the repetitions and
// the ratios that the targets are about.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "corpus.h"
#include "json/reader.h"
#include "json/writer.h"
#include "protocol/auth.h"
#include "protocol/messages.h"
#include "report.h"

namespace {

using namespace vesk_service;
using bench::Goal;

// A signing key like the service's; which secret does not matter for timing.
const protocol::MacKey KEY =
    protocol::derive_mac_key(protocol::Secret("bench-secret-0000000000000000")).value();

// The corpora, loaded once before any case runs.
std::map<std::string, std::string, std::less<>>& corpora() {
  // A function-local static, so that main, register_cases and print_rows share one map. main fills
  // it before any case is registered. The transparent std::less<> lets find() take the
  // std::string_view names of bench::LARGE_CORPORA without building a std::string.
  static std::map<std::string, std::string, std::less<>> loaded;
  return loaded;
}

// The RapidJSON parse flags are fixed at compile time. register_cases instantiates this twice,
// with kParseValidateEncodingFlag and with kParseDefaultFlags, so the two RapidJSON read rows
// differ only in UTF-8 validation.
template <unsigned Flags>
void parse_with_rapidjson(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    // A new Document in each iteration, so that its allocation is timed along with the parse, as a
    // new Arena is for the vesk read.
    rapidjson::Document document;
    document.Parse<Flags>(bytes.data(), bytes.size());
    if (document.HasParseError()) state.SkipWithError("RapidJSON refused the corpus");
    benchmark::DoNotOptimize(document);
  }
}

void read_with_vesk(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    // A new arena in each iteration, so that every timed read starts from an empty arena, as
    // RapidJSON starts from a new Document.
    memory::Arena arena;
    Result<json::JsonValue> value = json::read_json(bytes, arena);
    if (!value.ok()) state.SkipWithError(value.error().c_str());
    benchmark::DoNotOptimize(value);
  }
}

void decode_with_vesk(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    memory::Arena arena;
    Result<protocol::IpcRequest> request = protocol::decode_request(bytes, arena);
    if (!request.ok()) state.SkipWithError(request.error().c_str());
    benchmark::DoNotOptimize(request);
  }
}

void encode_with_vesk(benchmark::State& state, const std::string& bytes) {
  // The corpus is read once, outside the timed loop, so only encoding is measured. The arena must
  // outlive the loop, since the value was read into it. value() requires that the corpus reads.
  memory::Arena arena;
  const json::JsonValue value = json::read_json(bytes, arena).value();
  // Into a buffer of its own, as RapidJSON's Writer writes into its StringBuffer; a small
  // encoding stays in the buffer's inline room, as the writer's own do.
  for (auto _ : state) {
    memory::InlineBuffer<512> out(bytes.size());
    json::encode_value(value, out);
    benchmark::DoNotOptimize(out.data());
  }
}

void encode_with_rapidjson(benchmark::State& state, const std::string& bytes) {
  // Parsed once with default flags and untimed, so each iteration times only Accept into the
  // Writer.
  rapidjson::Document document;
  document.Parse(bytes.data(), bytes.size());
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
}

// `canonical` receives the payload's canonical text, which the request borrows.
protocol::IpcRequest request_with_payload(const std::string& payload, std::string& canonical) {
  memory::Arena arena;
  // The arena dies at return, but the canonical text is copied into the caller's string. Since the
  // request borrows that string, the caller must keep it alive as long as the request;
  // register_cases does this with a static.
  canonical = json::encode_json(json::read_json(payload, arena).value(), payload.size());
  protocol::IpcRequest request;
  // The id, timestamp and command are the ones body_with_payload writes, so both large inputs
  // describe the same request.
  request.id = "3f9a1c2e-7b4d-4e8a-9c61-2d5f8e0a7b13";
  request.timestamp = 1738311302;
  request.command = protocol::IpcCommand::StartClash;
  request.payload = json::CanonicalText(canonical);
  return request;
}

// A request body as a client sends it, with the corpus as its payload.
std::string body_with_payload(const std::string& payload) {
  // The payload is spliced in verbatim, so the corpus must be exactly one JSON value. The 64 zeros
  // only fill the signature field, because the cases that take this body decode it and lay it out,
  // but never verify it.
  return R"({"id":"3f9a1c2e-7b4d-4e8a-9c61-2d5f8e0a7b13","timestamp":1738311302,)"
         R"("command":"StartClash","payload":)" +
         payload + R"(,"signature":")" + std::string(64, '0') + R"("})";
}

// What `vesk-ctl signing-form` does with a body: decode it and lay out its signing form.
void signing_form_with_vesk(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    memory::Arena arena;
    Result<protocol::IpcRequest> request = protocol::decode_request(body, arena);
    if (!request.ok()) {
      state.SkipWithError(request.error().c_str());
      // Stops after the first failure, so one bad body yields one error rather than a failure for
      // every iteration.
      break;
    }
    std::string form;
    protocol::write_request(request.value(), "", form);
    benchmark::DoNotOptimize(form);
  }
}

// RapidJSON's parse and write of the same bytes.
void parse_and_write_with_rapidjson(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    rapidjson::Document document;
    // Same flag as the read/…/rapidjson-utf8 case. Parse and write share one iteration to match
    // vesk's decode followed by layout.
    document.Parse<rapidjson::kParseValidateEncodingFlag>(body.data(), body.size());
    if (document.HasParseError()) state.SkipWithError("RapidJSON refused the body");
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
}

// What the service does with every request: the signing form, into the MAC, compared.
void sign_with_vesk(benchmark::State& state, const protocol::IpcRequest& request) {
  for (auto _ : state) {
    bool verified = protocol::verify_signature(request, KEY);
    benchmark::DoNotOptimize(verified);
  }
}

// The irreducible part of signing: the MAC alone over bytes already laid out.
void mac_only(benchmark::State& state, const std::string& form) {
  for (auto _ : state) {
    // The form was laid out once in register_cases, so this times only the MAC; the difference
    // from sign_with_vesk is the cost of building the form.
    Result<std::string> signature = protocol::compute_signature(KEY, form);
    benchmark::DoNotOptimize(signature);
  }
}

// Keeps the median real time per case, in seconds per iteration.
class MedianReporter : public benchmark::BenchmarkReporter {
 public:
  // Returning true lets RunSpecifiedBenchmarks go on to run the cases. As the display reporter,
  // this class prints nothing per run; only print_rows writes output.
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Aggregate rows and failed runs are skipped, so each sample is one repetition. Samples are
      // keyed by the registered name. For example, 0.5 s of real time over 1000 iterations is
      // stored as 0.0005 s.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      samples_[run.run_name.function_name].push_back(run.real_accumulated_time /
                                                     static_cast<double>(run.iterations));
    }
  }
  // Seconds per iteration; 0 when the case did not run.
  double median(const std::string& name) {
    // operator[] inserts an empty vector for a name that never ran, which then yields 0.
    std::vector<double>& values = samples_[name];
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Upper median: with 4 samples, index 2 is the third smallest; with 1 sample, index 0.
    return values[values.size() / 2];
  }

 private:
  std::map<std::string, std::vector<double>> samples_;
};

constexpr double MIB = 1024.0 * 1024.0;

void register_cases() {
  for (auto& [name, bytes] : corpora()) {
    const std::string& text = bytes;
    // Each corpus gets three read cases and two encode cases. print_rows rebuilds these exact
    // labels to find their medians.
    benchmark::RegisterBenchmark(("read/" + name + "/vesk").c_str(), read_with_vesk, text);
    benchmark::RegisterBenchmark(("read/" + name + "/rapidjson-utf8").c_str(),
                                 parse_with_rapidjson<rapidjson::kParseValidateEncodingFlag>, text);
    benchmark::RegisterBenchmark(("read/" + name + "/rapidjson-default").c_str(),
                                 parse_with_rapidjson<rapidjson::kParseDefaultFlags>, text);
    benchmark::RegisterBenchmark(("encode/" + name + "/vesk").c_str(), encode_with_vesk, text);
    benchmark::RegisterBenchmark(("encode/" + name + "/rapidjson").c_str(), encode_with_rapidjson,
                                 text);
  }
  for (std::string_view name : bench::LARGE_CORPORA) {
    // Static, so the bodies outlive registration and the runs. find() assumes main loaded every
    // large corpus, which it does before calling here.
    static std::map<std::string, std::string, std::less<>> bodies;
    const std::string& body = bodies[std::string(name)] =
        body_with_payload(corpora().find(name)->second);
    benchmark::RegisterBenchmark(("request/" + std::string(name) + "/vesk").c_str(),
                                 signing_form_with_vesk, body);
    benchmark::RegisterBenchmark(("request/" + std::string(name) + "/rapidjson").c_str(),
                                 parse_and_write_with_rapidjson, body);
  }
  const std::string& small = corpora().find(bench::SMALL_CORPUS)->second;
  benchmark::RegisterBenchmark("decode_request/small/vesk", decode_with_vesk, small);

  // Static, so the arena that decode_request was given lives as long as small_request, which is
  // registered by reference. value() requires that the small corpus decodes as a request.
  static memory::Arena small_arena;
  static const protocol::IpcRequest small_request =
      protocol::decode_request(small, small_arena).value();
  // Laid out once, so the mac-only case gets the same bytes that sign_with_vesk would build.
  static const std::string small_form = protocol::signing_form(small_request);
  benchmark::RegisterBenchmark("sign/small/vesk", sign_with_vesk, small_request);
  benchmark::RegisterBenchmark("sign/small/mac-only", mac_only, small_form);
  // Static, because large_request borrows its canonical payload text from this string.
  static std::string large_payload;
  static const protocol::IpcRequest large_request =
      request_with_payload(corpora().find("nested")->second, large_payload);
  static const std::string large_form = protocol::signing_form(large_request);
  benchmark::RegisterBenchmark("sign/10mib/vesk", sign_with_vesk, large_request);
  benchmark::RegisterBenchmark("sign/10mib/mac-only", mac_only, large_form);
}

void print_rows(MedianReporter& reporter) {
  for (auto& [name, bytes] : corpora()) {
    const double size = static_cast<double>(bytes.size());
    // Every corpus but the small one counts as large. The default-flags read has a target only for
    // large corpora and is informative for the small one.
    const bool large = name != bench::SMALL_CORPUS;
    auto speed = [&](const std::string& label) {
      const double seconds = reporter.median(label);
      // Converts the median seconds per iteration into MiB/s. A 10 MiB corpus with a 0.02 s median
      // gives 500 MiB/s. A case that did not run gives 0 instead of dividing by zero.
      return seconds > 0 ? size / MIB / seconds : 0;
    };
    const double ours = speed("read/" + name + "/vesk");
    bench::print_row("read " + name + " vs RapidJSON UTF-8 validation", ours,
                     speed("read/" + name + "/rapidjson-utf8"), "MiB/s");
    bench::print_row("read " + name + " vs RapidJSON default flags", ours,
                     speed("read/" + name + "/rapidjson-default"), "MiB/s",
                     large ? Goal::AtLeast : Goal::Informative, 1.0);
    bench::print_row("encode " + name + " vs RapidJSON Writer", speed("encode/" + name + "/vesk"),
                     speed("encode/" + name + "/rapidjson"), "MiB/s", Goal::AtLeast, 1.0);
  }
  for (std::string_view name : bench::LARGE_CORPORA) {
    const std::string label = "request/" + std::string(name);
    // Medians are shown in milliseconds: seconds × 1e3.
    bench::print_row(
        "decode + signing form, 10 MiB " + std::string(name) + " (vs RapidJSON parse + write)",
        reporter.median(label + "/vesk") * 1e3, reporter.median(label + "/rapidjson") * 1e3, "ms",
        Goal::AtMost, 1.0);
  }
  const std::string& small = corpora().find(bench::SMALL_CORPUS)->second;
  const double small_size = static_cast<double>(small.size());
  // Iterations per second. Multiplied by the small corpus size in MiB, this gives throughput; for
  // example, 2 µs per decode of 1024 bytes is 500000 × 1024 / 1048576 ≈ 488 MiB/s.
  auto per_second = [&](const std::string& label) {
    const double seconds = reporter.median(label);
    return seconds > 0 ? 1 / seconds : 0;
  };
  bench::print_row("decode_request small vs RapidJSON UTF-8 parse",
                   per_second("decode_request/small/vesk") * small_size / MIB,
                   per_second("read/small/rapidjson-utf8") * small_size / MIB, "MiB/s");
  // The small case is shown in microseconds (× 1e6), the 10 MiB case in milliseconds (× 1e3).
  bench::print_row("signing form + HMAC, small (vs HMAC alone)",
                   reporter.median("sign/small/vesk") * 1e6,
                   reporter.median("sign/small/mac-only") * 1e6, "us");
  bench::print_row("signing form + HMAC, 10 MiB payload (vs HMAC alone)",
                   reporter.median("sign/10mib/vesk") * 1e3,
                   reporter.median("sign/10mib/mac-only") * 1e3, "ms");
}

}  // namespace

int main(int argc, char** argv) {
  for (std::string_view name : bench::LARGE_CORPORA) {
    corpora().emplace(std::string(name), bench::load_corpus(name));
  }
  // emplace never replaces, so a name that is already loaded keeps its bytes.
  corpora().emplace(std::string(bench::SMALL_CORPUS), bench::load_corpus(bench::SMALL_CORPUS));
  for (const auto& [name, bytes] : corpora()) {
    // An empty corpus ends the run before registration, so the later find()->second lookups only
    // see loaded, non-empty text.
    if (bytes.empty()) return 1;
  }
  // Removes Google Benchmark's own flags from argv, such as the repetition count. Without
  // repetitions, each median rests on a single sample.
  benchmark::Initialize(&argc, argv);
  register_cases();
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_rows(reporter);
  return 0;
}
