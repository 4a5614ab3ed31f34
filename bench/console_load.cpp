// console_load: the console's window under a stream of records. Sends realistic firewall
// records over loopback UDP at a fixed rate to the real form and its engine (on a private
// MariaDB), and prints how long the event loop was kept from running and how much memory
// each shown record costs. With --screenshot it saves pictures of the record list, the
// totals and the host names afterwards.
//
//   console_load [--rate 20000] [--seconds 10] [--screenshot PREFIX]
//
// Run it offscreen (QT_QPA_PLATFORM=offscreen) or on a display (xvfb-run for pictures).
#include <QApplication>
#include <QCheckBox>
#include <QTabWidget>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "daemonapi.h"
#include "form.h"
#include "records.h"
#include "support/loopback.h"
#include "support/test_mariadb.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Reads the second field of /proc/self/statm (resident pages) and converts it with the page size:
// with 4096-byte pages, 1000 pages give 1000 × 4 = 4000 KiB. A file that cannot be read leaves the
// count at 0.
long ResidentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Sends `rate` records a second for `seconds`, in batches of one millisecond.
void Send(int port, double rate, double seconds, std::atomic<std::uint64_t>& sent) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    zabrn::load::RecordMix mix({});
    std::string line;
    const auto start = Clock::now();
    // The whole run's quota: at 20000/s for 10 s that is 200,000 records, after which the loop
    // ends however long the sending took.
    const auto total = static_cast<std::uint64_t>(rate * seconds);
    for (std::uint64_t n = 0; n < total;) {
        // How many records should have gone out by now, from the elapsed time. For example, 2.5 ms
        // into a 20000/s run gives 50. A wake-up that comes late therefore sends the shortfall as
        // one larger batch instead of letting the rate drift.
        const auto due = static_cast<std::uint64_t>(std::chrono::duration<double>(Clock::now() - start).count() * rate);
        for (; n < std::min(due, total); ++n) {
            mix.SetHeaderTime(std::time(nullptr));
            mix.Next(line);
            ::sendto(fd, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        // Published once per batch; main reads it only after join, for the report.
        sent = n;
        // With 1 ms pauses each batch holds about rate/1000 records, 20 at the default rate.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    double rate = 20000, seconds = 10;
    std::string screenshot;
    // Arguments are taken in flag/value pairs, so a trailing flag without a value is ignored. An
    // unknown flag prints the usage and exits with 2.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--rate") rate = std::stod(argv[i + 1]);
        else if (arg == "--seconds") seconds = std::stod(argv[i + 1]);
        else if (arg == "--screenshot") screenshot = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: console_load [--rate N] [--seconds S] [--screenshot PREFIX]\n");
            return 2;
        }
    }

    auto& db = zabrn::test::TestMariaDb::Instance();
    db.ResetSchema();
    QApplication app(argc, argv);
    // The process id keeps the folders of runs that overlap apart.
    const fs::path dir = fs::temp_directory_path() / ("zabrn_console_load_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const int port = zabrn::test::FreeUdpPort();
    // The engine is pointed at the free UDP port that Send targets and at the private database.
    // The wan section maps the load program's WAN address to its name.
    std::ofstream(dir / "config.ini") << "[daemon]\nfilter=6\ndrop=4\nhttp=5\nport=" << port
                                      << "\nsave=5\nwanif=wan1\n[zabdb]\nconn=" << db.AdoConnectionString()
                                      << "\n[wan]\n" << zabrn::load::kWanAddress << '=' << zabrn::load::kWanName << "\n";

    long residentBefore = 0;
    {
        zabrn::TForm1 form(dir);
        zabrn::TDataModule_DaemonApi engine(form, dir);
        engine.DataModuleCreate();
        form.AttachEngine(&engine);
        form.resize(1000, 640);
        form.show();
        form.CheckBox_AllowReceive->setChecked(true);
        QApplication::processEvents();
        // The baseline is taken once the window is shown and its first events are handled, so the
        // window's own setup is not counted as record cost.
        residentBefore = ResidentKiB();

        // A 5 ms timer: how late it fires is how long the event loop was kept busy.
        std::vector<double> lateness;
        auto last = Clock::now();
        QTimer probe;
        probe.setTimerType(Qt::PreciseTimer);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            const auto now = Clock::now();
            // Lateness is the gap between ticks less the 5 ms period: a 12 ms gap counts as 7 ms,
            // and a tick slightly early gives a small negative value.
            lateness.push_back(std::chrono::duration<double, std::milli>(now - last).count() - 5.0);
            last = now;
        });
        probe.start(5);

        std::atomic<std::uint64_t> sent{0};
        std::thread sender(Send, port, rate, seconds, std::ref(sent));
        const auto start = Clock::now();
        // The loop runs two seconds past the sending time, waiting up to 50 ms per call for
        // events, so records still queued are handled before counting.
        while (Clock::now() - start < std::chrono::duration<double>(seconds + 2)) {
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
        sender.join();
        probe.stop();
        form.RefreshViews();

        std::sort(lateness.begin(), lateness.end());
        // Picks the element at index floor(p × (n − 1)) of the sorted values. With 1000 ticks, p99
        // is index 989 (0.99 × 999 = 989.01); with no ticks it is 0.
        auto pct = [&](double p) { return lateness.empty() ? 0 : lateness[static_cast<std::size_t>(p * static_cast<double>(lateness.size() - 1))]; };
        const std::size_t shown = form.Records().Size();
        // The growth covers everything allocated since the baseline, not the records alone.
        const long grown = ResidentKiB() - residentBefore;
        std::size_t textBytes = 0;
        for (std::size_t i = 0; i < shown; ++i) textBytes += form.Records().Line(i).size();
        std::printf("records sent          %llu at %.0f/s for %.0f s\n", static_cast<unsigned long long>(sent.load()), rate, seconds);
        std::printf("records shown         %zu (%zu host names, %zu errors)\n", shown, form.HostNames().Size(), form.Errors().Size());
        std::printf("event loop blocked    p50 %.1f ms, p99 %.1f ms, max %.1f ms (5 ms probe, %zu ticks)\n", pct(0.5),
                    pct(0.99), lateness.empty() ? 0 : lateness.back(), lateness.size());
        // For example, 40,000 KiB over 200,000 shown records gives 40,000 × 1024 / 200,000 ≈ 205
        // bytes.
        std::printf("memory                +%ld KiB resident, %.0f bytes per shown record (records average %.0f bytes)\n",
                    grown, shown ? static_cast<double>(grown) * 1024.0 / static_cast<double>(shown) : 0.0,
                    shown ? static_cast<double>(textBytes) / static_cast<double>(shown) : 0.0);

        if (!screenshot.empty()) {
            const std::pair<QWidget*, const char*> pages[] = {
                {form.TabSheet_Log, "records"}, {form.TabSheet_Filter, "totals"}, {form.TabSheet_URL, "hosts"}};
            for (const auto& [page, name] : pages) {
                // Each page is made current and its events processed so it is painted before grab;
                // files are named PREFIX-records.png and so on.
                form.PageControl1->setCurrentWidget(page);
                QApplication::processEvents();
                form.grab().save(QString::fromStdString(screenshot + "-" + name + ".png"));
            }
        }
        // Called while the form and engine still exist, before the scope destroys them.
        engine.DataModuleDestroy();
    }
    fs::remove_all(dir);
    return 0;
}
