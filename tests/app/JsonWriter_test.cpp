#include "JsonWriter.h"

#include <gtest/gtest.h>

#include <string>

TEST(JsonWriter, StringsAreAlwaysValidJson) {
  const std::pair<std::string, std::string> LCases[] = {
      {"", "\"\""},
      {"Z\xC3\xBCrich", "\"Z\xC3\xBCrich\""},
      {"say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\""},
      {"a\r\nb\tc", "\"a\\r\\nb\\tc\""},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\\u007f\""},
      // The C1 controls in UTF-8 (U+0080, U+009B, U+009F) are escaped too; U+00A0 is not one.
      {"\xC2\x80\xC2\x9B\xC2\x9F\xC2\xA0", "\"\\u0080\\u009b\\u009f\xC2\xA0\""},
      // Four-byte UTF-8 passes, as does the last code point.
      {"\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", "\"\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\""},
      // Bytes that are no UTF-8: stray continuation, overlong form, surrogate,
      // beyond U+10FFFF, cut short at the end.
      {"a\x80z", "\"a\\ufffdz\""},
      {"\xC0\xAF", "\"\\ufffd\\ufffd\""},
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"ok\xE2\x82", "\"ok\\ufffd\\ufffd\""},
  };
  for (const auto& [LText, LJson] : LCases) EXPECT_EQ(LJson, JsonQuote(LText)) << LText;
}

TEST(JsonWriter, MembersKeepTheirOrderAndTypes) {
  TJsonObjectWriter LTor;
  LTor.Add("nickname", "exit3").Add("address", std::string("127.0.0.14"));
  TJsonObjectWriter LObject;
  // The big value is -(2^53 + 1), which a double cannot hold: going through one would print
  // -9007199254740992. The last name holds a quote because names need escaping too.
  LObject.Add("switched", true)
      .Add("delay_seconds", 7)
      .Add("big", std::int64_t(-9007199254740993))
      .Add("off", false)
      .AddNull("ip")
      .Add("tor", LTor)
      .Add("we\"ird", "x");
  EXPECT_EQ(
      "{\"switched\":true,\"delay_seconds\":7,\"big\":-9007199254740993,\"off\":false,\"ip\":null,"
      "\"tor\":{\"nickname\":\"exit3\",\"address\":\"127.0.0.14\"},\"we\\\"ird\":\"x\"}",
      LObject.Text());
  // With no member added, the braces must still come out.
  EXPECT_EQ("{}", TJsonObjectWriter().Text());
}
