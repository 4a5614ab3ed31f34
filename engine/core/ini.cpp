/*
 * Reads INI text into sections and entries, and edits INI files line by line. Parse splits the
 * text into lines, classifies each with ClassifyIniLine and keeps sections in file order; the
 * lookups take the first match, ignoring case. IniFileWriter reads the file as lines with their
 * own endings, changes that list and writes it back over the same file, so lines it leaves alone
 * keep their bytes. IniKeyProblem and IniValueProblem check that a key and value would come back
 * unchanged once written as one line and read again.
 */
#include "ini.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <system_error>

#include "strlist.h"

namespace zabrn {

namespace {

// The whole file; false for a missing file. Throws std::system_error when it exists but
// cannot be read.
bool ReadText(const std::filesystem::path& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file reads as absent; any other failure to open throws.
        if (errno == ENOENT) return false;
        throw std::system_error(errno, std::generic_category(), "Cannot open file \"" + path.string() + "\"");
    }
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
    return true;
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

IniFile IniFile::Load(const std::filesystem::path& path) {
    std::string text;
    if (!ReadText(path, text)) return {};
    return Parse(text);
}

IniLine ClassifyIniLine(std::string_view raw) {
    IniLine result;
    const std::string_view line = TrimControl(raw);
    // A blank line, or one starting with ';', is returned default-built, with no name or value.
    if (line.empty() || line.front() == ';') return result;
    // The brackets must open and close the trimmed line: "[ Main ]" is the section Main, but "[a]
    // x" is an entry.
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
        result.kind = IniLine::Kind::Section;
        result.name = TrimControl(line.substr(1, line.size() - 2));
        return result;
    }
    result.kind = IniLine::Kind::Entry;
    // The first '=' splits, so "a=b=c" gives name a and value "b=c"; a line without '=' is still
    // an entry, with hasEquals false and no name.
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos) {
        result.name = TrimControl(line.substr(0, eq));
        result.value = TrimControl(line.substr(eq + 1));
        result.hasEquals = true;
    }
    return result;
}

std::string IniKeyProblem(std::string_view key, std::string_view value) {
    if (HasLineBreak(key)) return "would be split across lines";
    key = TrimControl(key);
    if (key.empty()) return "would read back as an empty key";
    // The key is checked by building the line it would become and classifying it: a key ";x" reads
    // back as a comment, and a key "a=b" as the key a.
    const std::string text = std::string(key) + "=" + std::string(value);
    const IniLine line = ClassifyIniLine(text);
    switch (line.kind) {
    case IniLine::Kind::Skipped:
        return "would read back as a comment";
    case IniLine::Kind::Section:
        return "would read back as a section header";
    case IniLine::Kind::Entry:
        break;
    }
    if (line.name != key) return "would read back as the key \"" + std::string(line.name) + "\"";
    return {};
}

std::string IniValueProblem(std::string_view value) {
    return HasLineBreak(value) ? "would be split across lines" : std::string();
}

bool IniSameKey(std::string_view a, std::string_view b) { return EqualsIgnoreCase(TrimControl(a), TrimControl(b)); }

namespace {

// Calls f(line, eol) for each line of the text; a line ends at CR LF, CR or LF.
template <typename F>
void ForEachLine(std::string_view text, F&& f) {
    // pos may equal the size, so a last line without an ending is still visited: for "a\r\nb" the
    // calls get ("a", CR LF), then ("b", empty). The empty pair after a final line break, or from
    // empty text, is skipped.
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t eol = text.find_first_of("\r\n", pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::size_t next = eol + 1;
        // CR LF is one ending; LF followed by CR ends two lines.
        if (eol < text.size() && text[eol] == '\r' && next < text.size() && text[next] == '\n') ++next;
        const std::string_view line = text.substr(pos, eol - pos);
        const std::string_view ending = text.substr(eol, std::min(next, text.size()) - eol);
        if (!(line.empty() && ending.empty())) f(line, ending);
        pos = next;
    }
}


// The text after a byte-order mark at its start.
std::string_view SkipMark(std::string_view text) {
    return text.substr(0, kUtf8Mark.size()) == kUtf8Mark ? text.substr(kUtf8Mark.size()) : text;
}

}  // namespace

