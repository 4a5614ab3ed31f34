/*
 * Formats and appends error-log lines: ErrorLogLine builds the stamped, escaped line with its CR
 * LF, and AppendErrorLog writes that line in one fwrite to a file opened for appending, then
 * closes it.
 */
#include "errorlog.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace zabrn {

std::string ErrorLogLine(std::time_t when, std::string_view text) {
    std::tm tm{};
    localtime_r(&when, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y.%m.%d %H:%M:%S ", &tm);
    std::string line(stamp);
    line.reserve(line.size() + text.size() + 2);
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes 0x00 to 0x1f and 0x7f become four characters, a tab giving \x09; bytes from 0x80
        // up pass unchanged, so UTF-8 text stays whole.
        if (byte < 0x20 || byte == 0x7f) {
            const char escaped[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
            line.append(escaped, sizeof escaped);
        } else {
            line.push_back(c);
        }
    }
    line.append("\r\n");
    return line;
}

void AppendErrorLog(const std::filesystem::path& file, std::string_view text) {
    const std::string line = ErrorLogLine(std::time(nullptr), text);
    std::FILE* f = std::fopen(file.c_str(), "ab");
    if (!f) throw std::system_error(errno, std::generic_category(), "I/O error on \"" + file.string() + "\"");
    const bool written = std::fwrite(line.data(), 1, line.size(), f) == line.size();
    // Taken before fclose, which may change errno, so a short write reports its own error.
    const int err = errno;
    if (std::fclose(f) != 0 || !written)
        throw std::system_error(written ? errno : err, std::generic_category(), "I/O error on \"" + file.string() + "\"");
}

}  // namespace zabrn
