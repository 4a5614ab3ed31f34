/*
 * Holds the collector's text utilities: a StringList that splits and joins delimited, quote-aware
 * text, integer parsing with an optional sign and hex prefix, and dotted IPv4 conversion.
 * StringList keeps every part in one buffer_ and describes each by a span of offset, length and
 * the place of its first '=', so Value finds name=value parts without copying, and first_ skips
 * parts removed from the front. SplitQuoted and ConvertIp build on Split, and StrToInt and
 * LenientStrToInt share the prefix rules of ReadNumberStart.
 */
#include "strlist.h"

#include <cstring>

namespace zabrn {

IndexError::IndexError(std::size_t index)
    : std::out_of_range("List index out of bounds (" + std::to_string(index) + ")") {}

ConvertError::ConvertError(std::string_view text)
    : std::invalid_argument("'" + std::string(text) + "' is not a valid integer value") {}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

void LowerAsciiInPlace(std::string& s) {
    for (char& c : s) c = LowerAscii(c);
}

std::string_view TrimControl(std::string_view text) {
    // Every byte up to 32, the space and all ASCII control bytes, is trimmed; bytes above 127
    // stay, as the comparison is unsigned.
    auto isTrimmed = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    std::size_t b = 0, e = text.size();
    while (b < e && isTrimmed(text[b])) ++b;
    while (e > b && isTrimmed(text[e - 1])) --e;
    return text.substr(b, e - b);
}

void StringList::EndPart() {
    // A part runs from partStart_ to the end of buffer_; equals is relative to the part, or
    // kNoEquals when it holds no '='.
    const auto offset = static_cast<std::uint32_t>(partStart_);
    const auto length = static_cast<std::uint32_t>(buffer_.size() - partStart_);
    const void* eq = length ? std::memchr(buffer_.data() + offset, '=', length) : nullptr;
    const std::uint32_t equals =
        eq ? static_cast<std::uint32_t>(static_cast<const char*>(eq) - (buffer_.data() + offset))
           : kNoEquals;
    spans_.push_back({offset, length, equals});
}

void StringList::Add(std::string_view part) {
    BeginPart();
    buffer_.append(part);
    EndPart();
}

// Replaces all contents and resets first_, so parts skipped by DeleteFirst do not linger.
void StringList::Assign(const std::vector<std::string>& parts) {
    buffer_.clear();
    spans_.clear();
    first_ = 0;
    for (const auto& p : parts) Add(p);
}

// Parts are separated by the delimiter and also by runs of spaces, which are skipped around each
// part: with ',' the text a, b c, gives a, b, c and an empty last part.
void StringList::Split(std::string_view text, char delimiter) {
    spans_.clear();
    first_ = 0;
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);

    // The text is copied once; a plain part is a span of that copy. A quoted part, whose
    // doubled quotes must be undone, is written after it. Twice the text's size is room
    // for both, so the copy never moves.
    buffer_.reserve(2 * text.size());
    buffer_.assign(text);
    const char* const base = buffer_.data();
    const char* p = base;
    const char* const end = base + text.size();
    while (p < end && IsSpaceChar(*p)) ++p;
    while (p < end) {
        if (*p == kQuoteChar) {
            // Quoted part: runs to the next quote that is not doubled; a doubled quote
            // inside stands for one. Without a closing quote the part runs to the end of
            // the text and loses its last character.
            BeginPart();
            ++p;
            bool closed = false;
            while (p < end) {
                if (*p == kQuoteChar) {
                    if (p + 1 < end && p[1] == kQuoteChar) {
                        buffer_.push_back(kQuoteChar);
                        p += 2;
                        continue;
                    }
                    ++p;
                    closed = true;
                    break;
                }
                buffer_.push_back(*p++);
            }
            if (!closed && buffer_.size() > partStart_) buffer_.pop_back();
            EndPart();
        } else {
            const char* start = p;
            std::uint32_t equals = kNoEquals;
            for (; p < end && !IsSpaceChar(*p) && *p != delimiter; ++p)
                if (*p == '=' && equals == kNoEquals) equals = static_cast<std::uint32_t>(p - start);
            spans_.push_back({static_cast<std::uint32_t>(start - base), static_cast<std::uint32_t>(p - start), equals});
        }
        while (p < end && IsSpaceChar(*p)) ++p;
        if (p < end && *p == delimiter) {
            // A delimiter that ends the text leaves one empty trailing part; the {0, 0} span views
            // nothing.
            if (p + 1 == end) spans_.push_back({0, 0, kNoEquals});
            ++p;
            while (p < end && IsSpaceChar(*p)) ++p;
        }
    }
}

std::string_view StringList::At(std::size_t index) const {
    if (index >= Count()) throw IndexError(index);
    return View(spans_[first_ + index]);
}

