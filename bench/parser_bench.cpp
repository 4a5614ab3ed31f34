// The record parser's speed: RecordParser::ProcessFilterString over realistic records, with
// a host that does nothing, so that the figure is the parser's and the pending table's own.
//
// Besides records per second, each benchmark reports "allocs/record": the calls of the global
// operator new per record during the timed loop. The loop runs after a warm-up pass over the
// same records, so every pending row they make exists already and the working buffers have
// reached their size; on the common path (closed connections, dropped packets) the figure
// must be 0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "capture.h"
#include "host.h"
#include "ini.h"
#include "parser.h"
#include "pending.h"
#include "records.h"
#include "settings.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

void* CountedAlloc(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void* CountedAlignedAlloc(std::size_t size, std::align_val_t align) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    const auto a = static_cast<std::size_t>(align);
    const std::size_t rounded = (size + a - 1) / a * a;
    if (void* p = std::aligned_alloc(a, rounded ? rounded : a)) return p;
    throw std::bad_alloc();
}

}  // namespace

// Every form of the global allocation functions, so that no allocation escapes the count.
void* operator new(std::size_t size) { return CountedAlloc(size); }
void* operator new[](std::size_t size) { return CountedAlloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return CountedAlloc(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t align) { return CountedAlignedAlloc(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return CountedAlignedAlloc(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using zabrn::load::MixOptions;
using zabrn::load::RecordKind;
using zabrn::load::RecordMix;

// The service's host does no work per record either (its ShowStat and ShowSyslogLine are
// empty); LogError is counted, since a record of this mix that fails is a bug.
struct QuietHost : zabrn::EngineHost {
    std::uint64_t errors = 0;
    void LogError(std::string_view) override { ++errors; }
    void ShowSyslogLine(std::string_view) override {}
    void ShowStat(std::string_view text) override { benchmark::DoNotOptimize(text.data()); }
    void ShowException(std::string_view) override { ++errors; }
};

constexpr std::uint32_t kDevice = 0x7F000001;  // 127.0.0.1
constexpr std::size_t kRecords = 16384;         // distinct lines cycled through
// A large network: 50,000 distinct connection rows per minute, over four times as many lines.
constexpr std::uint32_t kManyKeys = 50000;
constexpr std::size_t kManyRecords = 200000;

const char* const kConfig =
    "[daemon]\nfilter=6\ndrop=4\nhttp=5\nport=514\nbuffer=8192\nsave=1000\nwanif=wan1\nignore=\n"
    "[zabdb]\nconn=DSN=zabrn\n"
    "[wan]\n203.0.113.1=WAN1\n";

struct Workload {
    std::vector<std::string> lines;
};

Workload MakeWorkload(unsigned connectionPercent, unsigned dropPercent, std::uint32_t keys, std::size_t records,
                      zabrn::load::KeyShape shape) {
    MixOptions options;
    options.shape = shape;
    options.seed = 20090301;
    options.connectionPercent = connectionPercent;
    options.dropPercent = dropPercent;
    options.connectionKeys = keys;
    RecordMix mix(options);
    Workload w;
    w.lines.resize(records);
    for (auto& line : w.lines) mix.Next(line);
    return w;
}

struct Run {
    unsigned connectionPercent = 85;
    unsigned dropPercent = 10;
    // The parser copies each record to a capture file in the temp folder, as the collector
    // does when its syslog/ folder exists.
    bool capture = false;
    std::uint32_t keys = MixOptions{}.connectionKeys;
    std::size_t records = kRecords;
    zabrn::load::KeyShape shape = zabrn::load::KeyShape::Mix;
};

void RunParser(benchmark::State& state, const Run& run) {
    const bool capture = run.capture;
    const Workload work = MakeWorkload(run.connectionPercent, run.dropPercent, run.keys, run.records, run.shape);
    const zabrn::IniFile ini = zabrn::IniFile::Parse(kConfig);
    const zabrn::DaemonSettings settings = zabrn::ReadDaemonSettings(ini);
    const zabrn::InterfaceLists lists = zabrn::BuildInterfaceLists(ini);
    QuietHost host;
    zabrn::FilterTable filter;
    zabrn::DnsTable dns;
    zabrn::RecordParser parser(host, filter, dns);
    parser.Configure(&settings, &ini, &lists);
    // One fixed minute: a minute that turned during the run would make new rows (and
    // allocations) that say nothing about the steady state measured here.
    parser.SetClock([] { return std::time_t{1236075307}; });
    zabrn::CaptureFile captureFile;
    const std::filesystem::path capturePath =
        std::filesystem::temp_directory_path() / ("zabrn_parser_bench_" + std::to_string(::getpid()) + ".txt");
    if (capture) {
        captureFile.Open(capturePath);
        parser.SetCapture(&captureFile);
    }

    // Warm-up: every row and host name exists afterwards, every buffer has its size.
    for (const auto& line : work.lines) parser.ProcessFilterString(line, kDevice);
    const std::size_t rows = filter.Size();

    std::size_t i = 0;
    const std::uint64_t allocationsBefore = g_allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        parser.ProcessFilterString(work.lines[i], kDevice);
        if (++i == work.lines.size()) i = 0;
    }
    const std::uint64_t allocations = g_allocations.load(std::memory_order_relaxed) - allocationsBefore;
    if (capture) {
        captureFile.Close();
        std::filesystem::remove(capturePath);
    }

    if (host.errors != 0) state.SkipWithError("a record of the mix failed to parse");
    if (filter.Size() != rows) state.SkipWithError("the timed loop made new rows");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["allocs/record"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    state.counters["rows"] = static_cast<double>(filter.Size());
    state.counters["dns_rows"] = static_cast<double>(dns.Size());
}

// The realistic mix: 85% closed connections, 10% dropped packets, 5% web requests.
void BM_ParseMix(benchmark::State& state) { RunParser(state, {}); }
// The same with the capture file: the time of the thread that parses (the collector's
// receiving thread), and the process's time, the capture's writer thread included.
void BM_ParseMixCaptured(benchmark::State& state) { RunParser(state, {.capture = true}); }
// The realistic mix over 50,000 connection rows.
void BM_ParseMixManyRows(benchmark::State& state) { RunParser(state, {.keys = kManyKeys, .records = kManyRecords}); }
// The same records, their 50,000 connection rows those of one destination and port.
void BM_ParseOneDestinationManyRows(benchmark::State& state) {
    RunParser(state, {.keys = kManyKeys, .records = kManyRecords, .shape = zabrn::load::KeyShape::OneDestination});
}
void BM_ParseClosedConnection(benchmark::State& state) { RunParser(state, {.connectionPercent = 100, .dropPercent = 0}); }
void BM_ParseDroppedPacket(benchmark::State& state) { RunParser(state, {.connectionPercent = 0, .dropPercent = 100}); }
void BM_ParseWebRequest(benchmark::State& state) { RunParser(state, {.connectionPercent = 0, .dropPercent = 0}); }

BENCHMARK(BM_ParseMix);
BENCHMARK(BM_ParseMixCaptured);
BENCHMARK(BM_ParseMixCaptured)->MeasureProcessCPUTime();
BENCHMARK(BM_ParseMixManyRows);
BENCHMARK(BM_ParseOneDestinationManyRows);
BENCHMARK(BM_ParseClosedConnection);
BENCHMARK(BM_ParseDroppedPacket);
BENCHMARK(BM_ParseWebRequest);

}  // namespace

BENCHMARK_MAIN();
