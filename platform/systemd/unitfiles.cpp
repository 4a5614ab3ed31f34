/*
 * Helpers for systemd unit files: the unit folder from the environment, unit-name escaping, the
 * ExecStart path form, and writing or removing one file. File-call failures become
 * std::system_error built from errno, with the target path as its text. WriteUnitFile goes through
 * a temp file in the same folder, so the final rename replaces the target in one step.
 */
#include "unitfiles.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace zabrn::systemd {

namespace {

void AppendHexEscape(std::string& out, unsigned char c) {
    char hex[5];
    // Four characters plus the terminator fill hex[5]; a space becomes "\x20".
    std::snprintf(hex, sizeof hex, "\\x%02x", c);
    out += hex;
}

bool IsAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Reads errno at the throw, so callers must keep the failed call's errno until here.
[[noreturn]] void ThrowErrno(const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(), path.string());
}

}  // namespace

std::filesystem::path UnitFolder() {
    const char* folder = std::getenv("ZABRN_SYSTEMD_UNIT_DIR");
    // An empty variable counts as unset.
    return folder && *folder ? std::filesystem::path(folder) : std::filesystem::path("/etc/systemd/system");
}

std::string EscapeUnitName(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        // For example, "a/b c" becomes "a-b\x20c", and ".x" becomes "\x2ex".
        if (c == '/')
            out += '-';
        else if ((c == '.' && i == 0) || !(IsAsciiAlnum(c) || c == ':' || c == '_' || c == '.'))
            AppendHexEscape(out, c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

std::string ExecPath(std::string_view path) {
    std::string out;
    bool quote = false;
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\'' || c == '\\' || c < 0x20 || c == 0x7f)
            throw std::invalid_argument("systemd runs no program whose path holds quotes, backslashes or control "
                                        "characters: " + std::string(path));
        // For example, "/opt/50%/svc" becomes "/opt/50%%/svc".
        if (c == '%') out += '%';
        quote = quote || c == ' ';
        out += ch;
    }
    // No quote can be inside, so wrapping in quotes is unambiguous: "/opt/my app/svc" comes back
    // quoted.
    return quote ? '"' + out + '"' : out;
}

void WriteUnitFile(const std::filesystem::path& folder, const std::string& unit, std::string_view text) {
    const std::filesystem::path target = folder / unit;
    // The temp file's name is short whatever the unit's: every unit name that systemd takes
    // (kLongestUnitName, which is also the longest file name) can be written. It is hidden,
    // and systemd passes over hidden files in its folders.
    std::string temp = (folder / ".zabrn-unit.XXXXXX").string();
    // mkostemp fills in the XXXXXX of temp in place, so temp then names the created file for the
    // unlink and rename below.
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) ThrowErrno(target);
    // Keeps errno across close and unlink, so the thrown error is the failing call's; closes only
    // while fd is still open.
    const auto fail = [&] {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        errno = error;
        ThrowErrno(target);
    };
    if (::fchmod(fd, 0644) != 0) fail();
    // write may take less than asked, so the loop resumes at done; EINTR is retried.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail();
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) fail();
    const int closed = ::close(fd);
    // Cleared before the check, so fail does not close the descriptor a second time.
    fd = -1;
    if (closed != 0) fail();
    if (::rename(temp.c_str(), target.c_str()) != 0) fail();
}

void RemoveUnitFile(const std::filesystem::path& folder, const std::string& unit) {
    const std::filesystem::path target = folder / unit;
    // A missing file fails with ENOENT.
    if (::unlink(target.c_str()) != 0) ThrowErrno(target);
}

}  // namespace zabrn::systemd