void StringList::DeleteFirst(std::size_t n) {
    // Removing every part is allowed; only more than Count throws. Spans and buffer stay
    // allocated.
    if (n > Count()) throw IndexError(Count());
    first_ += n;
}

void StringList::Delete(std::size_t index) {
    if (index >= Count()) throw IndexError(index);
    // Only the span is erased; the part's bytes stay in buffer_ until the next Split or Assign.
    spans_.erase(spans_.begin() + static_cast<std::ptrdiff_t>(first_ + index));
}

std::string_view StringList::Value(std::string_view name) const {
    for (std::size_t i = first_; i < spans_.size(); ++i) {
        const Span& s = spans_[i];
        // Parts without '=' or with a name of another length are skipped at once; an exact compare
        // is tried before the case-blind one. An absent name and an empty value both return an
        // empty view.
        if (s.equals != name.size()) continue;
        const std::string_view part = View(s);
        const std::string_view partName = part.substr(0, s.equals);
        if (partName == name || EqualsIgnoreCase(partName, name)) return part.substr(s.equals + 1);
    }
    return {};
}

std::ptrdiff_t StringList::IndexOf(std::string_view text) const {
    for (std::size_t i = first_; i < spans_.size(); ++i)
        if (EqualsIgnoreCase(View(spans_[i]), text)) return static_cast<std::ptrdiff_t>(i - first_);
    return -1;
}

void StringList::JoinTo(std::string& out, char delimiter) const {
    out.clear();
    // A lone empty part is written as two quote characters, since an empty text would split back
    // into no parts; Split reads them as one empty quoted part.
    if (Count() == 1 && spans_[first_].length == 0) {
        out.assign(2, kQuoteChar);
        return;
    }
    for (std::size_t i = first_; i < spans_.size(); ++i) {
        if (i != first_) out.push_back(delimiter);
        const std::string_view part = View(spans_[i]);
        // The scan for a character that needs quoting stops at a NUL, as the end of the part.
        bool quote = false;
        for (char c : part) {
            if (c == '\0') break;
            if (IsSpaceChar(c) || c == kQuoteChar || c == delimiter) {
                quote = true;
                break;
            }
        }
        if (!quote) {
            out.append(part);
            continue;
        }
        out.push_back(kQuoteChar);
        for (char c : part) {
            // Each quote character inside is doubled, which Split reads back as one.
            if (c == kQuoteChar) out.push_back(kQuoteChar);
            out.push_back(c);
        }
        out.push_back(kQuoteChar);
    }
}

std::string StringList::Join(char delimiter) const {
    std::string out;
    JoinTo(out, delimiter);
    return out;
}

std::vector<std::string> StringList::ToVector() const {
    std::vector<std::string> v;
    v.reserve(Count());
    for (std::size_t i = first_; i < spans_.size(); ++i) v.emplace_back(View(spans_[i]));
    return v;
}

std::vector<std::string> SplitText(std::string_view text, char delimiter) {
    StringList list;
    list.Split(text, delimiter);
    return list.ToVector();
}

std::string JoinText(const std::vector<std::string>& parts, char delimiter) {
    return StringList(parts).Join(delimiter);
}

// One trailing character is stripped from each part; then parts from one starting with groupQuote
// to the next ending with it are joined again by the delimiter, without the opening and closing
// quote. With ',' and '|', the parts |a and b| become a,b. ConvertIp passes '\0' for both, and as
// Split stops at a NUL no part holds one, so both steps change nothing there.
std::vector<std::string> SplitQuoted(std::string_view text, char delimiter, char groupQuote,
                                     char trailing) {
    std::vector<std::string> parts = SplitText(text, delimiter);
    for (auto& p : parts)
        if (!p.empty() && p.back() == trailing) p.pop_back();

    std::vector<std::string> result;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& p = parts[i];
        if (p.empty() || p.front() != groupQuote) {
            result.push_back(p);
        } else if (p.back() == groupQuote) {
            // Q alone counts as opening and closing: an empty part.
            result.push_back(p.size() >= 2 ? p.substr(1, p.size() - 2) : std::string());
        } else {
            std::size_t close = i + 1;
            while (close < parts.size() && (parts[close].empty() || parts[close].back() != groupQuote))
                ++close;
            if (close == parts.size()) continue;  // never closed: the opening part is dropped
            std::string joined = p.substr(1);
            for (std::size_t k = i + 1; k <= close; ++k) {
                joined.push_back(delimiter);
                joined += parts[k];
            }
            // Drops the groupQuote that ended the last joined part.
            joined.pop_back();
            result.push_back(std::move(joined));
            i = close;
        }
    }
    return result;
}

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct NumberStart {
    std::size_t pos;
    bool negative;
    bool hex;
};

