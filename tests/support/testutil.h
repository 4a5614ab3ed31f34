// Small helpers shared by the test programs.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace zabrn::test {

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::filesystem::path& path);

// Runs the Qt event loop until the condition holds; false after a generous bound (20 s).
bool PumpUntil(const std::function<bool()>& done);

// An empty folder in the temp dir named after the prefix, the process and the running test.
std::filesystem::path FreshTestDir(const std::string& prefix);

}  // namespace zabrn::test
