// The error-log line both collector hosts write: "yyyy.mm.dd hh:nn:ss <text>" and CR LF,
// appended to error.log beside the executable, the file opened and closed for each line.
// The text comes from received records, so its control characters are written escaped
// ("\x0a" for a line feed): one call is one line of the file, whatever a record holds.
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
