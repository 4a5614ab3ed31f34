// The raw capture file: every record handed to the parser, one line each, ending in CR LF.
//
// Lines are gathered in memory and written by a thread of the file's own, in large writes:
// when a megabyte has gathered, and at the latest half a delay period after the last write,
// so that a line reaches the file within the period (the engine passes its save period).
// Close writes the rest. While open, the file is locked (flock, exclusive): a second
// program that tries to write the same file fails to open it and leaves it as it is.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace zabrn {

class CaptureFile {
public:
    CaptureFile() = default;
    // Closes the file; a failure of that last write is not reported.
    ~CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // Creates the file, or empties an existing one once its lock is held. Throws
    // std::system_error when it cannot be created or another program holds its lock.
    void Open(const std::filesystem::path& path,
              std::chrono::milliseconds maxDelay = std::chrono::milliseconds(1000));
    // Adds the line and CR LF. Throws std::system_error when an earlier write of the file
    // failed (once per failed write); the line is then not added.
    void WriteLine(std::string_view line);
    // Writes what is gathered and closes the file. Throws std::system_error when a write
    // that was not reported yet, or the close, failed.
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    const std::filesystem::path& Path() const { return path_; }

    // "syslog-yyyy-mm-dd-hh-nn-ss.txt" for a local start time.
    static std::string NameFor(std::time_t start);

private:
    void WriterLoop();
    [[noreturn]] void ThrowWriteError(int error) const;

    int fd_ = -1;
    std::filesystem::path path_;
    std::chrono::milliseconds wakeEvery_{500};

    std::mutex mutex_;
    std::condition_variable wake_;     // the writer: a full batch, or closing
    std::condition_variable drained_;  // WriteLine waiting for room
    std::string filling_;              // lines not yet taken by the writer
    int writeError_ = 0;               // errno of a failed write not yet reported
    bool closing_ = false;
    std::thread writer_;
};

}  // namespace zabrn
