/*
 * Checks the JSON reader against hand-written texts, comparing exact strings: the message and
 * place of each refusal, the rendering of each value read, and then the object model on its own.
 * Most tests walk a table of text and expected result. ErrorOf turns the outcome of a parse into a
 * string that starts with the exception class, while Parsed turns the value into one through
 * Describe, so a failing row shows both sides as text. The later tests keep the parsed tree and
 * call its methods directly, casting to the concrete class that JSONType reports. The tests share
 * no state, so they run in any order.
 */
#include "JSON.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "JSONParser.h"

namespace {

// The exception class and message of parsing AText, "no error" when it
// parses.
std::string ErrorOf(const std::string& AText, bool AUseUTF8 = true) {
  // Handlers are tried from top to bottom and the first that matches wins, so the two specific
  // classes stand before EJSON and std::exception comes last. The prefix then shows which class
  // was thrown, and a table row fails when the message is right but the class is wrong.
  try {
    // The value is dropped at once, since the outcome alone matters here. A text without any value
    // also ends as "no error", because GetJSON returns an empty pointer for it and does not throw.
    GetJSON(AText, AUseUTF8);
  } catch (const EJSONScanner& E) {
    return "EJSONScanner: " + E.Message();
  } catch (const EJSONParser& E) {
    return "EJSONParser: " + E.Message();
  } catch (const EJSON& E) {
    return "EJSON: " + E.Message();
  } catch (const std::exception& E) {
    // An exception of any other standard kind becomes a string no table expects, so its row fails
    // with the text shown and the remaining rows still run.
    return std::string("other: ") + E.what();
  }
  return "no error";
}

// A readable rendering of a parsed value: strings in quotes with ", \ and
// control bytes escaped (other bytes as they are), numbers as their text.
std::string Describe(const TJSONData* AValue) {
  // Must come before JSONType is called, as GetJSON gives no object for a blank text. The wording
  // differs from "null", so a missing value and a JSON null cannot be confused in a table.
  if (AValue == nullptr) return "(no value)";
  switch (AValue->JSONType()) {
    case jtNull:
      return "null";
    case jtBoolean:
      return static_cast<const TJSONBoolean*>(AValue)->GetValue() ? "true" : "false";
    case jtNumber:
      // The source text is compared, not the converted number, so -0, 1E-2 and a 30-digit integer
      // have to come back digit for digit.
      return static_cast<const TJSONNumber*>(AValue)->GetText();
    case jtString: {
      std::string LOut = "\"";
      // The bytes are read as unsigned char. Where plain char is signed, 0xC3 would be negative,
      // pass the test C < 0x20 and be written as hex, while UTF-8 text has to come through
      // unchanged.
      for (unsigned char C : static_cast<const TJSONString*>(AValue)->GetValue()) {
        if (C == '"' || C == '\\') {
          LOut += '\\';
          LOut += static_cast<char>(C);
        } else if (C < 0x20) {
          // Four characters and the closing NUL are needed: a line feed becomes \x0A.
          char LHex[8];
          std::snprintf(LHex, sizeof LHex, "\\x%02X", C);
          LOut += LHex;
        } else {
          LOut += static_cast<char>(C);
        }
      }
      return LOut + "\"";
    }
    case jtArray: {
      const auto* LArray = static_cast<const TJSONArray*>(AValue);
      std::string LOut = "[";
      for (int i = 0; i < LArray->Count(); ++i) LOut += (i ? "," : "") + Describe(LArray->Items(i));
      return LOut + "]";
    }
    case jtObject: {
      const auto* LObject = static_cast<const TJSONObject*>(AValue);
      std::string LOut = "{";
      for (int i = 0; i < LObject->Count(); ++i) {
        // The name is wrapped in a string value so that it gets the same quoting and escaping as
        // any other string.
        TJSONString LName(LObject->Names(i));
        LOut += (i ? "," : "") + Describe(&LName) + ":" + Describe(LObject->Items(i));
      }
      return LOut + "}";
    }
  }
  // Reached when JSONType returns something outside the cases above. It also gives the function a
  // result on every path.
  return "?";
}

// The temporary pointer from GetJSON lives until the end of the full expression, so the raw
// pointer is valid while Describe walks the tree. An exception is not caught here: it leaves the
// test body and fails that test, so tables using this function hold texts that must parse.
std::string Parsed(const std::string& AText, bool AUseUTF8 = true) {
  return Describe(GetJSON(AText, AUseUTF8).get());
}

// A row of a table. Despite the name it also serves for texts that parse, where Expected is the
// rendering made by Describe. The members are std::string, so a row can be put together with
// Repeat or a fill constructor.
struct TErrorCase {
  std::string Text;
  std::string Expected;
};

// Repeats a whole string, not one char, so that multi-byte characters and pieces such as {"a": can
// be multiplied. A count of zero gives an empty string.
std::string Repeat(const std::string& AText, int ACount) {
  std::string LResult;
  for (int i = 0; i < ACount; ++i) LResult += AText;
  return LResult;
}

}  // namespace

