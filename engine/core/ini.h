// config.ini held in memory, read by the rules every program of the system shares: trimmed
// lines, ";" comments, [section] headers, key=value entries; sections and keys compare
// without regard to ASCII case, and the first section and first entry of a name win. A
// UTF-8 byte-order mark at the start of the file (many editors write one) is not part of
// its first line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zabrn {

// One line of an INI file as the reading rules see it.
struct IniLine {
    enum class Kind {
        Skipped,  // empty or a ";" comment
        Section,  // "[name]": name is the trimmed text between the brackets
        Entry,    // key=value, both trimmed; a line without "=" has an empty key and no value
    };
    Kind kind = Kind::Skipped;
    std::string_view name;  // the section's name or the entry's key
    std::string_view value;
    bool hasEquals = false;
};
IniLine ClassifyIniLine(std::string_view line);

// The UTF-8 byte-order mark.
inline constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// Why the line key=value would not read back as an entry of that key (the key taken
// without its outer blanks, as it is read): "would be split across lines", "would read
// back as a comment", "... as a section header", "... as the key \"a\"", "... as an empty
// key". Empty when it reads back as the same key.
std::string IniKeyProblem(std::string_view key, std::string_view value);
// Why value would not read back as one value: "would be split across lines" for a carriage
// return or a line feed in it. Empty when it reads back whole.
std::string IniValueProblem(std::string_view value);
// Whether the two keys are one key to a reader: compared without their outer blanks and
// without regard to ASCII case.
bool IniSameKey(std::string_view a, std::string_view b);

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

// The failure of a write to an INI file: "Unable to write to <path>".
class IniWriteError : public std::runtime_error {
public:
    explicit IniWriteError(const std::filesystem::path& path);
};

// An INI file edited in place, as the settings editor edits config.ini: every write goes
// to the file at once, by the reading rules above. A key that is there is replaced in its
// line, a new key goes after the last line of its section, a new section at the end of the
// file; the other lines stay as they were. A file that is created is readable and writable
// by its owner only (it may hold a database password); a file that is rewritten keeps its
// permissions. A file without any write permission counts as read-only, for root too.
// Every failure throws IniWriteError; what was written before it stays written, and the
// write that failed leaves the file as it was.
class IniFileWriter {
public:
    explicit IniFileWriter(std::filesystem::path path) : path_(std::move(path)) {}

    // Writes key=value into the first section of the name; the key is matched and written
    // without blanks around it. A line break in the section, key or value (IniValueProblem)
    // would change the file's structure, and so would a key that reads back as another key, a
    // comment or a section header (IniKeyProblem): such a write is refused. A byte-order mark at the start
    // of the file stays there.
    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    // Removes every section of the name, each with its header and every line up to the
    // next section, so that what is written to it afterwards is all the section holds; a
    // missing section changes nothing.
    void EraseSection(std::string_view section);

private:
    struct Line {
        std::string text;
        std::string eol;
    };
    // The file as it was read: its bytes, whether they begin with a byte-order mark, and
    // the lines after the mark.
    struct Content {
        std::string before;
        bool marked = false;
        std::vector<Line> lines;
    };
    Content Read() const;
    // Writes the lines (after the mark, when the file had one) over the file; a write that
    // fails puts back what it held.
    void Write(const Content& content) const;

    std::filesystem::path path_;
};

// The longest value the settings editor reads, in characters.
inline constexpr std::size_t kEditorValueLimit = 2047;
// A value as the settings editor reads it: one pair of enclosing double or single quotes
// removed, then cut to kEditorValueLimit characters (UTF-8 sequences are kept whole).
std::string EditorValue(std::string_view value);

}  // namespace zabrn