IniFile IniFile::Parse(std::string_view text) {
    IniFile ini;
    Section* current = nullptr;
    ForEachLine(SkipMark(text), [&](std::string_view raw, std::string_view) {
        const IniLine line = ClassifyIniLine(raw);
        if (line.kind == IniLine::Kind::Section) {
            ini.sections_.push_back({std::string(line.name), {}});
            // current is taken again after each push_back, since growing the vector may move the
            // sections; entries before the first header have no section and are dropped.
            current = &ini.sections_.back();
        } else if (line.kind == IniLine::Kind::Entry && current) {
            current->entries.push_back({std::string(line.name), std::string(line.value), line.hasEquals});
        }
    });
    return ini;
}

const IniFile::Section* IniFile::FindSection(std::string_view section) const {
    // The first match wins, so the entries of a later section with the same name are never found.
    for (const auto& s : sections_)
        if (EqualsIgnoreCase(s.name, section)) return &s;
    return nullptr;
}

const std::string* IniFile::Find(std::string_view section, std::string_view key) const {
    const Section* s = FindSection(section);
    if (!s) return nullptr;
    // Lines without '=' are passed over; of repeated keys the first wins.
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
    // An empty value, or one TryStrToInt rejects, gives def rather than whatever a failed parse
    // left in result.
    if (v && !v->empty() && TryStrToInt(*v, result)) return result;
    return def;
}

std::vector<std::string> IniFile::ReadSection(std::string_view section) const {
    std::vector<std::string> keys;
    // Every entry's key, in order, repeats included, with an empty key for each line without '='.
    if (const Section* s = FindSection(section))
        for (const auto& e : s->entries) keys.push_back(e.key);
    return keys;
}

namespace {

// Writes the text over the start of the file; false when a write fails.
bool WriteAt0(int fd, std::string_view text) {
    // pwrite at the running offset writes from byte 0 whatever the file position; it never
    // shortens the file, so the caller truncates.
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

IniWriteError::IniWriteError(const std::filesystem::path& path)
    : std::runtime_error("Unable to write to " + path.string()) {}

IniFileWriter::Content IniFileWriter::Read() const {
    Content content;
    try {
        // The raw bytes are kept in before so that Write can put them back. A missing file gives
        // an empty before and no lines, and any read failure becomes IniWriteError.
        ReadText(path_, content.before);
    } catch (const std::system_error&) {
        throw IniWriteError(path_);
    }
    const std::string_view lines = SkipMark(content.before);
    content.marked = lines.size() < content.before.size();
    ForEachLine(lines, [&](std::string_view line, std::string_view eol) {
        content.lines.push_back({std::string(line), std::string(eol)});
    });
    return content;
}

void IniFileWriter::Write(const Content& content) const {
    std::string text(content.marked ? kUtf8Mark : std::string_view());
    for (const Line& line : content.lines) text += line.text + line.eol;
    const std::string& before = content.before;

    struct stat st {};
    int fd;
    if (::stat(path_.c_str(), &st) == 0) {
        // Rewritten in place, so that its owner and permissions stay. A file that nobody may
        // write is read-only, whoever runs the editor.
        if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) throw IniWriteError(path_);
        // Not emptied first: the blocks of what it held stay its own, so that a write that
        // fails halfway (a full disk) can put that back.
        fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    } else {
        // With no file, one is created only if it is still absent (O_EXCL), readable and writable
        // by its owner alone.
        fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd < 0) throw IniWriteError(path_);
    // The truncate drops the old tail when the new text is shorter. On failure the old bytes are
    // written back over the start and the old length is restored, which leaves a file just created
    // empty.
    if (!WriteAt0(fd, text) || ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
        if (WriteAt0(fd, before)) (void)::ftruncate(fd, static_cast<off_t>(before.size()));
        ::close(fd);
        throw IniWriteError(path_);
    }
    if (::close(fd) != 0) throw IniWriteError(path_);
}

void IniFileWriter::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    if (HasLineBreak(section) || !IniValueProblem(value).empty() || !IniKeyProblem(key, value).empty())
        throw IniWriteError(path_);
    // A key is read without the blanks around it, so " r1" and "r1" are one key.
    key = TrimControl(key);
    Content content = Read();
    std::vector<Line>& lines = content.lines;
    // New lines end as the file's first line does.
    const std::string eol = !lines.empty() && !lines.front().eol.empty() ? lines.front().eol : "\n";
    const std::string entry = std::string(key) + "=" + std::string(value);