// Lines and positions both start at 1. In [1, @] the bracket, the digit, the comma and the blank
// take 1 to 4, so the @ is at 5. In the row with München the ü counts once although it has two
// bytes, which puts the ä at 13 and not at 14.
TEST(JSONReader, TokeniserMessagesNameLineAndCharacter) {
  const std::vector<TErrorCase> LCases = {
      // Characters that start no token.
      {"[1, @]", "EJSONScanner: Invalid character at line 1, pos 5: '@'"},
      {"{'a': 1}", "EJSONScanner: Invalid character at line 1, pos 2: '''"},
      {"[+1]", "EJSONScanner: Invalid character at line 1, pos 2: '+'"},
      {"[.5]", "EJSONScanner: Invalid character at line 1, pos 2: '.'"},
      {"[1 / 2]", "EJSONScanner: Invalid character at line 1, pos 4: '/'"},
      {"[1]/", "no error"},
      {"/", "EJSONScanner: Invalid character at line 1, pos 1: '/'"},
      {"\n\n  #", "EJSONScanner: Invalid character at line 3, pos 3: '#'"},
      {"[\f]", "EJSONScanner: Invalid character at line 1, pos 2: '\\x0C'"},
      // LF, CR LF and CR each end one line; a tab is one position.
      {"[1,\r\n 2,\r 3,\n\t\x01]", "EJSONScanner: Invalid character at line 4, pos 2: '\\x01'"},
      // Positions count characters, not bytes.
      {"[\"M\xC3\xBCnchen\", \xC3\xA4]", "EJSONScanner: Invalid character at line 1, pos 13: '\xC3\xA4'"},
      {"[1,\xC2\xA0 2]", "EJSONScanner: Invalid character at line 1, pos 4: '\xC2\xA0'"},
      // The byte order mark takes no position.
      {"\xEF\xBB\xBF[1,@]", "EJSONScanner: Invalid character at line 1, pos 4: '@'"},
      // Inside strings: raw control characters and bad escapes.
      {"[\"ab\x1F\"]", "EJSONScanner: Invalid character at line 1, pos 5: '\\x1F'"},
      {"[\"tab\there\"]", "EJSONScanner: Invalid character at line 1, pos 6: '\\x09'"},
      {"[\"a\\qb\"]", "EJSONScanner: Invalid character at line 1, pos 5: 'q'"},
      {"[\"a\\U0041\"]", "EJSONScanner: Invalid character at line 1, pos 5: 'U'"},
      {"[\"\\u12G4\"]", "EJSONScanner: Invalid character at line 1, pos 7: 'G'"},
      {"[\"\\u12\"]", "EJSONScanner: Invalid character at line 1, pos 7: '\"'"},
      {"\"M\xC3\xBC\\x\"", "EJSONScanner: Invalid character at line 1, pos 5: 'x'"},
      {"\"\\uD800\\u12G4\"", "EJSONScanner: Invalid character at line 1, pos 12: 'G'"},
      // Malformed UTF-8, in strings, between tokens and in comments.
      {"[\"a\xC3(\"]", "EJSONScanner: Invalid character at line 1, pos 4: '\\xC3'"},
      {"[\"\xC0\xAF\"]", "EJSONScanner: Invalid character at line 1, pos 3: '\\xC0'"},
      {"[\"\xED\xA0\x80\"]", "EJSONScanner: Invalid character at line 1, pos 3: '\\xED'"},
      {"[\"\xF4\x90\x80\x80\"]", "EJSONScanner: Invalid character at line 1, pos 3: '\\xF4'"},
      {"[\"\xE2\x82", "EJSONScanner: Invalid character at line 1, pos 3: '\\xE2'"},
      {"\x80", "EJSONScanner: Invalid character at line 1, pos 1: '\\x80'"},
      {"/* \xFF */ 1", "EJSONScanner: Invalid character at line 1, pos 4: '\\xFF'"},
      {"// ok\n// \xC3\xA4 \xC3\n1", "EJSONScanner: Invalid character at line 2, pos 6: '\\xC3'"},
      // Strings that do not end on their line.
      {"[\"abc", "EJSONScanner: string exceeds end of line 1"},
      {"[\n\"abc\n\"]", "EJSONScanner: string exceeds end of line 2"},
      {"[\"a\r\"]", "EJSONScanner: string exceeds end of line 1"},
      {"[1,\n\n  \"x", "EJSONScanner: string exceeds end of line 3"},
      {"{\"a\\", "EJSONScanner: string exceeds end of line 1"},
      {"[\"a\\\nb\"]", "EJSONScanner: string exceeds end of line 1"},
      {"[\"\\u00", "EJSONScanner: string exceeds end of line 1"},
      {"[\"\\u00\n0\"]", "EJSONScanner: string exceeds end of line 1"},
      // Comments without an end show their first line.
      {"[1, /* never closed\n more ]",
       "EJSONScanner: Unterminated comment at line 1, pos 5: '/* never closed'"},
      {"\n\t/*", "EJSONScanner: Unterminated comment at line 2, pos 2: '/*'"},
      {"/*\tx\r\n", "EJSONScanner: Unterminated comment at line 1, pos 1: '/*\\x09x'"},
      {"[\xC3\xA4\xC3\xA4", "EJSONScanner: Invalid character at line 1, pos 2: '\xC3\xA4'"},
      {"\xC3\xA4 /* 0123456789012345678901234567890123456789",
       "EJSONScanner: Invalid character at line 1, pos 1: '\xC3\xA4'"},
      {"/* 0123456789012345678901234567890123456789",
       "EJSONScanner: Unterminated comment at line 1, pos 1: '/* 01234567890123456789012345678...'"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all the failing rows, each
  // with its text.
  for (const auto& C : LCases) EXPECT_EQ(C.Expected, ErrorOf(C.Text)) << "text: " << C.Text;
}

// The scanner accepts these texts as tokens and the parser refuses their order or form. The place
// is where the refused token starts: in {"a":1 "b":2} the second name begins at 8, after the blank
// at 7.
TEST(JSONReader, ParserMessagesNameTheCurrentToken) {
  // The quote that opens a string token counts towards the limit of 32, hence 31 letters x before
  // the dots. The nesting rows follow from the length of one opening piece: {"a": has 5
  // characters, so level 513 opens at 512 * 5 + 1 = 2561, and [{"k": opens two levels with 6
  // characters, so it opens at 256 * 6 + 1 = 1537.
  const std::vector<TErrorCase> LCases = {
      // The end of the text where more is due; its place is just after the
      // last character.
      {"[", "EJSONParser: Error at line 1, Pos 2: Unexpected EOF encountered."},
      {"[1,", "EJSONParser: Error at line 1, Pos 4: Unexpected EOF encountered."},
      {"[1", "EJSONParser: Error at line 1, Pos 3: Unexpected EOF encountered."},
      {"[1\n", "EJSONParser: Error at line 2, Pos 1: Unexpected EOF encountered."},
      {"{", "EJSONParser: Error at line 1, Pos 2: Unexpected EOF encountered."},
      {"{\"a\"", "EJSONParser: Error at line 1, Pos 5: Unexpected EOF encountered."},
      {"{\"a\":", "EJSONParser: Error at line 1, Pos 6: Unexpected EOF encountered."},
      {"{\"a\":1", "EJSONParser: Error at line 1, Pos 7: Unexpected EOF encountered."},
      {"{\"a\":1,", "EJSONParser: Error at line 1, Pos 8: Unexpected EOF encountered."},
      {"[\"\xC3\xA4\" /* c */ ", "EJSONParser: Error at line 1, Pos 14: Unexpected EOF encountered."},
      // Tokens that cannot start a value.
      {"]", "EJSONParser: Error at line 1, Pos 1: Unexpected token (]) encountered."},
      {"  :", "EJSONParser: Error at line 1, Pos 3: Unexpected token (:) encountered."},
      {"[1,]", "EJSONParser: Error at line 1, Pos 4: Unexpected token (]) encountered."},
      {"[,1]", "EJSONParser: Error at line 1, Pos 2: Unexpected token (,) encountered."},
      {"{\"a\"::1}", "EJSONParser: Error at line 1, Pos 6: Unexpected token (:) encountered."},
      {"[True]", "EJSONParser: Error at line 1, Pos 2: Unexpected token (True) encountered."},
      {"undefined", "EJSONParser: Error at line 1, Pos 1: Unexpected token (undefined) encountered."},
      {"NaN", "EJSONParser: Error at line 1, Pos 1: Unexpected token (NaN) encountered."},
      {"[nul]", "EJSONParser: Error at line 1, Pos 2: Unexpected token (nul) encountered."},
      {"truex", "EJSONParser: Error at line 1, Pos 1: Unexpected token (truex) encountered."},
      // In an object: after a member only a comma or } may follow.
      {"{\"a\":1 \"b\":2}", "EJSONParser: Error at line 1, Pos 8: Unexpected token (\"b\") encountered."},
      {"{\"a\":1]", "EJSONParser: Error at line 1, Pos 7: Unexpected token (]) encountered."},
      // Names.
      {"{1:2}", "EJSONParser: Error at line 1, Pos 2: Expected element name, got token \"1\""},
      {"{a:1}", "EJSONParser: Error at line 1, Pos 2: Expected element name, got token \"a\""},
      {"{\"a\":1,}", "EJSONParser: Error at line 1, Pos 8: Expected element name, got token \"}\""},
      {"{\n  \"a\":1,\n  ]", "EJSONParser: Error at line 3, Pos 3: Expected element name, got token \"]\""},
      {"{\"a\" 1}", "EJSONParser: Error at line 1, Pos 6: Expected colon (:), got token \"1\"."},
      {"{\"a\",", "EJSONParser: Error at line 1, Pos 5: Expected colon (:), got token \",\"."},
      // In an array: after an element only a comma or ] may follow.
      {"[1 2]",
       "EJSONParser: Error at line 1, Pos 4: Expected comma (,) or square bracket (]), got token \"2\"."},
      {"[1}",
       "EJSONParser: Error at line 1, Pos 3: Expected comma (,) or square bracket (]), got token \"}\"."},
      {"[1 \"x\"]",
       "EJSONParser: Error at line 1, Pos 4: Expected comma (,) or square bracket (]), got token \"\"x\"\"."},
      {"[1 :",
       "EJSONParser: Error at line 1, Pos 4: Expected comma (,) or square bracket (]), got token \":\"."},
      // Numbers that break the grammar are one token each.
      {"[01]", "EJSONParser: Error at line 1, Pos 2: Number is not an integer or real number: 01"},
      {"[1.]", "EJSONParser: Error at line 1, Pos 2: Number is not an integer or real number: 1."},
      {"[-]", "EJSONParser: Error at line 1, Pos 2: Number is not an integer or real number: -"},
      {"[--1]", "EJSONParser: Error at line 1, Pos 2: Number is not an integer or real number: --1"},
      {"[1e]", "EJSONParser: Error at line 1, Pos 2: Number is not an integer or real number: 1e"},
      {"[1e+]", "EJSONParser: Error at line 1, Pos 2: Number is not an integer or real number: 1e+"},
      {"[1.e5]", "EJSONParser: Error at line 1, Pos 2: Number is not an integer or real number: 1.e5"},
      {"[0x1F]", "EJSONParser: Error at line 1, Pos 2: Number is not an integer or real number: 0x1F"},
      {"[1.2.3]", "EJSONParser: Error at line 1, Pos 2: Number is not an integer or real number: 1.2.3"},
      {"[1-2]", "EJSONParser: Error at line 1, Pos 2: Number is not an integer or real number: 1-2"},
      {"[-Infinity]",
       "EJSONParser: Error at line 1, Pos 2: Number is not an integer or real number: -Infinity"},
      {"1x", "EJSONParser: Error at line 1, Pos 1: Number is not an integer or real number: 1x"},
      {"[1,\n  2a]", "EJSONParser: Error at line 2, Pos 3: Number is not an integer or real number: 2a"},
      // Long tokens are cut after 32 characters.
      {"[1 \"" + std::string(40, 'x') + "\"]",
       "EJSONParser: Error at line 1, Pos 4: Expected comma (,) or square bracket (]), got token \"\"" +
           std::string(31, 'x') + "...\"."},
      {"[" + std::string(40, '7') + "x]",
       "EJSONParser: Error at line 1, Pos 2: Number is not an integer or real number: " +
           std::string(32, '7') + "..."},
      {"[1 \"\xC3\xA4" + Repeat("\xC3\xB6", 40) + "\"]",
       "EJSONParser: Error at line 1, Pos 4: Expected comma (,) or square bracket (]), got token "
       "\"\"\xC3\xA4" +
           Repeat("\xC3\xB6", 30) + "...\"."},
      // Nesting: the bracket that opens level 513.
      {Repeat("[", 513), "EJSONParser: Error at line 1, Pos 513: Nesting deeper than 512 levels."},
      {Repeat("{\"a\":", 513), "EJSONParser: Error at line 1, Pos 2561: Nesting deeper than 512 levels."},
      {Repeat("[{\"k\":", 256) + "[",
       "EJSONParser: Error at line 1, Pos 1537: Nesting deeper than 512 levels."},
  };
  for (const auto& C : LCases) EXPECT_EQ(C.Expected, ErrorOf(C.Text)) << "text: " << C.Text;
}

// Names are compared after decoding, byte for byte, without folding case or trimming blanks. The
// exception is a plain EJSON, and its message names the member but gives no line or position.
TEST(JSONReader, DuplicateMembersAreRefusedByExactName) {
  // Here the limit of 32 applies to the name alone, so 32 letters ä appear between the quotes,
  // while in the parser's token messages the opening quote is counted too. In the last row the bad
  // token is at 13, inside the second value, which shows that the duplicate is not reported before
  // that value is complete.
  const std::vector<TErrorCase> LCases = {
      {"{\"a\":1,\"a\":2}", "EJSON: Duplicate object member: \"a\""},
      // The name as read, escapes resolved.
      {"{\"\\u0041\":1,\"A\":2}", "EJSON: Duplicate object member: \"A\""},
      {"{\"M\\u00fcnchen\":1,\"M\xC3\xBCnchen\":2}", "EJSON: Duplicate object member: \"M\xC3\xBCnchen\""},
      {"[{}, {\"x\":{\"y\":[],\"y\":null}}]", "EJSON: Duplicate object member: \"y\""},
      {"{\"\":1,\"\":2}", "EJSON: Duplicate object member: \"\""},
      // Shown by the rule of every message: controls escaped, cut after 32.
      {"{\"a\\nb\\u007f\":1,\"a\\nb\\u007f\":2}", "EJSON: Duplicate object member: \"a\\x0Ab\\x7F\""},
      {"{\"" + Repeat("\xC3\xA4", 40) + "\":1,\"" + Repeat("\xC3\xA4", 40) + "\":2}",
       "EJSON: Duplicate object member: \"" + Repeat("\xC3\xA4", 32) + "...\""},
      // Names differing in case or by a blank are different names.
      {"{\"a\":1,\"A\":2,\"a \":3}", "no error"},
      // The second value is read first, so its own error comes first.
      {"{\"a\":1,\"a\":[}", "EJSONParser: Error at line 1, Pos 13: Unexpected token (}) encountered."},
  };
  for (const auto& C : LCases) EXPECT_EQ(C.Expected, ErrorOf(C.Text)) << "text: " << C.Text;

  // Objects large enough for the hash index find duplicates anywhere.
  std::string LLarge = "{";
  // The text is left open after a comma, so every check below can append one last member and the
  // closing brace.
  for (int i = 0; i < 2000; ++i) LLarge += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The repeated name is in turn the first, an early and the last of the 2000 members. K0 differs
  // from k0 in case and has to be accepted even among so many names.
  EXPECT_EQ("EJSON: Duplicate object member: \"k0\"", ErrorOf(LLarge + "\"k0\":0}"));
  EXPECT_EQ("EJSON: Duplicate object member: \"k7\"", ErrorOf(LLarge + "\"k7\":0}"));
  EXPECT_EQ("EJSON: Duplicate object member: \"k1999\"", ErrorOf(LLarge + "\"k1999\":0}"));
  EXPECT_EQ("no error", ErrorOf(LLarge + "\"K0\":0}"));
}

// Reading stops once the first value is complete, so control bytes, malformed UTF-8 or an open
// comment behind it raise nothing. A number ends at a bracket, comma or blank, but not at a
// letter: 1x is refused in the parser test above, while "s"x is accepted here because the closing
// quote ends the string.
TEST(JSONReader, ReadsTheFirstValueAndIgnoresTheRest) {
  const std::vector<TErrorCase> LCases = {
      {"[1] garbage \x01 \xFF /*", "[1]"},
      {"{\"a\":1}}", "{\"a\":1}"},
      {"[1]\"unterminated", "[1]"},
      {"1 2", "1"},
      {"1,", "1"},
      {"-0]", "-0"},
      {"true false", "true"},
      {"null,", "null"},
      {"\"s\"x", "\"s\""},
      {"  \r\n\t[ ]  ", "[]"},
      {"/* lead */ // line\n [1, // one\n 2 /* two\n lines */ ] // tail", "[1,2]"},
      {"\xEF\xBB\xBF{\"a\":\"b\"}", "{\"a\":\"b\"}"},
      // No value at all: no error either.
      {"", "(no value)"},
      {"   \r\n\t ", "(no value)"},
      {"/* c */ // x", "(no value)"},
      {"\xEF\xBB\xBF", "(no value)"},
  };
  for (const auto& C : LCases) EXPECT_EQ(C.Expected, Parsed(C.Text)) << "text: " << C.Text;
}

// Numbers keep their spelling, members keep the order of the text, and escapes are decoded before
// the value is stored.
TEST(JSONReader, ReadsValuesOfEveryKind) {
  const std::vector<TErrorCase> LCases = {
      {"{\"city\":\"Berlin\",\"country\":\"DE\"}", "{\"city\":\"Berlin\",\"country\":\"DE\"}"},
      {"[null, true, false, 0, -0, 12, -3.5e+2, 1E-2, 0.5, \"\", \"x\", [], {}, [[1]], {\"a\":{\"b\":[]}}]",
       "[null,true,false,0,-0,12,-3.5e+2,1E-2,0.5,\"\",\"x\",[],{},[[1]],{\"a\":{\"b\":[]}}]"},
      {" { \"z\" : 1 , \"a\" : 2 , \"m\" : [ ] } ", "{\"z\":1,\"a\":2,\"m\":[]}"},
      {"\"top\"", "\"top\""},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"[\r\n  1,\r\n  2\r\n]", "[1,2]"},
      // Escapes resolved to UTF-8.
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\/\\x08\\x0C\\x0A\\x0D\\x09\""},
      {"\"\\u0041\\u00e9\\u20AC\\uD83D\\uDE00\"", "\"A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\"\\u0000x\"", std::string("\"\\x00x\"")},
      {"\"\\uDBFF\\uDFFF\\ud800\\udc00\"", "\"\xF4\x8F\xBF\xBF\xF0\x90\x80\x80\""},
      // Each surrogate without its partner becomes U+FFFD.
      {"\"\\uD800\"", "\"\xEF\xBF\xBD\""},
      {"\"\\uDC00\"", "\"\xEF\xBF\xBD\""},
      {"\"\\uD800x\"", "\"\xEF\xBF\xBDx\""},
      {"\"\\uD800\\u0041\"",
       "\"\xEF\xBF\xBD"
       "A\""},
      {"\"\\uD800\\n\"", "\"\xEF\xBF\xBD\\x0A\""},
      {"\"\\uD800\\uD800\\uDC00\"", "\"\xEF\xBF\xBD\xF0\x90\x80\x80\""},
      {"\"\\uDC00\\uD800\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      // Raw UTF-8 and DEL are kept as they are.
      {"\"M\xC3\xBCnchen \xF0\x9F\x8F\x99 \x7F\"", "\"M\xC3\xBCnchen \xF0\x9F\x8F\x99 \x7F\""},
  };
  for (const auto& C : LCases) EXPECT_EQ(C.Expected, Parsed(C.Text)) << "text: " << C.Text;
}

TEST(JSONReader, WithoutUTF8EveryByteIsALatin1Character) {
  EXPECT_EQ("[\"M\xC3\xBCnchen\",\"\xC3\xBC\"]", Parsed("[\"M\xFCnchen\",\"\\u00fc\"]", false));
  // Bytes that would be malformed UTF-8 are characters here, counted one
  // each and shown as UTF-8.
  EXPECT_EQ("[\"\xC3\x83\xC2\xA4\"]", Parsed("[\"\xC3\xA4\"]", false));
  // The same bytes fail at different places in the two modes. As ISO 8859-1 the ü inside the
  // string is fine and the bare one at 7 starts no token. As UTF-8 the byte at 3 is already
  // malformed.
  EXPECT_EQ("EJSONScanner: Invalid character at line 1, pos 7: '\xC3\xBC'",
            ErrorOf("[\"\xFC\", \xFC]", false));
  EXPECT_EQ("EJSONScanner: Invalid character at line 1, pos 3: '\\xFC'", ErrorOf("[\"\xFC\", \xFC]", true));
  // The two bytes of C3 A4 count as two characters here, so the text has 7 and its end is at 8.
  // Read as UTF-8 the end would be at 7.
  EXPECT_EQ("EJSONParser: Error at line 1, Pos 8: Unexpected EOF encountered.",
            ErrorOf("[\"\xC3\xA4\"  ", false));
  EXPECT_EQ("EJSONParser: Error at line 1, Pos 4: Expected comma (,) or square bracket (]), got token \"\"" +
                Repeat("\xC3\xBC", 31) + "...\".",
            ErrorOf("[1 \"" + std::string(40, '\xFC') + "\"]", false));
  // A byte order mark is three characters then.
  EXPECT_EQ("EJSONScanner: Invalid character at line 1, pos 1: '\xC3\xAF'", ErrorOf("\xEF\xBB\xBF[]", false));
}

TEST(JSONReader, NumbersKeepTheirTextAndConvert) {
  // Parses one number and passes its ownership on: release empties the first pointer before the
  // second takes the object, so it is freed once. EXPECT_EQ is needed for the type check because
  // ASSERT_EQ contains a return without a value, which does not compile in a lambda that returns
  // something.
  auto LNumber = [](const std::string& AText) {
    TOwnedPtr<TJSONData> LValue = GetJSON(AText);
    EXPECT_EQ(jtNumber, LValue->JSONType()) << AText;
    return TOwnedPtr<TJSONNumber>(static_cast<TJSONNumber*>(LValue.release()));
  };
  // Both ends of the 64-bit range must convert exactly. The next integer upwards, 2^63, throws
  // below instead of wrapping or being clamped.
  EXPECT_EQ(std::numeric_limits<int64_t>::max(), LNumber("9223372036854775807")->AsInt64());
  EXPECT_EQ(std::numeric_limits<int64_t>::min(), LNumber("-9223372036854775808")->AsInt64());
  EXPECT_EQ(0, LNumber("-0")->AsInt64());
  EXPECT_TRUE(LNumber("-0")->IsInteger());
  EXPECT_THROW(LNumber("9223372036854775808")->AsInt64(), EConvertError);
  // The spelling decides, not the value: 1.0 and 1e2 are whole numbers, but a fraction or an
  // exponent makes them non-integers for both AsInt64 and IsInteger.
  EXPECT_THROW(LNumber("1.0")->AsInt64(), EConvertError);
  EXPECT_THROW(LNumber("1e2")->AsInt64(), EConvertError);
  EXPECT_FALSE(LNumber("1e2")->IsInteger());
  EXPECT_FALSE(LNumber("1.0")->IsInteger());

  EXPECT_EQ(0.1, LNumber("0.1")->AsFloat());
  EXPECT_EQ(-350.0, LNumber("-3.5E+2")->AsFloat());
  // A long integer has no limit as text. As a double it becomes the nearest one, so digits beyond
  // about 17 are lost without an error.
  EXPECT_EQ(1.2345678901234568e29, LNumber("123456789012345678901234567890")->AsFloat());
  // Unlike AsInt64, AsFloat does not throw outside its range: too large becomes infinity and too
  // small becomes zero, each with the sign of the text.
  EXPECT_EQ(std::numeric_limits<double>::infinity(), LNumber("1e400")->AsFloat());
  EXPECT_EQ(-std::numeric_limits<double>::infinity(), LNumber("-1e400")->AsFloat());
  EXPECT_EQ(0.0, LNumber("1e-400")->AsFloat());
  // The sign bit is tested because -0.0 == 0.0 is true, so a plain comparison could not tell
  // whether the minus was lost.
  EXPECT_TRUE(std::signbit(LNumber("-1e-400")->AsFloat()));
  // The smallest positive double, a subnormal one. A conversion that flushed such values to zero
  // would fail here.
  EXPECT_EQ(4.9406564584124654e-324, LNumber("4.9406564584124654e-324")->AsFloat());
  EXPECT_EQ(std::string(300, '9'), LNumber(std::string(300, '9'))->GetText());

  // The model refuses what the grammar refuses, also when built by hand.
  for (const char* LBad : {"", "01", "+1", "1.", ".1", "1e", "0x10", " 1", "1 ", "-", "1e+-1"}) {
    // The braces matter. With parentheses the statement TJSONNumber(LBad); would declare a new
    // variable called LBad and would not construct a number from the text.
    EXPECT_THROW(TJSONNumber{LBad}, EConvertError) << LBad;
    EXPECT_FALSE(IsJSONNumber(LBad)) << LBad;
  }
  // 1e09 belongs here: a leading zero is forbidden in the integer part, not in the exponent.
  for (const char* LGood : {"0", "-0", "10", "0.0", "-0.5e-7", "1E+9", "1e09", "123.456"})
    EXPECT_TRUE(IsJSONNumber(LGood)) << LGood;
}

// Get returns the member's text if the member exists and is a string, and otherwise the default.
// Find and IndexOfName tell a missing member from one of another type.
TEST(JSONReader, StringMembersReadWithADefault) {
  TOwnedPtr<TJSONData> LValue = GetJSON(
      "{\"city\":\"Berlin\",\"country\":null,\"n\":49,\"f\":1.5,\"t\":true,\"b\":false,"
      "\"a\":[\"x\"],\"o\":{\"city\":\"inner\"},\"empty\":\"\",\"ci\\u0074y2\":\"escaped\",\"City\":"
      "\"upper\"}");
  // A fatal check, because the static_cast after it does not verify the type.
  ASSERT_EQ(jtObject, LValue->JSONType());
  const auto* LObject = static_cast<const TJSONObject*>(LValue.get());
  EXPECT_EQ("Berlin", LObject->Get("city", "dflt"));
  EXPECT_EQ("upper", LObject->Get("City", "dflt"));
  EXPECT_EQ("escaped", LObject->Get("city2", "dflt"));
  // An existing empty string is a value, not a missing member.
  EXPECT_EQ("", LObject->Get("empty", "dflt"));
  // The first seven names exist with other types, and numbers and booleans are not turned into
  // text. The other four are not in the object at all.
  for (const char* LName : {"country", "n", "f", "t", "b", "a", "o", "missing", "CITY", "city ", ""})
    EXPECT_EQ("dflt", LObject->Get(LName, "dflt")) << LName;
  EXPECT_EQ("", LObject->Get("country", ""));
  // Find gives nullptr for a missing name but a real value for a member that is null. Get hides
  // this difference.
  EXPECT_EQ(nullptr, LObject->Find("missing"));
  EXPECT_EQ(jtNull, LObject->Find("country")->JSONType());
  EXPECT_EQ(1, LObject->IndexOfName("country"));
  EXPECT_EQ(-1, LObject->IndexOfName("COUNTRY"));

  // The same through the hash index of a large object.
  std::string LText = "{";
  for (int i = 0; i < 100; ++i) LText += "\"s" + std::to_string(i) + "\":\"v" + std::to_string(i) + "\",";
  LText += "\"num\":7,\"nul\":null}";
  TOwnedPtr<TJSONData> LLarge = GetJSON(LText);
  const auto* LBig = static_cast<const TJSONObject*>(LLarge.get());
  ASSERT_EQ(102, LBig->Count());
  // The index must agree with the order of the text: s5 is found as v5, at place 5, and Names(5)
  // gives s5 back.
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ("v" + std::to_string(i), LBig->Get("s" + std::to_string(i), "d"));
    EXPECT_EQ(i, LBig->IndexOfName("s" + std::to_string(i)));
    EXPECT_EQ("s" + std::to_string(i), LBig->Names(i));
  }
  EXPECT_EQ("d", LBig->Get("num", "d"));
  EXPECT_EQ("d", LBig->Get("nul", "d"));
  EXPECT_EQ("d", LBig->Get("S1", "d"));
  EXPECT_EQ(nullptr, LBig->Find("s100"));
}

