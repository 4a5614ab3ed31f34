// Files for tests: a temp folder that goes with its owner, and a file's whole content.
#pragma once

#include <filesystem>
#include <string>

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

}  // namespace zabrn::test
