/*
 * Implements the test file helpers as guards: each constructor changes a folder, the process's
 * file size limit or a folder's flags, keeps what it needs to undo that, and its destructor undoes
 * it only if the change took.
 */
#include "support/files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

namespace zabrn::test {

TempDir::TempDir(const std::string& prefix)
    : path_(std::filesystem::temp_directory_path() / (prefix + "_" + std::to_string(::getpid()))) {
    // Removing first empties a folder left by an earlier run with the same pid.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

FileSizeLimit::FileSizeLimit(std::uintmax_t bytes) {
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    // If the old limit cannot be read, set_ stays false and the destructor only puts back the
    // SIGXFSZ handler.
    if (::getrlimit(RLIMIT_FSIZE, &old_) != 0) return;
    rlimit limited = old_;
    limited.rlim_cur = static_cast<rlim_t>(bytes);
    set_ = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
}

FileSizeLimit::~FileSizeLimit() {
    if (set_) ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
}

ImmutableDir::ImmutableDir(const std::filesystem::path& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &old_) != 0) return;
    int flags = old_ | FS_IMMUTABLE_FL;
    set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
}

ImmutableDir::~ImmutableDir() {
    if (set_) ::ioctl(fd_, FS_IOC_SETFLAGS, &old_);
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace zabrn::test
