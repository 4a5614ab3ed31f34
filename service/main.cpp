// zabrnsvc: the collection engine without a window, run by systemd as the service "zabrn"
// or by hand. It runs from process start until SIGTERM, SIGINT, SIGHUP or SIGQUIT, then
// writes what is pending and ends. With -install or -uninstall it registers the service
// with systemd or removes it, and ends.
#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <sys/signalfd.h>
#include <syslog.h>
#include <unistd.h>

#include "apppath/apppath.h"
#include "commandline.h"
#include "daemonapi.h"
#include "errorlog.h"
#include "systemd/unitfiles.h"

namespace {

class ServiceHost : public zabrn::EngineHost {
public:
    explicit ServiceHost(std::filesystem::path errorLog) : errorLog_(std::move(errorLog)) {}
    void LogError(std::string_view text) override { zabrn::AppendErrorLog(errorLog_, text); }
    void ShowSyslogLine(std::string_view) override {}
    void ShowStat(std::string_view) override {}
    // Start-up, flush and shutdown failures: nobody may be there to answer, so they go to
    // standard error (the journal, under systemd) and the system log.
    void ShowException(std::string_view text) override {
        const std::string message(text);
        std::fprintf(stderr, "zabrnsvc: %s\n", message.c_str());
        std::fflush(stderr);
        ::syslog(LOG_ERR, "%s", message.c_str());
    }

private:
    std::filesystem::path errorLog_;
};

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
    if (serviceRun) {
        QSocketNotifier stop(signalFd, QSocketNotifier::Read);
        QObject::connect(&stop, &QSocketNotifier::activated, &app, [&] {
            signalfd_siginfo info;
            while (::read(signalFd, &info, sizeof info) == sizeof info) {
            }
            app.quit();
        });
        rc = app.exec();
    } else {
        rc = Register(command, zabrn::ExecutablePath(), zabrn::systemd::UnitFolder(),
                      [] { return zabrn::systemd::ConnectServiceManager(); }, std::cout, std::cerr);
    }

    engine.DataModuleDestroy();
    if (signalFd >= 0) ::close(signalFd);
    ::closelog();
    return rc;
}
