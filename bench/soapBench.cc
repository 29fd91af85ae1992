// The library's own share of a SOAP exchange, without the network: the
// record's serialisation, the envelope (with the cipher) and the reply's
// parse. bench/exchangeBench.cc measures the whole exchange.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/benchRecord.h"
#include "soap/clientSoap.h"
#include "soap/kestsoap.h"
#include "xml/xmlHelpers.h"

namespace {

constexpr const char* kOperation = "RecordFeatureStart";

void BM_RecordToText(benchmark::State& state) {
  std::string text = vorlan::bench::recordText();
  vorlan::XmlDocPtr doc;
  vorlan::textToXml(text.data(), text.size(), &doc, nullptr);
  std::string out;
  for (auto _ : state) {
    vorlan::xmlToText(&out, doc.get(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_RecordToText);

void BM_BuildEnvelope(benchmark::State& state) {
  std::string text = vorlan::bench::recordText(), record;
  vorlan::XmlDocPtr doc;
  vorlan::textToXml(text.data(), text.size(), &doc, nullptr);
  vorlan::xmlToText(&record, doc.get(), nullptr);
  std::string envelope;
  for (auto _ : state) {
    if (vorlan::buildSoapEnvelope(1, &envelope, "KestavornKVA/4.0.0.29",
                                  "6e5f047145", 0, kOperation, record.c_str(),
                                  nullptr) != 0)
      state.SkipWithError("envelope failed");
    benchmark::DoNotOptimize(envelope);
  }
  state.counters["bytes"] = static_cast<double>(envelope.size());
}
BENCHMARK(BM_BuildEnvelope);

// A record's reply, read for its status as the workers read it.
void BM_ParseReply(benchmark::State& state) {
  std::string reply = vorlan::bench::replyText(kOperation);
  for (auto _ : state) {
    int rc = vorlan::parseSoapReply(1, kOperation, reply.data(), reply.size(),
                                    nullptr, nullptr);
    if (rc != 0) state.SkipWithError("reply refused");
    benchmark::DoNotOptimize(rc);
  }
}
BENCHMARK(BM_ParseReply);

// The location request's reply, whose document is kept.
void BM_ParseLocationReply(benchmark::State& state) {
  std::string reply = vorlan::bench::replyText("GetLocation");
  for (auto _ : state) {
    vorlan::XmlDocPtr doc;
    if (vorlan::parseSoapReply(1, "GetLocation", reply.data(), reply.size(),
                               &doc, nullptr) != 0)
      state.SkipWithError("reply refused");
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_ParseLocationReply);

}  // namespace
