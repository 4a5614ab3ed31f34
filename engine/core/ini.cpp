#include "ini.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <system_error>

#include "strlist.h"

namespace zabrn {

IniFile IniFile::Load(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        throw std::system_error(errno, std::generic_category(), "Cannot open file \"" + path.string() + "\"");
    }
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "Cannot read file \"" + path.string() + "\"");
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return Parse(text);
}

IniFile IniFile::Parse(std::string_view text) {
    IniFile ini;
    Section* current = nullptr;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t eol = text.find_first_of("\r\n", pos);
        if (eol == std::string_view::npos) eol = text.size();
        const std::string_view line = TrimControl(text.substr(pos, eol - pos));
        pos = eol + 1;
        if (eol < text.size() && text[eol] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;

        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            ini.sections_.push_back({std::string(TrimControl(line.substr(1, line.size() - 2))), {}});
            current = &ini.sections_.back();
            continue;
        }
        if (!current) continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            current->entries.push_back({std::string(), std::string(), false});
        } else {
            current->entries.push_back({std::string(TrimControl(line.substr(0, eq))),
                                        std::string(TrimControl(line.substr(eq + 1))), true});
        }
    }
    return ini;
}

const IniFile::Section* IniFile::FindSection(std::string_view section) const {
    for (const auto& s : sections_)
        if (EqualsIgnoreCase(s.name, section)) return &s;
    return nullptr;
}

const std::string* IniFile::Find(std::string_view section, std::string_view key) const {
    const Section* s = FindSection(section);
    if (!s) return nullptr;
    for (const auto& e : s->entries)
        if (e.hasEquals && EqualsIgnoreCase(e.key, key)) return &e.value;
    return nullptr;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view def) const {
    const std::string* v = Find(section, key);
    return v ? *v : std::string(def);
}

std::int32_t IniFile::ReadInteger(std::string_view section, std::string_view key,
                                  std::int32_t def) const {
    const std::string* v = Find(section, key);
    std::int32_t result = def;
    if (v && !v->empty() && TryStrToInt(*v, result)) return result;
    return def;
}

std::vector<std::string> IniFile::ReadSection(std::string_view section) const {
    std::vector<std::string> keys;
    if (const Section* s = FindSection(section))
        for (const auto& e : s->entries) keys.push_back(e.key);
    return keys;
}

}  // namespace zabrn
