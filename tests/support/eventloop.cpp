/*
 * Pumps the Qt event loop in rounds of at most 10 ms of event work and a 1 ms sleep until the
 * condition holds or 20 s pass.
 */
#include "support/eventloop.h"

#include <QCoreApplication>
#include <QThread>
#include <chrono>

namespace zabrn::test {

bool PumpUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

}  // namespace zabrn::test
