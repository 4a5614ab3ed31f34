// The running executable and its folder: every program finds its config.ini, lang.ini,
// error.log and syslog/ there, never through the working directory.
#pragma once

#include <filesystem>

namespace zabrn {

// The executable's full path, links resolved.
std::filesystem::path ExecutablePath();
std::filesystem::path ExecutableDir();

}  // namespace zabrn
