// The error-log line both collector hosts write: "yyyy.mm.dd hh:nn:ss <text>" and CR LF,
// appended to error.log beside the executable, the file opened and closed for each line.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace zabrn {

std::string ErrorLogLine(std::time_t when, std::string_view text);
// Throws std::system_error when the file cannot be opened, written or closed.
void AppendErrorLog(const std::filesystem::path& file, std::string_view text);

}  // namespace zabrn
