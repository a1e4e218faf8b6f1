// How fast the emulator serves what the client pulls hardest: long event streams in pages and
// large artifacts, over HTTPS on loopback with one keep-alive connection.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <random>

#include "emulator/emulator.h"

namespace {

std::string EventText(size_t i) {
  return fmt::format(
      R"({{"data":{{"msg":"{0} of 100000 OK created sql view model analytics.model_{0} ....... [CREATE VIEW in 0.05s]"}},"info":{{"category":"","code":"Q012","extra":{{}},"invocation_id":"bench","level":"info","msg":"{0} of 100000 OK created sql view model analytics.model_{0} ....... [CREATE VIEW in 0.05s]","name":"LogModelResult","pid":4211,"thread":"Thread-1","ts":"2026-01-02T03:04:05.123456Z"}}}})",
      i);
}

std::unique_ptr<httplib::SSLClient> ClientFor(const emulator::Server& s) {
  auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", s.port());
  c->set_ca_cert_path(s.cert_path().c_str());
  c->enable_server_certificate_verification(true);
  c->set_keep_alive(true);
  c->set_read_timeout(60);
  c->set_default_headers({{"authorization", "Bearer " + s.options().token}});
  return c;
}

// 100,000 events of a finished invocation, read page by page until "next" is null.
void BM_EmulatorEventPages(benchmark::State& state) {
  emulator::Options o;
  o.events_page_size = static_cast<size_t>(state.range(0));
  emulator::Server server(o);
  if (!server.Start()) {
    state.SkipWithError("emulator did not start");
    return;
  }
  emulator::ScriptedInvocation inv;
  inv.id = "bench";
  for (size_t i = 0; i < 100000; ++i) inv.events.push_back(EventText(i));
  server.AddInvocation(std::move(inv));
  auto client = ClientFor(server);
  size_t bytes = 0;
  for (auto _ : state) {
    size_t events = 0;
    nlohmann::json next = 0;
    while (!next.is_null()) {
      auto res = client->Get(
          fmt::format("/api/private/cli/v1/invocations/bench/events?offset={}", next.get<long>())
              .c_str());
      if (!res || res->status != 200) {
        state.SkipWithError("page request failed");
        return;
      }
      bytes += res->body.size();
      auto page = nlohmann::json::parse(res->body);
      events += page["events"].size();
      next = page["next"];
    }
    if (events != 100000) state.SkipWithError("wrong number of events");
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["requests"] =
      static_cast<double>((100000 + o.events_page_size - 1) / o.events_page_size);
}
BENCHMARK(BM_EmulatorEventPages)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One 100 MB artifact downloaded whole.
void BM_EmulatorArtifact100MB(benchmark::State& state) {
  emulator::Server server;
  if (!server.Start()) {
    state.SkipWithError("emulator did not start");
    return;
  }
  emulator::ScriptedInvocation inv;
  inv.id = "bench";
  inv.dir_artifacts = {"target.zip"};
  std::string blob(100u << 20, '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= blob.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(blob.data() + i, &v, 8);
  }
  inv.artifacts = {{"target.zip", std::move(blob)}};
  server.AddInvocation(std::move(inv));
  auto client = ClientFor(server);
  for (auto _ : state) {
    auto res =
        client->Get("/api/private/cli/v1/invocations/bench/artifact?artifact_name=target.zip");
    if (!res || res->status != 200 || res->body.size() != (100u << 20)) {
      state.SkipWithError("artifact request failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (100 << 20));
}
BENCHMARK(BM_EmulatorArtifact100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
