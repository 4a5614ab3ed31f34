// zabrnsvc: the collection engine without a window. It runs from process start until
// SIGTERM, SIGINT, SIGHUP or SIGQUIT, then writes what is pending and ends.
#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/signalfd.h>
#include <syslog.h>
#include <unistd.h>

#include "apppath/apppath.h"
#include "daemonapi.h"
#include "errorlog.h"

namespace {

class ServiceHost : public zabrn::EngineHost {
public:
    explicit ServiceHost(std::filesystem::path errorLog) : errorLog_(std::move(errorLog)) {}
    void LogError(std::string_view text) override { zabrn::AppendErrorLog(errorLog_, text); }
    void ShowSyslogLine(std::string_view) override {}
    void ShowStat(std::string_view) override {}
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
    // The stop signals are read from a descriptor on the event loop, so the shutdown runs
    // as ordinary engine code on the main thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&stopSignals, sig);
    const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) {
        std::perror("zabrnsvc: signalfd");
        return 1;
    }
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

    QCoreApplication app(argc, argv);
    ::openlog("zabrnsvc", LOG_PID, LOG_DAEMON);

    const std::filesystem::path appDir = zabrn::ExecutableDir();
    ServiceHost host(appDir / "error.log");
    zabrn::TDataModule_DaemonApi engine(host, appDir);
    engine.DataModuleCreate();

    QSocketNotifier stop(signalFd, QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, &app, [&] {
        signalfd_siginfo info;
        while (::read(signalFd, &info, sizeof info) == sizeof info) {
        }
        app.quit();
    });

    const int rc = app.exec();
    engine.DataModuleDestroy();
    ::close(signalFd);
    ::closelog();
    return rc;
}
