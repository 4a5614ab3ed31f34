// A thread that stops a service of this computer and waits for it, leaving Busy set when
// the service did not stop. Once done it stays parked, without ending, until it is
// terminated; a thread that was never started is terminated without running at all.
#pragma once

#include <QMutex>
#include <QThread>
#include <QWaitCondition>
#include <atomic>
#include <string>

#include "systemd/servicecontrol.h"

namespace zabrn::systemd {

class TServiceStopThread : public QThread {
public:
    explicit TServiceStopThread(ServiceControl control = {}) : control_(std::move(control)) {}
    // Terminates the thread.
    ~TServiceStopThread() override;

    // Lets a parked thread end and waits until it has: a stop under way is waited for.
    void Terminate();

    // The service to stop; set before the thread starts.
    std::string ServiceName;
    // True from the start of the stop until it has succeeded; read from other threads.
    std::atomic<bool> Busy{false};

protected:
    void run() override;

private:
    ServiceControl control_;
    QMutex mutex_;
    QWaitCondition wake_;
    bool ending_ = false;
};

}  // namespace zabrn::systemd
