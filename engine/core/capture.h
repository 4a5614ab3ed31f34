// The raw capture file: every record handed to the parser, one line each, ending in CR LF.
// Writes are buffered; the file is complete once closed.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace zabrn {

class CaptureFile {
public:
    CaptureFile() = default;
    ~CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // Creates (or replaces) the file. Throws std::system_error.
    void Open(const std::filesystem::path& path);
    // Throws std::system_error when the write fails.
    void WriteLine(std::string_view line);
    void Close();
    bool IsOpen() const { return file_ != nullptr; }
    const std::filesystem::path& Path() const { return path_; }

    // "syslog-yyyy-mm-dd-hh-nn-ss.txt" for a local start time.
    static std::string NameFor(std::time_t start);

private:
    std::FILE* file_ = nullptr;
    std::filesystem::path path_;
};

}  // namespace zabrn
