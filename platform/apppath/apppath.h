// The folder of the running executable: every program finds its config.ini, lang.ini,
// error.log and syslog/ there, never through the working directory.
#pragma once

#include <filesystem>

namespace zabrn {

std::filesystem::path ExecutableDir();

}  // namespace zabrn
