#include "capture.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace zabrn {

namespace {

// A batch this large is written at once; a writer that falls this far behind (a stalled
// disk) makes WriteLine wait rather than let memory grow without end.
constexpr std::size_t kBatch = std::size_t{1} << 20;
constexpr std::size_t kMostGathered = std::size_t{64} << 20;

// errno of the failure, or 0.
int WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

CaptureFile::~CaptureFile() {
    try {
        Close();
    } catch (const std::exception&) {
    }
}

void CaptureFile::Open(const std::filesystem::path& path, std::chrono::milliseconds maxDelay) {
    Close();
    const auto fail = [&](int error, const char* what) {
        throw std::system_error(error, std::generic_category(), "Cannot create file \"" + path.string() + "\"" + what);
    };
    // Not truncated on opening: the file may be another program's, still being written.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) fail(errno, "");
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        fail(error, error == EWOULDBLOCK ? ": another program is writing it" : "");
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0)) {
        const int error = errno;
        ::close(fd);
        fail(error, "");
    }
    fd_ = fd;
    path_ = path;
    wakeEvery_ = std::max(maxDelay / 2, std::chrono::milliseconds(1));
    filling_.reserve(kBatch + kBatch / 8);
    writeError_ = 0;
    closing_ = false;
    writer_ = std::thread([this] { WriterLoop(); });
}

void CaptureFile::WriteLine(std::string_view line) {
    if (fd_ < 0) throw std::logic_error("the capture file is not open");
    std::unique_lock lock(mutex_);
    if (filling_.size() >= kMostGathered)
        drained_.wait(lock, [&] { return filling_.size() < kMostGathered || writeError_ != 0; });
    if (writeError_ != 0) ThrowWriteError(std::exchange(writeError_, 0));
    const bool wasShort = filling_.size() < kBatch;
    filling_.append(line);
    filling_.append("\r\n");
    if (wasShort && filling_.size() >= kBatch) wake_.notify_one();
}

void CaptureFile::WriterLoop() {
    // The thread that receives the records must not wait for this one: on a busy core the
    // writer gives way, and the lines wait in memory meanwhile.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    std::string writing;
    writing.reserve(kBatch + kBatch / 8);
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait_for(lock, wakeEvery_, [&] { return closing_ || filling_.size() >= kBatch; });
        if (filling_.empty()) {
            if (closing_) return;
            continue;
        }
        // The gathered lines are taken whole; the thread that writes lines goes on
        // into the other buffer meanwhile.
        writing.swap(filling_);
        lock.unlock();
        const int error = WriteAll(fd_, writing);
        writing.clear();
        lock.lock();
        if (error != 0) writeError_ = error;
        drained_.notify_all();
    }
}

void CaptureFile::Close() {
    if (fd_ < 0) return;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_one();
    writer_.join();
    const int fd = std::exchange(fd_, -1);
    filling_ = std::string();
    const int writeError = std::exchange(writeError_, 0);
    // Closing the file releases its lock.
    const int closeError = ::close(fd) != 0 ? errno : 0;
    if (writeError != 0) ThrowWriteError(writeError);
    if (closeError != 0)
        throw std::system_error(closeError, std::generic_category(), "Cannot close file \"" + path_.string() + "\"");
}

void CaptureFile::ThrowWriteError(int error) const {
    throw std::system_error(error, std::generic_category(), "Cannot write file \"" + path_.string() + "\"");
}

std::string CaptureFile::NameFor(std::time_t start) {
    std::tm tm{};
    localtime_r(&start, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "syslog-%Y-%m-%d-%H-%M-%S.txt", &tm);
    return buf;
}

}  // namespace zabrn
