// The one reader of whole decimal numbers: both of its spellings, and the
// command lines' bounded numbers on top of it.
#include "number-arg.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <string>

namespace {

// Runs arg_parse_number over texts paired with inclusive bounds: 0..100 takes "0" and "100" but
// not "101". Leading blanks and a plus sign are accepted, while anything after the digits, even a
// space, is refused. "012" must give 12, so a leading zero does not select octal.
TEST(NumberArgTest, TakesWholeNumbersInBounds) {
  // The bounds of a long, and one beyond each, as the machine has them.
  const unsigned long most = LONG_MAX;
  // The sums are done in unsigned long because LONG_MAX + 1 would overflow a signed long. With a
  // 64-bit long, kBeyondMost ends in ...808 where kMost ends in ...807, and kLeast is that same
  // ...808 with a minus sign, which is LONG_MIN.
  const std::string kMost = std::to_string(most), kBeyondMost = std::to_string(most + 1),
                    kLeast = "-" + std::to_string(most + 1),
                    kBeyondLeast = "-" + std::to_string(most + 2);
  const struct {
    std::string text;
    long min, max;
    bool accepted;
    long value;  // When accepted.
  } kCases[] = {
      {"12", 0, 100, true, 12},
      {"012", 0, 100, true, 12},
      {"0", 0, 100, true, 0},
      {"100", 0, 100, true, 100},
      {"101", 0, 100, false, 0},
      {"-1", 0, 100, false, 0},
      {"-1", -5, 5, true, -1},
      {"-6", -5, 5, false, 0},
      {"+12", 0, 100, true, 12},
      {" 12", 0, 100, true, 12},
      {"\t12", 0, 100, true, 12},
      {"12 ", 0, 100, false, 0},
      {"12x", 0, 100, false, 0},
      {"0x10", 0, 100, false, 0},
      {"1.5", 0, 100, false, 0},
      {"", 0, 100, false, 0},
      {" ", 0, 100, false, 0},
      {"-", -5, 5, false, 0},
      {"+", 0, 100, false, 0},
      {"- 1", -5, 5, false, 0},
      {kMost, 0, LONG_MAX, true, LONG_MAX},
      {kBeyondMost, 0, LONG_MAX, false, 0},
      {kLeast, LONG_MIN, 0, true, LONG_MIN},
      {kBeyondLeast, LONG_MIN, 0, false, 0},
      {"99999999999999999999999", 0, LONG_MAX, false, 0},
  };
  for (const auto &c : kCases) {
    // No row expects -42, so finding it afterwards shows that a refused text left the caller's
    // variable alone.
    long value = -42;
    EXPECT_EQ(c.accepted ? 0 : -1, arg_parse_number(c.text.c_str(), c.min, c.max, &value))
        << c.text;
    EXPECT_EQ(c.accepted ? c.value : -42, value) << "'" << c.text << "' leaves the number";
  }
}

// What number_read makes of a text, and where it says the number ends.
TEST(NumberArgTest, ReadsEitherSpelling) {
  // Junk outranks size: twenty nines followed by x are junk, with the end still placed after the
  // digits. NUMBER_DIGITS_ONLY goes by the count of digits, leading zeros included: 18 digits
  // ending in 12 read as 12, 19 are too big.
  const struct {
    const char *text;
    number_spelling spelling;
    number_reading reading;
    long long value;  // Unless junk.
    size_t rest;      // Where the number ends, from the text's start.
  } kCases[] = {
      {"12", NUMBER_AS_STRTOL, NUMBER_READ, 12, 2},
      {" -12", NUMBER_AS_STRTOL, NUMBER_READ, -12, 4},
      {"12x", NUMBER_AS_STRTOL, NUMBER_JUNK, 0, 2},
      {"", NUMBER_AS_STRTOL, NUMBER_JUNK, 0, 0},
      {"  ", NUMBER_AS_STRTOL, NUMBER_JUNK, 0, 0},
      {"99999999999999999999", NUMBER_AS_STRTOL, NUMBER_TOO_BIG, LLONG_MAX, 20},
      {"-99999999999999999999", NUMBER_AS_STRTOL, NUMBER_TOO_BIG, LLONG_MIN, 21},
      {"99999999999999999999x", NUMBER_AS_STRTOL, NUMBER_JUNK, 0, 20},
      {"12", NUMBER_DIGITS_ONLY, NUMBER_READ, 12, 2},
      {"000000000000000012", NUMBER_DIGITS_ONLY, NUMBER_READ, 12, 18},
      {"0000000000000000012", NUMBER_DIGITS_ONLY, NUMBER_TOO_BIG, LLONG_MAX, 19},
      {"+12", NUMBER_DIGITS_ONLY, NUMBER_JUNK, 0, 0},
      {" 12", NUMBER_DIGITS_ONLY, NUMBER_JUNK, 0, 0},
      {"-12", NUMBER_DIGITS_ONLY, NUMBER_JUNK, 0, 0},
      {"12 ", NUMBER_DIGITS_ONLY, NUMBER_JUNK, 0, 2},
      {"", NUMBER_DIGITS_ONLY, NUMBER_JUNK, 0, 0},
  };
  for (const auto &c : kCases) {
    long long value = -42;
    const char *rest = nullptr;
    EXPECT_EQ(c.reading, number_read(c.text, c.spelling, &value, &rest)) << "'" << c.text << "'";
    // A number that is too big still stores a value, the nearest limit of long long; only junk
    // leaves -42.
    EXPECT_EQ(c.reading == NUMBER_JUNK ? -42 : c.value, value) << "'" << c.text << "'";
    // Both sides are const char pointers, so this compares addresses, not characters.
    EXPECT_EQ(c.text + c.rest, rest) << "'" << c.text << "'";
  }
}

}  // namespace