TEST(JSONReader, ObjectModelChecksWhatItIsGiven) {
  TJSONObject LObject;
  EXPECT_EQ(0, LObject.Add("a", TOwnedPtr<TJSONData>(new TJSONString("x"))));
  EXPECT_THROW(LObject.Add("b", nullptr), EJSON);
  // Written out instead of EXPECT_THROW because the message is checked as well. ADD_FAILURE covers
  // the case that nothing is thrown.
  try {
    LObject.Add("a", TOwnedPtr<TJSONData>(new TJSONNull()));
    ADD_FAILURE() << "a duplicate was added";
  } catch (const EJSON& E) {
    EXPECT_EQ("Duplicate object member: \"a\"", E.Message());
  }
  // Both refused calls left the object as it was: one member, still with its first value.
  EXPECT_EQ(1, LObject.Count());
  EXPECT_EQ("x", LObject.Get("a", ""));
  // With one member, 1 is the first index past the end and -1 lies just below the start. Both must
  // throw.
  EXPECT_THROW(LObject.Items(1), EListError);
  EXPECT_THROW(LObject.Names(-1), EListError);

  TJSONArray LArray;
  EXPECT_THROW(LArray.Add(nullptr), EJSON);
  EXPECT_EQ(0, LArray.Add(TOwnedPtr<TJSONData>(new TJSONBoolean(true))));
  EXPECT_EQ(1, LArray.Count());
  EXPECT_THROW(LArray.Items(1), EListError);
  EXPECT_THROW(LArray.Items(-1), EListError);
}

