// Waiting on the Qt event loop in tests.
#pragma once

#include <functional>

namespace zabrn::test {

// Runs the event loop until the condition holds; false after a generous bound (20 s).
bool PumpUntil(const std::function<bool()>& done);

}  // namespace zabrn::test
