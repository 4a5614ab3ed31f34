#include "capture.h"

#include <cerrno>
#include <ctime>
#include <system_error>

namespace zabrn {

CaptureFile::~CaptureFile() {
    if (file_) std::fclose(file_);
}

void CaptureFile::Open(const std::filesystem::path& path) {
    Close();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::system_error(errno, std::generic_category(), "Cannot create file \"" + path.string() + "\"");
    std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
    file_ = f;
    path_ = path;
}

void CaptureFile::WriteLine(std::string_view line) {
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() ||
        std::fwrite("\r\n", 1, 2, file_) != 2)
        throw std::system_error(errno, std::generic_category(), "Cannot write file \"" + path_.string() + "\"");
}

void CaptureFile::Close() {
    if (!file_) return;
    std::FILE* f = file_;
    file_ = nullptr;
    if (std::fclose(f) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot close file \"" + path_.string() + "\"");
}

std::string CaptureFile::NameFor(std::time_t start) {
    std::tm tm{};
    localtime_r(&start, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "syslog-%Y-%m-%d-%H-%M-%S.txt", &tm);
    return buf;
}

}  // namespace zabrn
