// config.ini held in memory, read by the rules every program of the system shares: trimmed
// lines, ";" comments, [section] headers, key=value entries; sections and keys compare
// without regard to ASCII case, and the first section and first entry of a name win.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zabrn {

class IniFile {
public:
    struct Entry {
        std::string key;
        std::string value;
        bool hasEquals;  // a line without "=" is an entry with an empty key and no value
    };
    struct Section {
        std::string name;
        std::vector<Entry> entries;
    };

    IniFile() = default;
    // Reads the file; a missing file reads as an empty one. Throws std::system_error when
    // the file exists but cannot be read.
    static IniFile Load(const std::filesystem::path& path);
    static IniFile Parse(std::string_view text);

    // The value of a key, or the default when the key is absent. A key present with an
    // empty value gives the empty text.
    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view def) const;
    // The value by the strict integer conversion; a missing key, an empty value or text
    // that the conversion refuses give the default.
    std::int32_t ReadInteger(std::string_view section, std::string_view key,
                             std::int32_t def) const;
    // The keys of a section, in file order (empty when the section is absent).
    std::vector<std::string> ReadSection(std::string_view section) const;
    // A lookup without a copy: the value, or nullptr when the key is absent.
    const std::string* Find(std::string_view section, std::string_view key) const;
    const Section* FindSection(std::string_view section) const;

    const std::vector<Section>& Sections() const { return sections_; }

private:
    std::vector<Section> sections_;
};

}  // namespace zabrn
