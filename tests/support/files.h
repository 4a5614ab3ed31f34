// Files for tests: a temp folder that goes with its owner, a file's whole content, a limit
// on the size of files, and a folder whose files cannot be removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/resource.h>

namespace zabrn::test {

// A fresh folder /tmp/<prefix>_<pid>, removed with everything in it at destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& file);

// While it lives, no file of this process may grow past the given size, as on a full disk:
// a write beyond it fails with EFBIG (SIGXFSZ is ignored meanwhile). Set() tells whether the
// limit could be set.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uintmax_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool Set() const { return set_; }

private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
    bool set_ = false;
};

// While it lives, the folder is immutable (as chattr +i makes it): nothing in it can be
// made, renamed or removed, by root neither. Set() tells whether the flag could be set (it
// needs CAP_LINUX_IMMUTABLE and a file system that has the flag).
class ImmutableDir {
public:
    explicit ImmutableDir(const std::filesystem::path& dir);
    ~ImmutableDir();
    ImmutableDir(const ImmutableDir&) = delete;
    ImmutableDir& operator=(const ImmutableDir&) = delete;
    bool Set() const { return set_; }

private:
    int fd_ = -1;
    int old_ = 0;
    bool set_ = false;
};

}  // namespace zabrn::test
