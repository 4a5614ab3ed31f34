/*
 * Finds the running executable by reading the /proc/self/exe link, and its folder.
 */
#include "apppath.h"

namespace zabrn {

std::filesystem::path ExecutablePath() { return std::filesystem::read_symlink("/proc/self/exe"); }

std::filesystem::path ExecutableDir() { return ExecutablePath().parent_path(); }

}  // namespace zabrn