// Parsed objects take more members afterwards, around the size from which
// they are indexed: what was read keeps its place, names and values alike,
// and is found beside what was added. A parsed document stays whole when
// another value takes it over.
TEST(JSONReader, ParsedObjectsTakeMoreMembersWithoutMovingAny) {
  // With 12 members added, the objects end with 12 to 32 members. Some therefore grow from small
  // to large after parsing, while others are already large when parsed.
  for (int LParsed : {0, 1, 7, 8, 9, 20}) {
    SCOPED_TRACE(std::to_string(LParsed) + " members parsed");
    std::string LText = "[{";
    for (int i = 0; i < LParsed; ++i)
      LText += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    LText += "}]";
    TOwnedPtr<TJSONData> LDocument = GetJSON(LText);
    // Points into the tree that LDocument owns, so it is valid only as long as some owner keeps
    // that tree alive.
    auto* LObject = static_cast<TJSONObject*>(static_cast<TJSONArray*>(LDocument.get())->Items(0));
    ASSERT_EQ(LParsed, LObject->Count());
    // Addresses are recorded, not copies, because callers may hold on to a name or a value. Equal
    // text alone would not show that the storage had moved.
    std::vector<const std::string*> LNames;
    std::vector<const TJSONData*> LValues;
    for (int i = 0; i < LParsed; ++i) {
      LNames.push_back(&LObject->Names(i));
      LValues.push_back(LObject->Items(i));
    }
    // Add returns the place of the new member, so the additions continue straight after the parsed
    // ones: with 7 parsed, the first is at 7 and the twelfth at 18.
    for (int i = 0; i < 12; ++i)
      EXPECT_EQ(LParsed + i, LObject->Add("added" + std::to_string(i),
                                          TOwnedPtr<TJSONData>(new TJSONString(std::to_string(i)))));
    // An empty object has no parsed name to repeat. Otherwise the first and the last parsed names
    // are tried, which are the same name when one member was parsed.
    if (LParsed > 0) {
      EXPECT_THROW(LObject->Add("k0", TOwnedPtr<TJSONData>(new TJSONNull())), EJSON);
      EXPECT_THROW(LObject->Add("k" + std::to_string(LParsed - 1), TOwnedPtr<TJSONData>(new TJSONNull())),
                   EJSON);
    }
    EXPECT_THROW(LObject->Add("added11", TOwnedPtr<TJSONData>(new TJSONNull())), EJSON);

    // Moved into a value of the program's own.
    TJSONArray LOwn;
    // Ownership of the root array passes to LOwn and LDocument must not be used any more. LObject
    // stays usable because the nodes themselves stay where they are.
    LOwn.Add(std::move(LDocument));
    // The refused duplicates must not have been counted, so the total is the parsed members plus
    // the 12 added.
    ASSERT_EQ(LParsed + 12, LObject->Count());
    for (int i = 0; i < LParsed; ++i) {
      EXPECT_EQ(LNames[i], &LObject->Names(i));
      EXPECT_EQ("k" + std::to_string(i), LObject->Names(i));
      EXPECT_EQ(LValues[i], LObject->Items(i));
      EXPECT_EQ(i, LObject->IndexOfName("k" + std::to_string(i)));
      EXPECT_EQ(std::to_string(i),
                static_cast<const TJSONNumber*>(LObject->Find("k" + std::to_string(i)))->GetText());
    }
    for (int i = 0; i < 12; ++i) {
      EXPECT_EQ("added" + std::to_string(i), LObject->Names(LParsed + i));
      EXPECT_EQ(std::to_string(i), LObject->Get("added" + std::to_string(i), "missing"));
    }
    // The first number that was not used as a name, so it must be reported as missing even with
    // the added members present.
    EXPECT_EQ(-1, LObject->IndexOfName("k" + std::to_string(LParsed)));
    EXPECT_THROW(LObject->Names(LParsed + 12), EListError);
  }
}

