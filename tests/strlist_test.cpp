/*
 * Pins down the text helpers case by case: how SplitText breaks text at a delimiter, blanks,
 * control characters and quotes; how JoinText quotes parts so that splitting gives them back;
 * StringList's case-insensitive name=value lookup and its index errors; strict and lenient integer
 * parsing; and dotted IPv4 text to and from a 32-bit number.
 */
#include <gtest/gtest.h>

#include "strlist.h"

using namespace zabrn;
using Parts = std::vector<std::string>;

TEST(StringList, SplitRules) {
    struct Case {
        std::string text;
        char delimiter;
        Parts parts;
    };
    // With ',' as the delimiter, blanks still separate parts but add no empty ones, so "a , b"
    // gives two parts; an empty part comes from a delimiter at an edge of the text or from two
    // delimiters with only blanks between them.
    const Case cases[] = {
        {"a,,b", ',', {"a", "", "b"}},
        {"a,", ',', {"a", ""}},
        {"a b", ',', {"a", "b"}},
        {"a , b", ',', {"a", "b"}},
        {",a", ',', {"", "a"}},
        {"a, ,b", ',', {"a", "", "b"}},
        {"", ',', {}},
        {" \t ", ',', {}},
        {"  a   b  ", ' ', {"a", "b"}},
        {"\"x, y\" z", ',', {"x, y", "z"}},
        {"\"say \"\"hi\"\"\"", ' ', {"say \"hi\""}},
        {"\"abc", ' ', {"ab"}},           // unclosed: loses its last character
        {"\"a\"b", ' ', {"a", "b"}},      // text after a closing quote starts a new part
        {"\"\" x", ' ', {"", "x"}},       // quoted text is the only way to an empty part at a blank
        {std::string("a b\0c d", 7), ' ', {"a", "b"}},  // NUL ends the text
        {"wan1\x01wan2", ',', {"wan1", "wan2"}},        // control characters separate too
        {"\xD0\xB2\xD0\xB0\xD0\xBD,x", ',', {"\xD0\xB2\xD0\xB0\xD0\xBD", "x"}},  // bytes above 127 kept
    };
    for (const auto& c : cases) EXPECT_EQ(SplitText(c.text, c.delimiter), c.parts) << "text: " << c.text;
}

TEST(StringList, JoinRules) {
    // A part holding a blank, the delimiter or a quote is quoted, with inner quotes doubled; a
    // lone empty part is quoted, while one between others stays bare.
    EXPECT_EQ(JoinText({"a", "b c", "d"}, ' '), "a \"b c\" d");
    EXPECT_EQ(JoinText({""}, ','), "\"\"");
    EXPECT_EQ(JoinText({}, ','), "");
    EXPECT_EQ(JoinText({"a", "", "b"}, ','), "a,,b");
    EXPECT_EQ(JoinText({"x,y", "q\"t"}, ','), "\"x,y\",\"q\"\"t\"");
    // Joining and splitting again gives the same parts.
    const Parts parts = {"my wan", "a\"b", "", "c,d", "plain"};
    EXPECT_EQ(SplitText(JoinText(parts, ','), ','), parts);
}

TEST(StringList, ValueAndIndexIgnoreCase) {
    StringList list;
    // The parts are x, Name=first, name=second, novalue, =empty and URL=a=b; Value compares the
    // text before the first "=" without case and returns the rest of the first match, so URL gives
    // "a=b" and the empty name matches "=empty".
    list.Split("x Name=first name=second novalue =empty URL=a=b", ' ');
    EXPECT_EQ(list.Value("NAME"), "first");
    EXPECT_EQ(list.Value("url"), "a=b");
    EXPECT_EQ(list.Value("novalue"), "");  // a part without "=" never matches
    EXPECT_EQ(list.Value(""), "empty");
    EXPECT_EQ(list.Value("missing"), "");
    // IndexOf compares whole parts without case, and "novalue" is the fourth part, index 3.
    EXPECT_EQ(list.IndexOf("NOVALUE"), 3);
    EXPECT_EQ(list.IndexOf("nothing"), -1);
    // Dropping the first two parts removes x and Name=first, so the lookup reaches name=second;
    // only four parts remain, so dropping ten throws.
    list.DeleteFirst(2);
    EXPECT_EQ(list.Value("name"), "second");
    EXPECT_THROW(list.DeleteFirst(10), IndexError);
    EXPECT_THROW(list.At(list.Count()), IndexError);
}