    // The first header of the section, ignoring case, is the one edited.
    std::size_t header = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const IniLine line = ClassifyIniLine(lines[i].text);
        if (line.kind == IniLine::Kind::Section && EqualsIgnoreCase(line.name, section)) {
            header = i;
            break;
        }
    }
    if (header == lines.size()) {
        // The last line gets an ending first, or the new header would join it: "[a]\nx=1" with
        // section b written becomes "[a]\nx=1\n[b]\nk=v\n".
        if (!lines.empty() && lines.back().eol.empty()) lines.back().eol = eol;
        lines.push_back({"[" + std::string(section) + "]", eol});
        lines.push_back({entry, eol});
        Write(content);
        return;
    }

    // Comments count as non-blank, and blank lines before the next header stay there:
    // "[a]\nx=1\n\n[b]\n" with y=2 written to a becomes "[a]\nx=1\ny=2\n\n[b]\n".
    std::size_t last = header;  // the section's last line that is not blank
    for (std::size_t i = header + 1; i < lines.size(); ++i) {
        const IniLine line = ClassifyIniLine(lines[i].text);
        if (line.kind == IniLine::Kind::Section) break;
        if (line.kind == IniLine::Kind::Entry && line.hasEquals && IniSameKey(line.name, key)) {
            // Only the first line with the key is rewritten, in the new key's spelling; its ending
            // stays, and later repeats are left.
            lines[i].text = entry;
            Write(content);
            return;
        }
        if (!TrimControl(lines[i].text).empty()) last = i;
    }
    if (lines[last].eol.empty()) lines[last].eol = eol;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last + 1), {entry, eol});
    Write(content);
}

void IniFileWriter::EraseSection(std::string_view section) {
    Content content = Read();
    std::vector<Line>& lines = content.lines;
    bool erased = false;
    // Every section of that name goes, from its header to the line before the next header,
    // comments and blank lines included. i is not advanced after an erase, so the line moved into
    // its place is checked next.
    for (std::size_t i = 0; i < lines.size();) {
        const IniLine line = ClassifyIniLine(lines[i].text);
        if (line.kind != IniLine::Kind::Section || !EqualsIgnoreCase(line.name, section)) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < lines.size() && ClassifyIniLine(lines[end].text).kind != IniLine::Kind::Section) ++end;
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i), lines.begin() + static_cast<std::ptrdiff_t>(end));
        erased = true;
    }
    if (erased) Write(content);
}

std::string EditorValue(std::string_view value) {
    // One pair of matching quotes is stripped: 'abc' gives abc, but a value that opens with " and
    // closes with ' keeps both.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    // Characters are counted by UTF-8 lead bytes. The cut falls at the byte that would start
    // character kEditorValueLimit + 1, so the last kept character keeps all its bytes.
    std::size_t characters = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A character starts at every byte that does not continue a UTF-8 sequence.
        if ((static_cast<unsigned char>(value[i]) & 0xC0) != 0x80 && ++characters > kEditorValueLimit)
            return std::string(value.substr(0, i));
    }
    return std::string(value);
}

}  // namespace zabrn
