// How fast the emulator serves what the client pulls hardest: long event streams in pages and
// large artifacts, over HTTPS on loopback with one keep-alive connection.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "emulator/emulator.h"
#include "emulator/internal.h"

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
  c->set_tcp_nodelay(true);  // as curl, which the client uses, does by default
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
      // Only the page's tail is decoded, so the figure is the emulator's and not the JSON
      // decoder's; the last page is decoded whole to count its events.
      auto tail = res->body.rfind("\"next\":");
      if (tail == std::string::npos) {
        state.SkipWithError("page without next");
        return;
      }
      nlohmann::json page_next =
          nlohmann::json::parse(res->body.substr(tail + 7, res->body.size() - tail - 8));
      if (page_next.is_null()) {
        events += nlohmann::json::parse(res->body)["events"].size();
      } else {
        events += static_cast<size_t>(page_next.get<long>() - next.get<long>());
      }
      next = page_next;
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

// A project archive like a real one of 17 MB: 5,000 model files of barely compressible SQL.
const std::string& ProjectArchive() {
  static const std::string zip = [] {
    std::mt19937_64 rng(7);
    const char* alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_ ";
    std::vector<emulator::ZipEntry> entries;
    entries.push_back({"vyn_project.yml", "name: bench\nversion: '1.0'\n"});
    for (int i = 0; i < 5000; ++i) {
      std::string sql = "select\n";
      for (int j = 0; j < 4500; ++j) sql += alphabet[rng() % 63];
      sql += "\nas x\n";
      entries.push_back({fmt::format("models/g{}/m_{}.sql", i % 50, i), std::move(sql)});
    }
    return emulator::MakeZip(entries);
  }();
  return zip;
}

// The create request's multipart form, as the client sends it.
std::string UploadForm(const std::string& boundary, const std::string& project_id) {
  std::string body;
  auto field = [&](const char* name, const std::string& value) {
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n",
                        boundary, name, value);
  };
  field("project_id", project_id);
  field("args", "run");
  field("type", "cli");
  field("project_subdir", "");
  body += fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"project_file\"; filename=\"project.zip\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      boundary);
  body += ProjectArchive();
  body += fmt::format("\r\n--{}--\r\n", boundary);
  return body;
}

constexpr const char* kBoundary = "c0ffee5eed0123456789abcdef";

// Creating an invocation from a 17 MB, 5,000-file project: upload, form parsing, the archive
// check and the simulated engine's scan of the models, until the 202 reply.
void BM_EmulatorUpload17MB(benchmark::State& state) {
  emulator::Server server;
  if (!server.Start()) {
    state.SkipWithError("emulator did not start");
    return;
  }
  std::string body = UploadForm(kBoundary, server.options().project_id);
  auto client = ClientFor(server);
  for (auto _ : state) {
    auto res = client->Post("/api/private/cli/v1/invocations", body,
                            fmt::format("multipart/form-data; boundary={}", kBoundary).c_str());
    if (!res || res->status != 202) {
      state.SkipWithError("create request failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_EmulatorUpload17MB)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The same body posted to a plain HTTPS sink (same TLS stack and certificate kind) that only
// reads it: the floor the emulator is measured against.
void BM_HttpsSinkUpload17MB(benchmark::State& state) {
  std::string error;
  auto tls = emulator::detail::GenerateCertificate(&error);
  if (!tls) {
    state.SkipWithError("no certificate");
    return;
  }
  std::string cert_file = (std::filesystem::temp_directory_path() /
                           fmt::format("vyn-bench-sink-{}.pem", std::random_device{}()))
                              .string();
  { std::ofstream(cert_file) << tls->cert_pem; }
  httplib::SSLServer sink(tls->cert.get(), tls->key.get());
  sink.set_tcp_nodelay(true);  // as the emulator
  sink.Post("/sink", [](const httplib::Request&, httplib::Response& res,
                        const httplib::ContentReader& reader) {
    size_t n = 0;
    reader([&](const char*, size_t len) {
      n += len;
      return true;
    });
    res.status = 202;
    res.set_content(fmt::format("{{\"bytes\":{}}}", n), "application/json");
  });
  int port = sink.bind_to_any_port("127.0.0.1");
  std::thread t([&] { sink.listen_after_bind(); });
  while (!sink.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string body = UploadForm(kBoundary, "1");
  httplib::SSLClient client("127.0.0.1", port);
  client.set_ca_cert_path(cert_file.c_str());
  client.enable_server_certificate_verification(true);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  for (auto _ : state) {
    auto res = client.Post("/sink", body, "application/octet-stream");
    if (!res || res->status != 202) {
      state.SkipWithError("sink request failed");
      break;
    }
  }
  sink.stop();
  t.join();
  std::remove(cert_file.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_HttpsSinkUpload17MB)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