TEST(StrToInt, StrictAndLenient) {
    struct Case {
        const char* text;
        bool ok;
        std::int32_t strict;
        std::int32_t lenient;
    };
    // Strict parsing takes leading blanks, a sign, and "$", "0x" or "X" for hex; hex wraps into
    // the signed range, so $FFFFFFFF is -1, while a value over 32 bits fails. With trailing
    // characters the lenient column shows what LenientStrToInt still gives, as "8080x" gives 8080,
    // "1.5" gives 1 and "abc" gives 0.
    const Case cases[] = {
        {"10", true, 10, 10},
        {"010", true, 10, 10},
        {"  -5", true, -5, -5},
        {"+7", true, 7, 7},
        {"$FFFFFFFF", true, -1, -1},
        {"0x202", true, 514, 514},
        {"X1f", true, 31, 31},
        {"2147483647", true, 2147483647, 2147483647},
        {"-2147483648", true, INT32_MIN, INT32_MIN},
        {"2147483648", false, 0, INT32_MIN},
        {"$100000000", false, 0, 0},
        {"", false, 0, 0},
        {"-", false, 0, 0},
        {"$", false, 0, 0},
        {"8080x", false, 0, 8080},
        {"-80x", false, 0, 80},
        {"12 ", false, 0, 12},
        {"abc", false, 0, 0},
        {"1.5", false, 0, 1},
    };
    for (const auto& c : cases) {
        std::int32_t v = 0;
        EXPECT_EQ(TryStrToInt(c.text, v), c.ok) << c.text;
        // The strict value is checked only where parsing succeeds.
        if (c.ok) {
            EXPECT_EQ(v, c.strict) << c.text;
        }
        EXPECT_EQ(LenientStrToInt(c.text), c.lenient) << c.text;
    }
    // StrToInt throws ConvertError on text that TryStrToInt rejects.
    EXPECT_THROW(StrToInt("abc"), ConvertError);
}

TEST(ConvertIp, Texts) {
    struct Case {
        const char* text;
        std::uint32_t number;
    };
    const Case cases[] = {
        {"192.168.1.10", 3232235786u},
        {"192.168.1.10:514", 3232235786u},
        {"127.0.0.1", 2130706433u},
        {"8.8.8.8", 134744072u},
        {"1.2.3.4.5", 16909060u},
        {"1.2.3.300", 16909356u},
        {"256.0.0.1", 1u},
        {"1.2.3.-1", 16909055u},
        {" 1.2.3.4 ", 16909060u},
        {"1.2.3 4", 16909060u},
        {"01.02.03.04", 16909060u},
        {"$C0.168.1.10", 3232235786u},
        {"1.2.3.4:x:y", 16909060u},
        {"255.255.255.255", 4294967295u},
    };
    for (const auto& c : cases) EXPECT_EQ(ConvertIp(c.text), c.number) << c.text;

    // Text with no more than three parts raises IndexError; the inputs below, with a part that is
    // empty or not a number, raise ConvertError.
    for (const char* bad : {"1.2.3", "1.2.3.", ""}) EXPECT_THROW(ConvertIp(bad), IndexError) << bad;
    for (const char* bad : {"1.2.3.x", "1..2.3", "1.2.3.:80", "host.example.com.x", "1.2.x.4"})
        EXPECT_THROW(ConvertIp(bad), ConvertError) << bad;
}

TEST(ConvertIp, BackToText) {
    EXPECT_EQ(ConvertToIp(0), "0.0.0.0");
    EXPECT_EQ(ConvertToIp(4294967295u), "255.255.255.255");
    EXPECT_EQ(ConvertToIp(3232235786u), "192.168.1.10");
    // ConvertToIp writes the bytes most significant first, so dotted text without leading zeros
    // comes back unchanged.
    for (const char* t : {"0.0.0.0", "10.0.255.1", "172.16.5.200", "255.0.0.255"})
        EXPECT_EQ(ConvertToIp(ConvertIp(t)), t);
}

TEST(SplitQuoted, Groups) {
    // The arguments are the text, the separator, the quote character and a character stripped from
    // the end of each part, as the fourth case shows with ';'.
    EXPECT_EQ(SplitQuoted("a 'b c' d", ' ', '\'', '\0'), (Parts{"a", "b c", "d"}));
    EXPECT_EQ(SplitQuoted("' x", ' ', '\'', '\0'), (Parts{"", "x"}));          // Q alone: empty part
    EXPECT_EQ(SplitQuoted("'open a b", ' ', '\'', '\0'), (Parts{"a", "b"}));   // never closed: dropped
    EXPECT_EQ(SplitQuoted("a; b;", ' ', '\'', ';'), (Parts{"a", "b"}));        // trailing character
}
