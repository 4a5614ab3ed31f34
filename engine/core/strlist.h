// String-list rules shared by the whole system: splitting a delimited text into parts,
// joining parts, the value of a name, finding a part, and the integer conversions.
//
// Splitting: the double quote is the quote character; any character with a code from 1 to 32
// counts as a space; a NUL ends the text. Names and parts compare without regard to ASCII
// case. Texts are byte strings: bytes above 127 pass through untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zabrn {

// Reading or deleting a part at a position outside a list.
class IndexError : public std::out_of_range {
public:
    explicit IndexError(std::size_t index);
};

// A text that is not an integer by the strict rules.
class ConvertError : public std::invalid_argument {
public:
    explicit ConvertError(std::string_view text);
};

constexpr char kQuoteChar = '"';

inline bool IsSpaceChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 1 && u <= 32;
}
inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
void LowerAsciiInPlace(std::string& s);

// An ordered list of parts, filled by splitting a text. The parts live in one buffer that
// is reused from split to split, so a list kept for many splits stops allocating once it
// has grown to the size of its largest text. Views returned by the list stay valid until
// its next Split or Assign.
class StringList {
public:
    StringList() = default;
    explicit StringList(std::vector<std::string> parts) { Assign(parts); }

    // Empties the list and splits the text at the delimiter.
    void Split(std::string_view text, char delimiter);
    void Assign(const std::vector<std::string>& parts);
    void Add(std::string_view part);

    std::size_t Count() const { return spans_.size() - first_; }
    bool Empty() const { return Count() == 0; }
    // The part at a position; IndexError outside the list.
    std::string_view At(std::size_t index) const;
    // Deletes the first n parts; IndexError when the list holds fewer.
    void DeleteFirst(std::size_t n);
    void Delete(std::size_t index);

    // The text after the first "=" of the first part whose text before that "=" equals the
    // name (ASCII case ignored); empty when no part matches.
    std::string_view Value(std::string_view name) const;
    // The position of the first part equal to the text (ASCII case ignored), or -1.
    std::ptrdiff_t IndexOf(std::string_view text) const;
    bool Contains(std::string_view text) const { return IndexOf(text) >= 0; }

    // Joins the parts with the delimiter, quoting parts that need it.
    std::string Join(char delimiter) const;
    void JoinTo(std::string& out, char delimiter) const;
    std::vector<std::string> ToVector() const;

private:
    struct Span {
        std::uint32_t offset;
        std::uint32_t length;
        std::uint32_t equals;  // offset of the first "=" within the part, or kNoEquals
    };
    static constexpr std::uint32_t kNoEquals = UINT32_MAX;

    std::string_view View(const Span& s) const { return {buffer_.data() + s.offset, s.length}; }
    void BeginPart() { partStart_ = buffer_.size(); }
    void EndPart();

    std::string buffer_;
    std::vector<Span> spans_;
    std::size_t first_ = 0;  // parts before it are deleted
    std::size_t partStart_ = 0;
};

// Splits a text into a vector of parts (convenience over StringList).
std::vector<std::string> SplitText(std::string_view text, char delimiter);
// Joins parts by the joining rules.
std::string JoinText(const std::vector<std::string>& parts, char delimiter);

// Splits the text at the delimiter, strips a trailing character from each part and
// regroups parts that open with the group quote Q and close with it later.
std::vector<std::string> SplitQuoted(std::string_view text, char delimiter, char groupQuote,
                                     char trailing);

// Strict integer conversion: optional blanks and one sign, then decimal digits or one of
// the prefixes $, x, X, 0x, 0X with hexadecimal digits; nothing after the digits. Decimal
// values must lie in the signed 32-bit range; hexadecimal values may use all 32 bits and
// are read as signed. Throws ConvertError.
std::int32_t StrToInt(std::string_view text);
// The same, returning false instead of throwing.
bool TryStrToInt(std::string_view text, std::int32_t& value);
// Lenient conversion for ports: the digits up to the first stray character; 0 when there
// are none.
std::int32_t LenientStrToInt(std::string_view text);

// Dotted IPv4 text to a number whose high byte is the first octet. A colon and a port
// after the address are ignored. Parts are not limited to 0..255: they carry into the
// neighbouring octets. Throws IndexError for fewer than four parts, ConvertError for a
// part that is not an integer.
std::uint32_t ConvertIp(std::string_view text);
// The dotted text of an address number.
std::string ConvertToIp(std::uint32_t address);

// Removes characters with codes 0 to 32 at both ends.
std::string_view TrimControl(std::string_view text);

}  // namespace zabrn