TEST(JSONReader, NestingIsBoundedWithoutExhaustingTheStack) {
  // 512 levels are fine, arrays and objects alike.
  TOwnedPtr<TJSONData> LDeep = GetJSON(Repeat("[", 511) + "{\"k\":1}" + Repeat("]", 511));
  // Starts at 1 for the innermost object, which the loop reaches but does not count. The 511
  // arrays add one each, which gives 512.
  int LLevels = 1;
  const TJSONData* LAt = LDeep.get();
  while (LAt->JSONType() == jtArray) {
    LAt = static_cast<const TJSONArray*>(LAt)->Items(0);
    ++LLevels;
  }
  EXPECT_EQ(512, LLevels);
  EXPECT_EQ(jtObject, LAt->JSONType());

  // Far deeper texts stop at level 513 whatever follows.
  const std::string LMessage = "Error at line 1, Pos 513: Nesting deeper than 512 levels.";
  // Each bracket takes one position, so level 513 is at 513. The message is the same with and
  // without the closing brackets, because reading ends long before them.
  EXPECT_EQ("EJSONParser: " + LMessage, ErrorOf(Repeat("[", 100000)));
  EXPECT_EQ("EJSONParser: " + LMessage, ErrorOf(Repeat("[", 100000) + Repeat("]", 100000)));
  EXPECT_EQ("EJSONParser: Error at line 1, Pos 2561: Nesting deeper than 512 levels.",
            ErrorOf(Repeat("{\"a\":", 100000)));
}
