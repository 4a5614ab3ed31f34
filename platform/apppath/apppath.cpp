#include "apppath.h"

namespace zabrn {

std::filesystem::path ExecutableDir() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

}  // namespace zabrn
