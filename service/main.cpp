// zabrnsvc: the collection engine without a window, run by systemd as the service "zabrn"
// or by hand. It runs from process start until SIGTERM, SIGINT, SIGHUP or SIGQUIT, then
// writes what is pending and ends; a start-up step that fails ends it at once, with exit
// status 1. It logs one line when it has started and one when it stops. With -install or
// -uninstall it registers the service with systemd or removes it, and ends.
#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "apppath/apppath.h"
#include "commandline.h"
#include "daemonapi.h"
#include "errorlog.h"
#include "systemd/notify.h"
#include "systemd/unitfiles.h"

namespace {

class ServiceHost : public zabrn::EngineHost {
public:
    explicit ServiceHost(std::filesystem::path errorLog) : errorLog_(std::move(errorLog)) {}
    void LogError(std::string_view text) override { zabrn::AppendErrorLog(errorLog_, text); }
    void ShowSyslogLine(std::string_view) override {}
    void ShowStat(std::string_view) override {}
    // Start-up, flush and shutdown failures: nobody may be there to answer, so they go to
    // standard error and the system log.
    void ShowException(std::string_view text) override { Log(LOG_ERR, text); }
    void ShowNotice(std::string_view text) override { Log(LOG_INFO, text); }
    // A line of the program's own, the same way, at the given syslog level. Under systemd,
    // standard error is itself a stream into the journal: the line then goes only through
    // syslog, which keeps its level, instead of reaching the journal twice.
    static void Log(int level, std::string_view text) {
        static const bool stderrIsJournal = StderrIsJournal();
        const std::string message(text);
        if (!stderrIsJournal) {
            std::fprintf(stderr, "zabrnsvc: %s\n", message.c_str());
            std::fflush(stderr);
        }
        ::syslog(level, "%s", message.c_str());
    }

private:
    // systemd names the journal stream it connected in JOURNAL_STREAM ("device:inode").
    static bool StderrIsJournal() {
        const char* stream = std::getenv("JOURNAL_STREAM");
        unsigned long long device = 0, inode = 0;
        struct stat st {};
        return stream != nullptr && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
               ::fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
    }

    std::filesystem::path errorLog_;
};

// What the collector started with, in one line: where it listens, its capture file, the
// database and the priority texts. Without any priority text every record is ignored, which
// a user would otherwise only notice by the rows that never come.
void LogStartUp(const zabrn::TDataModule_DaemonApi& engine, const std::filesystem::path& appDir) {
    const zabrn::DaemonSettings& settings = engine.Settings();
    std::string line = "Started: ";
    line += engine.Listener().Active() ? "listening on UDP port " + std::to_string(settings.port)
                                       : std::string("no listener (port 0)");
    line += engine.RawLogOpen() ? "; capture file " + engine.RawLog().Path().string()
                                : "; no capture file (no folder " + (appDir / "syslog").string() + ")";
    line += engine.DatabaseReachedAtStart() ? "; database reached"
                                            : "; database not reached yet (rows wait in memory until it is)";
    line += "; priority texts filter=\"" + settings.filterPriority + "\" drop=\"" + settings.dropPriority +
            "\" http=\"" + settings.httpPriority + "\"";
    const bool none =
        settings.filterPriority.empty() && settings.dropPriority.empty() && settings.httpPriority.empty();
    if (none)
        line += "; warning: no priority text is set (filter, drop, http in section daemon of " +
                (appDir / "config.ini").string() + "), so every record is ignored";
    ServiceHost::Log(none ? LOG_WARNING : LOG_INFO, line);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zabrn::service;
    const CommandLine command = ParseCommandLine(std::vector<std::string_view>(argv + 1, argv + argc));
    const bool serviceRun = command.action == Action::Run;

    // A service run reads its stop signals from a descriptor on the event loop, so the
    // shutdown runs as ordinary engine code on the main thread. They are blocked before Qt
    // starts threads, which inherit the mask. A registration run keeps the default: a
    // signal ends it at once.
    int signalFd = -1;
    if (serviceRun) {
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&stopSignals, sig);
        signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
        if (signalFd < 0) {
            std::perror("zabrnsvc: signalfd");
            return 1;
        }
        sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    }

    QCoreApplication app(argc, argv);
    ::openlog("zabrnsvc", LOG_PID, LOG_DAEMON);

    // The engine starts in full in every run, the registration runs too.
    const std::filesystem::path appDir = zabrn::ExecutableDir();
    ServiceHost host(appDir / "error.log");
    zabrn::TDataModule_DaemonApi engine(host, appDir);
    engine.DataModuleCreate();

    int rc = 0;
    if (serviceRun && !engine.StartedUp()) {
        // A collector that cannot collect ends with a failure, after the step's own message,
        // so that systemd shows the unit failed and restarts it by its policy. A database
        // that is merely away is no such failure: the rows wait for it.
        rc = 1;
    } else if (serviceRun) {
        LogStartUp(engine, appDir);
        // systemd counts the service started from here on (Type=notify); one that ended in
        // its start-up steps has failed to start.
        if (const std::string problem = zabrn::systemd::NotifyReady(); !problem.empty())
            ServiceHost::Log(LOG_WARNING, "Could not tell systemd that the collector has started: " + problem);
        int stopSignal = 0;
        QSocketNotifier stop(signalFd, QSocketNotifier::Read);
        QObject::connect(&stop, &QSocketNotifier::activated, &app, [&] {
            signalfd_siginfo info;
            while (::read(signalFd, &info, sizeof info) == sizeof info) stopSignal = static_cast<int>(info.ssi_signo);
            app.quit();
        });
        rc = app.exec();
        engine.DataModuleDestroy();
        const char* name = stopSignal ? sigabbrev_np(stopSignal) : nullptr;
        ServiceHost::Log(LOG_INFO, name ? std::string("Stopped by SIG") + name + "." : std::string("Stopped."));
    } else {
        rc = Register(command, zabrn::ExecutablePath(), zabrn::systemd::UnitFolder(),
                      [] { return zabrn::systemd::ConnectServiceManager(); }, std::cout, std::cerr);
    }

    engine.DataModuleDestroy();
    if (signalFd >= 0) ::close(signalFd);
    ::closelog();
    return rc;
}
