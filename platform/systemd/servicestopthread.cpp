/*
 * Stops the service on the thread, then parks until Terminate sets ending_ and wakes it.
 */
#include "servicestopthread.h"

namespace zabrn::systemd {

TServiceStopThread::~TServiceStopThread() { Terminate(); }

void TServiceStopThread::Terminate() {
    {
        // Set under the mutex, so the wake cannot fall between run's check and its wait.
        QMutexLocker lock(&mutex_);
        ending_ = true;
    }
    wake_.wakeAll();
    wait();
}

void TServiceStopThread::run() {
    Busy = true;
    if (StopServiceAndWait({}, ServiceName, control_)) Busy = false;
    // Parked until the owner ends the thread.
    QMutexLocker lock(&mutex_);
    while (!ending_) wake_.wait(&mutex_);
}

}  // namespace zabrn::systemd
