/*
 * Tests the char_ string helpers of KSVTools. They cover blank and line scanners that return
 * pointers into the text, in-place case change, comparison, bounded copy, recognising integers,
 * numbers and hex, character intervals, Levenshtein distance, in-place compaction, bracket
 * checking with quotes, and extraction between delimiters. Each test is table-driven and also
 * checks what every helper gives for null input.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ksvlib/foundation/KSVTools.h"

namespace {

TEST(KSVToolsStrings, Scanners)
{
    // Index map: 0-1 spaces, 2-3 "ab", 4 tab, 5 vertical tab, 6-7 "cd", 8 space, 9-12 "\r\n\r\n",
    // 13-14 "ef", 15 space, 16 form feed. So NextChar finds 2, and NextSpace from 2 finds 4.
    // NextCharInv finds the last non-blank, 'f' at 14, NextReturn the first '\r' at 9, and
    // NextLine goes past all four break characters to 13.
    char text[] = "  ab\t\vcd \r\n\r\nef \f";
    EXPECT_EQ(KSVTools::char_NextChar(text), text + 2);
    EXPECT_EQ(KSVTools::char_NextSpace(text + 2), text + 4);
    EXPECT_EQ(KSVTools::char_NextCharInv(text), text + 14);
    EXPECT_EQ(KSVTools::char_NextReturn(text), text + 9);
    EXPECT_EQ(KSVTools::char_NextLine(text), text + 13);

    // With no non-blank character, both the forward and the backward scanner give null.
    char white[] = " \t\n\v\f\r";
    EXPECT_EQ(KSVTools::char_NextChar(white), nullptr);
    EXPECT_EQ(KSVTools::char_NextCharInv(white), nullptr);
    char word[] = "word";
    EXPECT_EQ(KSVTools::char_NextSpace(word), nullptr);
    EXPECT_EQ(KSVTools::char_NextReturn(word), word + 4);  // the terminator, never null
    // NextLine gives null when no line follows, including text that ends right after its only
    // break.
    EXPECT_EQ(KSVTools::char_NextLine(word), nullptr);

    const char* crlf = "a\r\nb";
    // CR LF is passed as one break, so the next line starts at index 3.
    EXPECT_EQ(KSVTools::char_NextLine(crlf), crlf + 3);
    EXPECT_EQ(KSVTools::char_NextLine("last\n"), nullptr);
    EXPECT_EQ(KSVTools::char_NextChar(static_cast<char*>(nullptr)), nullptr);
    EXPECT_EQ(KSVTools::char_NextLine(static_cast<const char*>(nullptr)), nullptr);
    EXPECT_EQ(KSVTools::char_NextReturn(static_cast<const char*>(nullptr)), nullptr);
}

TEST(KSVToolsStrings, CaseCompareCopy)
{
    char ext[] = ".KdX2";
    // Both work in place and return their argument, so the second call sees the lowered text.
    EXPECT_STREQ(KSVTools::char_strlwr(ext), ".kdx2");
    EXPECT_STREQ(KSVTools::char_strupr(ext), ".KDX2");
    EXPECT_EQ(KSVTools::char_strlwr(nullptr), nullptr);
    // stricmp ignores case, so 'a' comes before 'B'. strcmp does not, and 'a' (97) is above 'B'
    // (66). A null string sorts before the empty one, and two nulls compare equal.
    EXPECT_EQ(KSVTools::char_stricmp(".OBJ", ".obj"), 0);
    EXPECT_LT(KSVTools::char_stricmp("a", "B"), 0);
    EXPECT_GT(KSVTools::char_strcmp("a", "B"), 0);
    EXPECT_LT(KSVTools::char_strcmp(nullptr, ""), 0);
    EXPECT_EQ(KSVTools::char_stricmp(nullptr, nullptr), 0);

    char dst[8] = "zzzzzzz";
    // char_strcpy copies at most size - 1 characters and terminates: size 4 keeps "abc" and size 1
    // only the terminator. Size 0 or a null source writes nothing.
    KSVTools::char_strcpy(dst, 4, "abcdef");
    EXPECT_STREQ(dst, "abc");
    KSVTools::char_strcpy(dst, 8, "ab");
    EXPECT_STREQ(dst, "ab");
    KSVTools::char_strcpy(dst, 1, "abcdef");
    EXPECT_STREQ(dst, "");
    std::strcpy(dst, "keep");
    KSVTools::char_strcpy(dst, 0, "x");
    KSVTools::char_strcpy(dst, 8, nullptr);
    EXPECT_STREQ(dst, "keep");
}

TEST(KSVToolsStrings, NumberTests)
{
    struct Case
    {
        const char* text;
        bool integer;
        bool number;
    };
    // Leading blanks and a sign are allowed and trailing text is ignored, so "12abc" and "0.0"
    // count as integers, while ".5" and "nan" are numbers only. 4294967296 and 99999999999 pass,
    // so no range check applies.
    const Case cases[] = {
        {"0", true, true},       {" -0", true, true},     {"-5", true, true},     {"12abc", true, true},
        {"abc", false, false},   {"", false, false},      {"-", false, false},    {".5", false, true},
        {"\t+0", true, true},    {"0.0", true, true},     {"nan", false, true},   {"99999999999", true, true},
        {"4294967296", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KSVTools::char_RepresentsInteger(c.text), c.integer) << c.text;
        EXPECT_EQ(KSVTools::char_RepresentsNumber(c.text), c.number) << c.text;
    }
    EXPECT_FALSE(KSVTools::char_RepresentsInteger(nullptr));
    EXPECT_FALSE(KSVTools::char_RepresentsNumber(nullptr));

    struct Hex
    {
        const char* text;
        int64_t value;
    };
    // A lowercase "0x" is skipped, even twice as in "0x0x1A" = 26, but "0X" is not. Any non-hex
    // character, such as 'g', makes the result 0, and sixteen f digits wrap to -1 in int64_t.
    const Hex hex[] = {{"ff", 255},   {"FF", 255},         {"0xff", 255}, {"0Xff", 0},  {"0x", 0},
                       {"0x0x1A", 26}, {"", 0},             {"12g", 0},    {"0", 0},     {"x", 0},
                       {"7fffffffffffffff", INT64_MAX}, {"ffffffffffffffff", -1}};
    for (const Hex& h : hex) EXPECT_EQ(KSVTools::char_ahextoi(h.text), h.value) << h.text;
    EXPECT_EQ(KSVTools::char_ahextoi(nullptr), 0);
}

TEST(KSVToolsStrings, IntervalsAndDistance)
{
    // Two inclusive intervals, each given low then high; a character passes if it lies in either
    // one. -1, -1 as the second interval matches none of these letters, and '0' to 'Z' covers both
    // 'C' and '9'. An empty string passes whatever the bounds.
    EXPECT_TRUE(KSVTools::char_AllInIntervals("abc", 'a', 'z', -1, -1));
    EXPECT_FALSE(KSVTools::char_AllInIntervals("abC", 'a', 'z', -1, -1));
    EXPECT_TRUE(KSVTools::char_AllInIntervals("abC9", 'a', 'z', '0', 'Z'));
    EXPECT_TRUE(KSVTools::char_AllInIntervals("", 1, 0, 1, 0));
    EXPECT_FALSE(KSVTools::char_AllInIntervals("\xE9", 0, 127, -1, -1));  // signed: negative
    // Because char is compared as signed, a byte above 127 falls in -128 to -1.
    EXPECT_TRUE(KSVTools::char_AllInIntervals("\xE9", -128, -1, 0, 0));

    struct Dist
    {
        const char* a;
        const char* b;
        int d;
    };
    // A null string counts as empty, so its distance is the other string's length.
    const Dist dists[] = {{"flaw", "lawn", 2}, {"", "abc", 3}, {nullptr, "ab", 2}, {"abc", nullptr, 3},
                          {"kitten", "sitting", 3}, {"same", "same", 0}, {"a", "bcdef", 5}};
    for (const Dist& t : dists) EXPECT_EQ(KSVTools::char_GetLevenshteinDistance(t.a, t.b), t.d);
}

TEST(KSVToolsStrings, RemoveCrap)
{
    struct Case
    {
        const char* in;
        int length;
        unsigned char tags;
        const char* kept;  // the compacted front
    };
    // Without tags every blank is dropped. With tags set, blanks between '<' and '>' are kept, and
    // so are those from '^' up to its closing byte, while a '^' inside a '<' span opens nothing. A
    // length of 3 looks only at "a b", and 0 means the whole string.
    const Case cases[] = {
        {" a b\tc\n", 0, 0, "abc"},
        {"a <b c> d", 0, 1, "a<b c>d"},
        {"^ x \xB0 y", 0, 1, "^ x \xB0y"},
        {"< x ^ y > z", 0, 1, "< x ^ y >z"},
        {"a b c d", 3, 0, "ab"},
        {"a b", 100, 0, "ab"},  // a length past the string stops at its end
    };
    for (const Case& c : cases) {
        char buf[64];
        std::strcpy(buf, c.in);
        EXPECT_EQ(KSVTools::char_RemoveCrap(buf, c.length, c.tags), buf);
        const size_t n = std::strlen(c.kept);
        EXPECT_EQ(std::string(buf, n), c.kept) << c.in;
    }
    // No terminator is written: the old tail stays behind the kept characters.
    char tail[] = "a b";
    KSVTools::char_RemoveCrap(tail, 0, 0);
    EXPECT_STREQ(tail, "abb");
    // A null buffer gives null.
    EXPECT_EQ(KSVTools::char_RemoveCrap(nullptr, 0, 0), nullptr);
}

TEST(KSVToolsStrings, CheckBracketing)
{
    struct Case
    {
        const char* s;
        int maxDepth, minCount, maxCount;
        const char* quotes;
        int result;
    };
    // The result is -1 when the text passes, otherwise the index where it fails. The extra ')' in
    // "(a))" fails at 3, the second '(' of "((a))" at depth 1 fails at 1, and a third group in
    // "(a)(b)(c)" fails at 6. Text still open at its end fails at its length, so "(a" gives 2.
    // Each ';' segment is counted separately, so an empty first segment fails at 0. Text outside
    // brackets is allowed, and with "<>" as quotes the brackets between them are skipped.
    const Case cases[] = {
        {"(a)(b);(c)", 1, 1, 2, nullptr, -1},
        {"(a))", 1, 1, 2, nullptr, 3},
        {"((a))", 1, 1, 2, nullptr, 1},
        {"((a))", 2, 1, 2, nullptr, -1},
        {"(a)(b)(c)", 1, 1, 2, nullptr, 6},   // a third group at top level
        {"(a);", 1, 1, 2, nullptr, -1},       // a trailing separator ends the check
        {";(a)", 1, 1, 2, nullptr, 0},        // an empty segment before it
        {"(a", 1, 1, 2, nullptr, 2},          // still open at the end
        {"", 1, 1, 2, nullptr, 0},
        {"", 1, 0, 2, nullptr, -1},
        {"(a)x", 1, 1, 1, nullptr, -1},
        {"('))')", 1, 1, 1, "''", 3},         // same quote twice: only the quote itself is skipped
        {"(<))>)", 1, 1, 1, "<>", -1},
        {"(a<>", 1, 1, 1, "<>", 3},           // the closing quote ends the text
        {"(a<))", 1, 1, 1, "<>", 5},          // the text ends inside the quote
        {"(a)<>", 1, 1, 1, "<>", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KSVTools::char_CheckBracketing(c.s, '(', ')', ';', c.maxDepth, c.minCount, c.maxCount, c.quotes),
                  c.result)
            << c.s;
    // A null string passes, giving -1.
    EXPECT_EQ(KSVTools::char_CheckBracketing(nullptr, '(', ')', ';', 1, 1, 1, nullptr), -1);
}

TEST(KSVToolsStrings, ExtractString)
{
    struct Case
    {
        const char* text;
        const char* begin;
        const char* end;
        int capacity;
        bool front, back;
        int result;
        const char* out;
    };
    // Codes as the table expects: 0 on success, 1 when a delimiter is missing, 2 when the capacity
    // is too small, 127 for an empty begin, a negative capacity or a null text or output. On 1 and
    // 2 the output is emptied, while on 127 it keeps "x". The trimmed "value" needs 6 bytes, so
    // capacity 5 gives 2 and 6 fits. front and back trim the blanks on each side.
    const Case cases[] = {
        {"name=[ value ]", "[", "]", 64, true, true, 0, "value"},
        {"name=[ value ]", "[", "]", 5, true, true, 2, ""},
        {"name=[ value ]", "[", "]", 6, true, true, 0, "value"},
        {"name=[ value ]", "[", "]", 64, false, false, 0, " value "},
        {"name=[ value ]", "[", "]", 64, true, false, 0, "value "},
        {"name=[   ]", "[", "]", 64, true, false, 0, ""},
        {"name=[]", "[", "]", 64, false, false, 0, ""},
        {"name=[ value ]", "<", "]", 64, true, true, 1, ""},
        {"name=[ value ]", "[", ">", 64, true, true, 1, ""},
        {"a]b[c]", "[", "]", 64, false, false, 0, "c"},   // end searched behind the begin
        {"x", "", "]", 64, false, false, 127, "x"},
        {"x", "[", "]", -1, false, false, 127, "x"},
    };
    for (const Case& c : cases) {
        // Preset to "x" so the cases that must not write can be told apart from those that empty
        // the output.
        char out[64] = "x";
        EXPECT_EQ(KSVTools::char_ExtractString(c.text, c.begin, c.end, out, c.capacity, c.front, c.back), c.result)
            << c.text << " " << c.capacity;
        EXPECT_STREQ(out, c.out) << c.text;
    }
    char out[4];
    EXPECT_EQ(KSVTools::char_ExtractString(nullptr, "[", "]", out, 4, false, false), 127);
    EXPECT_EQ(KSVTools::char_ExtractString("[a]", "[", "]", nullptr, 4, false, false), 127);
}

} // namespace
