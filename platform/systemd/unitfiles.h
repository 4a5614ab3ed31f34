// Unit files of systemd: where they live, how names and command words are written in them,
// and writing or removing one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zabrn::systemd {

// The folder of the administrator's unit files: $ZABRN_SYSTEMD_UNIT_DIR when set (tests, a
// different root), otherwise /etc/systemd/system.
std::filesystem::path UnitFolder();

// A free-form name as a unit name (without the suffix), by systemd's escaping rules, as
// systemd-escape does it: '/' becomes '-'; every byte other than ASCII letters, digits, ':',
// '_' and '.' becomes "\xNN", and so does a leading '.'.
std::string EscapeUnitName(std::string_view name);
// The longest unit name, suffix included, that systemd takes.
inline constexpr std::size_t kLongestUnitName = 255;
// The unit of the service with that name: its escaped name + ".service".
inline std::string ServiceUnitName(std::string_view name) { return EscapeUnitName(name) + ".service"; }

// A program's absolute path as the first word of a command line in a unit file
// (ExecStart=...), taken literally by systemd: '%' is doubled, and a path with blanks is put
// in double quotes. systemd runs no program whose path holds quotes, backslashes or control
// characters: such a path throws std::invalid_argument.
std::string ExecPath(std::string_view path);

// Writes the unit file folder/unit as a whole: a temp file in the same folder, mode 0644,
// renamed over the name, so systemd never reads half a file. Any unit name up to
// kLongestUnitName can be written. Throws std::system_error.
void WriteUnitFile(const std::filesystem::path& folder, const std::string& unit, std::string_view text);

// Removes folder/unit. Throws std::system_error, also when there is no such file.
void RemoveUnitFile(const std::filesystem::path& folder, const std::string& unit);

}  // namespace zabrn::systemd
