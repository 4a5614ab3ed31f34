// The pending tables' index over skewed key sets: how fast new rows go in, and the longest
// probe chain that a look-up then walks. A hash that leaves some key field out of the bits
// the index probes from puts every row of such a set into one chain, and each insert walks
// all the rows before it.
//
// Traffic rows: 50,000 connection keys of one minute and one device, in each shape that the
// load program sends (tools/records.h): the LAN-to-internet mix, one destination, one source,
// one port, consecutive addresses, and users behind one address sent to one destination and
// port (keys that differ in the user alone). Host names: 50,000 client/host-name pairs of the
// mix, of one client, and of one host name.
//
// Each benchmark reports inserts per second (items_per_second) and longest_probe: the most
// index slots a look-up walks once all rows are in (1 when every row sits where its hash
// points).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pending.h"
#include "records.h"

namespace {

using zabrn::load::KeyShape;

constexpr std::uint32_t kKeys = 50000;
constexpr const char* kMinute = "2009-03-03 10:15";
constexpr std::uint32_t kDevice = 0x7F000001;

void RunTraffic(benchmark::State& state, KeyShape shape) {
    zabrn::load::MixOptions options;
    options.shape = shape;
    options.connectionKeys = kKeys;
    options.dropKeys = 0;
    options.webPairs = 0;
    const zabrn::load::RecordMix mix(options);
    std::size_t longest = 0;
    for (auto _ : state) {
        zabrn::FilterTable table;
        for (const auto& k : mix.Keys())
            table.Add({kMinute, k.source, k.destination, kDevice, k.remoteIf, k.port, k.user}, 1, 1, true);
        benchmark::DoNotOptimize(table.Size());
        state.PauseTiming();
        longest = table.LongestProbe();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * mix.Keys().size());
    state.counters["longest_probe"] = static_cast<double>(longest);
}

void RunHostNames(benchmark::State& state, const std::vector<zabrn::load::WebPair>& pairs) {
    std::size_t longest = 0;
    for (auto _ : state) {
        zabrn::DnsTable table;
        for (const auto& p : pairs) table.Add(p.client, p.hostName);
        benchmark::DoNotOptimize(table.Size());
        state.PauseTiming();
        longest = table.LongestProbe();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * pairs.size());
    state.counters["longest_probe"] = static_cast<double>(longest);
}

void BM_TrafficMix(benchmark::State& state) { RunTraffic(state, KeyShape::Mix); }
void BM_TrafficOneDestination(benchmark::State& state) { RunTraffic(state, KeyShape::OneDestination); }
void BM_TrafficOneSource(benchmark::State& state) { RunTraffic(state, KeyShape::OneSource); }
void BM_TrafficOnePort(benchmark::State& state) { RunTraffic(state, KeyShape::OnePort); }
void BM_TrafficConsecutive(benchmark::State& state) { RunTraffic(state, KeyShape::Consecutive); }
void BM_TrafficOneSourceUsers(benchmark::State& state) { RunTraffic(state, KeyShape::OneSourceUsers); }

void BM_HostNamesMix(benchmark::State& state) {
    zabrn::load::MixOptions options;
    options.connectionKeys = 1;
    options.dropKeys = 0;
    options.webPairs = kKeys;
    RunHostNames(state, zabrn::load::RecordMix(options).WebPairs());
}

void BM_HostNamesOneClient(benchmark::State& state) {
    std::vector<zabrn::load::WebPair> pairs;
    for (std::uint32_t i = 0; i < kKeys; ++i) pairs.push_back({0xC0A80102, "host" + std::to_string(i) + ".example.com"});
    RunHostNames(state, pairs);
}

void BM_HostNamesOneHost(benchmark::State& state) {
    std::vector<zabrn::load::WebPair> pairs;
    for (std::uint32_t i = 0; i < kKeys; ++i) pairs.push_back({0x0A000001 + i, "www.example.com"});
    RunHostNames(state, pairs);
}

}  // namespace

BENCHMARK(BM_TrafficMix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrafficOneDestination)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrafficOneSource)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrafficOnePort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrafficConsecutive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrafficOneSourceUsers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostNamesMix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostNamesOneClient)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostNamesOneHost)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