// Blanks, one sign, and a hexadecimal prefix.
NumberStart ReadNumberStart(std::string_view t) {
    std::size_t i = 0;
    while (i < t.size() && t[i] == ' ') ++i;
    bool negative = false;
    // Only one sign is taken; a second fails later as a non-digit.
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) negative = t[i++] == '-';
    bool hex = false;
    // Hex prefixes: $, x or X alone, or 0x and 0X.
    if (i < t.size() && (t[i] == '$' || t[i] == 'x' || t[i] == 'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    return {i, negative, hex};
}

}  // namespace

bool TryStrToInt(std::string_view text, std::int32_t& value) {
    const NumberStart s = ReadNumberStart(text);
    // No digits left after blanks, sign and prefix, the empty text included, is a failure.
    if (s.pos >= text.size()) return false;
    const int base = s.hex ? 16 : 10;
    // Hex may use all 32 bits and wraps to negative ($FFFFFFFF gives -1); decimal allows
    // -2147483648 to 2147483647. The check after each digit stops v before it could overflow.
    const std::uint64_t limit = s.hex ? 0xFFFFFFFFull : (s.negative ? 2147483648ull : 2147483647ull);
    std::uint64_t v = 0;
    for (std::size_t i = s.pos; i < text.size(); ++i) {
        const int d = HexDigit(text[i]);
        if (d < 0 || d >= base) return false;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        if (v > limit) return false;
    }
    const auto u = static_cast<std::uint32_t>(v);
    // Negating the unsigned value turns 2147483648 into INT32_MIN without signed overflow.
    value = static_cast<std::int32_t>(s.negative ? 0u - u : u);
    return true;
}

std::int32_t StrToInt(std::string_view text) {
    std::int32_t v = 0;
    if (!TryStrToInt(text, v)) throw ConvertError(text);
    return v;
}

std::int32_t LenientStrToInt(std::string_view text) {
    const NumberStart s = ReadNumberStart(text);
    const int base = s.hex ? 16 : 10;
    std::uint32_t v = 0;  // digits beyond 32 bits wrap around
    std::size_t i = s.pos;
    for (; i < text.size(); ++i) {
        const int d = HexDigit(text[i]);
        if (d < 0 || d >= base) break;
        v = v * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
    }
    // Digits stop at the first stray character and the sign is then dropped: -12a gives 12, -12
    // gives -12, text with no digits gives 0.
    if (i < text.size()) return static_cast<std::int32_t>(v);  // stray character: no sign
    return static_cast<std::int32_t>(s.negative ? 0u - v : v);
}

std::uint32_t ConvertIp(std::string_view text) {
    // A quick path for the plain form a.b.c.d[:port] with decimal octets, which is what the
    // firewall writes; anything else goes through the general rules below.
    {
        std::uint32_t octets[4];
        std::size_t n = 0, i = 0;
        bool plain = true;
        while (n < 4) {
            std::uint32_t v = 0;
            std::size_t digits = 0;
            // At most three digits per octet and no leading zero qualify; 010 or 1234 drop to the
            // general path.
            while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 3) {
                v = v * 10 + static_cast<std::uint32_t>(text[i++] - '0');
                ++digits;
            }
            if (digits == 0 || (digits > 1 && text[i - digits] == '0')) {
                plain = false;
                break;
            }
            octets[n++] = v;
            if (n < 4) {
                if (i >= text.size() || text[i] != '.') {
                    plain = false;
                    break;
                }
                ++i;
            }
        }
        // Whatever follows a colon after the fourth octet is ignored by the general rules too.
        if (plain && (i == text.size() || text[i] == ':'))
            return (octets[0] << 24) + (octets[1] << 16) + (octets[2] << 8) + octets[3];
    }

    // Split also breaks at spaces; fewer than four parts throws IndexError(3), and each octet goes
    // through StrToInt, so signs and hex forms such as 0x0A are accepted.
    const std::vector<std::string> parts = SplitQuoted(text, '.', '\0', '\0');
    if (parts.size() < 4) throw IndexError(3);
    const std::vector<std::string> last = SplitQuoted(parts[3], ':', '\0', '\0');
    if (last.empty()) throw IndexError(0);
    const auto a = static_cast<std::uint32_t>(StrToInt(parts[0]));
    const auto b = static_cast<std::uint32_t>(StrToInt(parts[1]));
    const auto c = static_cast<std::uint32_t>(StrToInt(parts[2]));
    const auto d = static_cast<std::uint32_t>(StrToInt(last[0]));
    return (a << 24) + (b << 16) + (c << 8) + d;
}

std::string ConvertToIp(std::uint32_t n) {
    // The inverse of the plain form: 167772161 gives 10.0.0.1.
    std::string s = std::to_string(n >> 24);
    for (int shift = 16; shift >= 0; shift -= 8) {
        s.push_back('.');
        s += std::to_string((n >> shift) & 0xFF);
    }
    return s;
}

}  // namespace zabrn
