// Child processes of a test program.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace zabrn::test {

// Starts a program (args[0], looked up in PATH when it holds no '/') with its output going
// to logPath (its standard error to errPath when one is given) and its input from
// /dev/null. It gets SIGKILL when the thread that started it ends, so that a test program
// that is killed takes it along.
pid_t Spawn(const std::vector<std::string>& args, const std::string& logPath, const std::string& errPath = {});

}  // namespace zabrn::test
