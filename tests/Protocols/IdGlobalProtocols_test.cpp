// Header parameters, media types, path resolution, header wrapping, HTML
// meta tags and charset names.
#include "IdGlobalProtocols.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// "name=value" entries with "*" appended for those whose value was quoted.
std::vector<std::string> Split(const std::string& AValue, TIdHeaderQuotingType AQuoteType) {
  // A fresh list for each call matters, because SplitHeaderSubItems appends to what the list
  // already holds.
  TStringList LList;
  SplitHeaderSubItems(AValue, &LList, AQuoteType);
  std::vector<std::string> LResult;
  // The number stored beside an entry is nonzero when its value stood in quotes. So x="q r"
  // becomes "x=q r*", while x=1 stays "x=1".
  for (int i = 0; i < LList.Count(); ++i)
    LResult.push_back(LList.Get(i) + (LList.GetNumber(i) != 0 ? "*" : ""));
  return LResult;
}

// Copies the entries into a vector so that one EXPECT_EQ compares, and on failure prints, the
// whole list. The numbers beside the entries are dropped.
std::vector<std::string> Lines(const TStrings& AList) {
  std::vector<std::string> LResult;
  for (int i = 0; i < AList.Count(); ++i) LResult.push_back(AList.Get(i));
  return LResult;
}

using Strs = std::vector<std::string>;

// ---- SplitHeaderSubItems

struct SplitCase {
  const char* Value;
  TIdHeaderQuotingType Quote;
  // In the form Split returns. An unquoted value ending in "*" would look the same as a quoted
  // one, so no row uses such a value.
  Strs Expected;
};

TEST(SplitHeaderSubItems, ParsesParametersPerQuotingType) {
  // What stays behind when a value ends early is read as the next parameter. In "a; x=1,y=2" the
  // comma ends the value 1 and then belongs to the name, giving ",y=2". In "a; v=b/c" under
  // QuoteRFC822 the rest is "/c", which has no "=" and so gives no entry. A tab or a DEL byte ends
  // a value even under QuotePlain.
  const SplitCase LCases[] = {
      {"text/plain; charset=utf-8", QuoteHTTP, {"charset=utf-8"}},
      {"text/plain", QuoteHTTP, {}},
      {"text/plain;", QuoteHTTP, {}},
      {"text/plain; Charset=\"utf-8\"", QuoteHTTP, {"Charset=utf-8*"}},
      {"a ;  x =  \"q r\" ; y=z", QuoteHTTP, {"x=q r*", "y=z"}},
      // Escapes inside quotes: the backslash goes, the next character stays.
      {"a; x=\"a\\\"b\\\\c\"; y=2", QuoteHTTP, {"x=a\"b\\c*", "y=2"}},
      // Text after the closing quote up to the next ";" is dropped.
      {"a; x=\"v\"junk; y=2", QuoteHTTP, {"x=v*", "y=2"}},
      // A quoted empty value is kept, an unquoted one is not.
      {"a; x=\"\"; y=; z=1", QuoteHTTP, {"x=*", "z=1"}},
      // Without its closing quote the value is lost, the parameter after it
      // is still read.
      {"a; x=\"abc; y=2", QuoteHTTP, {"x=*", "y=2"}},
      {"a; x=\"abc", QuoteHTTP, {"x=*"}},
      // A break character other than ";" stays at the front of the rest.
      {"a; x=1,y=2", QuoteHTTP, {"x=1", ",y=2"}},
      {"a; x=1 y=2", QuoteHTTP, {"x=1", "y=2"}},
      {"a; =1; y=2", QuoteHTTP, {"y=2"}},
      // The specials of each quoting type end an unquoted value.
      {"a; v=b/c", QuotePlain, {"v=b/c"}},
      {"a; v=b/c", QuoteRFC822, {"v=b"}},
      {"a; v=1.5", QuoteRFC822, {"v=1"}},
      {"a; v=1.5", QuoteMIME, {"v=1.5"}},
      {"a; v=x?y", QuoteMIME, {"v=x"}},
      {"a; v=x?y", QuoteRFC822, {"v=x?y"}},
      {"a; v=z{1}", QuoteHTTP, {"v=z"}},
      {"a; v=z{1}", QuoteMIME, {"v=z{1}"}},
      {"a; v=p\tq", QuotePlain, {"v=p"}},
      {"a; v=p\x7fq", QuotePlain, {"v=p"}},
      // Plain has no specials, so even ";" belongs to the value.
      {"a; v=1;w=2", QuotePlain, {"v=1;w=2"}},
  };
  // The message shows only the header text. Some texts occur under two quoting types, such as "a;
  // v=1.5", so the expected list in the failure tells which row it was.
  for (const SplitCase& c : LCases) EXPECT_EQ(Split(c.Value, c.Quote), c.Expected) << c.Value;
}

// Callers that reuse a list have to clear it themselves. The functions that read lines from a
// stream differ: they replace the content of the list.
TEST(SplitHeaderSubItems, AddsToTheListWithoutClearingIt) {
  TStringList LList;
  LList.Add("keep=1");
  SplitHeaderSubItems("a; b=2", &LList, QuoteHTTP);
  EXPECT_EQ(Lines(LList), (Strs{"keep=1", "b=2"}));
}

// ---- ExtractHeaderItem / ExtractHeaderSubItem

TEST(ExtractHeaderSubItem, FindsParametersWithoutRegardToCase) {
  struct Case {
    const char* Value;
    const char* Name;
    const char* Expected;
  };
  // A missing parameter gives an empty string, not an error. When a name is repeated the first one
  // counts, so "charset=a; charset=b" gives "a".
  const Case LCases[] = {
      {"text/plain; Charset=\"utf-8\"", "charset", "utf-8"},
      {"text/plain; Charset=\"utf-8\"", "CHARSET", "utf-8"},
      {"text/plain", "charset", ""},
      {"text/plain; format=flowed", "charset", ""},
      {"text/plain; charset=a; charset=b", "charset", "a"},
      {"multipart/form-data; boundary=\"--x y\"", "boundary", "--x y"},
  };
  for (const Case& c : LCases)
    EXPECT_EQ(ExtractHeaderSubItem(c.Value, c.Name, QuoteHTTP), c.Expected) << c.Value;
}

TEST(ExtractHeaderItem, IsTheTrimmedTextBeforeTheFirstSemicolon) {
  // White space goes from both ends once the parameters are cut off. A header that starts with ";"
  // has an empty main item, a case in which the rewriting functions below return an empty string.
  EXPECT_EQ(ExtractHeaderItem("  text/html ; charset=x"), "text/html");
  EXPECT_EQ(ExtractHeaderItem("text/html"), "text/html");
  EXPECT_EQ(ExtractHeaderItem("; x=1"), "");
  EXPECT_EQ(ExtractHeaderItem(""), "");
}

// ---- ReplaceHeaderSubItem

struct ReplaceCase {
  const char* Value;
  const char* Name;
  const char* NewValue;
  TIdHeaderQuotingType Quote;
  const char* Expected;
  // The value that stood there before, without its quotes and escapes; empty if the parameter was
  // not there.
  const char* Old;
};

TEST(ReplaceHeaderSubItem, ReplacesAddsAndRemovesWithQuoting) {
  // The new value is trimmed first, and if nothing is left the parameter is removed, so "  " acts
  // like "". Quotes are written when the quoting type needs them, or when the replaced value had
  // them: x="y" set to z becomes x="z", although z alone needs none. Inside quotes a backslash
  // goes before a quote mark or backslash, and also before a CR under QuoteRFC822 and QuoteMIME,
  // but not under QuoteHTTP.
  const ReplaceCase LCases[] = {
      {"text/html; charset=ISO-8859-1", "charset", "utf-8", QuoteHTTP, "text/html; charset=utf-8",
       "ISO-8859-1"},
      {"text/html", "charset", "utf-8", QuoteHTTP, "text/html; charset=utf-8", ""},
      {"text/html; charset=x; a=b", "Charset", "", QuoteHTTP, "text/html; a=b", "x"},
      // Removing what is not there gives the input back untouched.
      {"text/html;charset=x", "foo", "", QuoteHTTP, "text/html;charset=x", ""},
      {"text/html; charset=x", "charset", "  ", QuoteHTTP, "text/html", "x"},
      {"a; CHARSET=x", "charset", "y", QuoteHTTP, "a; charset=y", "x"},
      {"a", "p", "  v  ", QuoteHTTP, "a; p=v", ""},
      // Other parameters are written back in the canonical form.
      {"a;x=1;y=\"2\"", "z", "3", QuoteHTTP, "a; x=1; y=\"2\"; z=3", ""},
      // No main item: the parameters are dropped.
      {"; x=1", "x", "2", QuoteHTTP, "", "1"},
      {"a; x=\"y\"", "x", "z", QuoteHTTP, "a; x=\"z\"", "y"},
      {"a; x=\"\"; y=1", "y", "2", QuoteHTTP, "a; x=\"\"; y=2", "1"},
      {"a", "p", "a b", QuoteHTTP, "a; p=\"a b\"", ""},
      {"a", "p", "a\"b", QuoteHTTP, "a; p=\"a\\\"b\"", ""},
      {"a", "p", "a\\b", QuotePlain, "a; p=\"a\\\\b\"", ""},
      {"a", "p", "a\rb", QuoteRFC822, "a; p=\"a\\\rb\"", ""},
      {"a", "p", "a\rb", QuoteMIME, "a; p=\"a\\\rb\"", ""},
      {"a", "p", "a\rb", QuoteHTTP, "a; p=\"a\rb\"", ""},
      {"a", "p", "a\x7f", QuotePlain, "a; p=\"a\x7f\"", ""},
      {"a", "p", "a/b", QuoteHTTP, "a; p=\"a/b\"", ""},
      {"a", "p", "a/b", QuotePlain, "a; p=a/b", ""},
      {"a", "p", "1.5", QuoteRFC822, "a; p=\"1.5\"", ""},
      {"a", "p", "1.5", QuoteMIME, "a; p=1.5", ""},
      {"a", "p", "x=y", QuoteMIME, "a; p=\"x=y\"", ""},
      {"a", "p", "x=y", QuoteRFC822, "a; p=x=y", ""},
      {"a", "p", "{x}", QuoteHTTP, "a; p=\"{x}\"", ""},
      {"a", "p", "{x}", QuoteMIME, "a; p={x}", ""},
  };
  for (const ReplaceCase& c : LCases) {
    // A start value that no row expects shows that the call sets the old value even when the
    // parameter was missing.
    std::string LOld = "unset";
    EXPECT_EQ(ReplaceHeaderSubItem(c.Value, c.Name, c.NewValue, LOld, c.Quote), c.Expected)
        << c.Value << " / " << c.Name << " := " << c.NewValue;
    EXPECT_EQ(LOld, c.Old) << c.Value;
    // The overload without the old value has to give the same header.
    EXPECT_EQ(ReplaceHeaderSubItem(c.Value, c.Name, c.NewValue, c.Quote), c.Expected);
  }
}

TEST(ReplaceHeaderSubItem, WrittenValuesReadBackUnchanged) {
  // All but the first hold a character that would end or change the value if it were written bare:
  // a blank, ";", a quote mark, a backslash, a tab or "/".
  const char* LValues[] = {"plain",       "two words", "semi;colon", "q\"uote",
                           "back\\slash", "tab\there", "a=b/c"};
  // QuotePlain is left out because it has no specials, so it does not promise to quote everything
  // that could be misread later.
  for (TIdHeaderQuotingType LQuote : {QuoteRFC822, QuoteMIME, QuoteHTTP})
    for (const char* LValue : LValues) {
      const std::string LHeader = ReplaceHeaderSubItem("text/plain; other=\"x;y\"", "p", LValue, LQuote);
      EXPECT_EQ(ExtractHeaderSubItem(LHeader, "p", LQuote), LValue) << LHeader;
      // The untouched parameter has a ";" inside its quotes. If rewriting "p" dropped those
      // quotes, "other" would read back under QuoteHTTP as just "x".
      EXPECT_EQ(ExtractHeaderSubItem(LHeader, "other", LQuote), "x;y") << LHeader;
    }
}

TEST(RemoveHeaderSubItems, RemovesEveryRepeatAndKeepsTheFirstValue) {
  struct TCase {
    const char* Value;
    const char* Expected;
    const char* First;
  };
  // In the first row blanks alone separate the parameters, yet all three charsets are found and
  // removed, and the remaining one is written back after "; ". The first value is reported even
  // when it is empty: charset="" followed by charset=x gives "", not "x".
  const TCase LCases[] = {
      {"e;charset=t charset=d charset=u \xF4=8", "e; \xF4=8", "t"},
      {"text/html; Charset=\"utf-8\"; level=1; CHARSET=koi8-r", "text/html; level=1", "utf-8"},
      {"text/html; charset=\"\"; charset=x", "text/html", ""},
      // Nothing to remove: the input untouched.
      {"text/html;level=1", "text/html;level=1", ""},
      // No main item: the parameters are dropped.
      {"; charset=x; a=b", "", "x"},
  };
  for (const TCase& C : LCases) {
    std::string LFirst = "unset";
    EXPECT_EQ(RemoveHeaderSubItems(C.Value, "charset", LFirst, QuoteHTTP), C.Expected) << C.Value;
    EXPECT_EQ(LFirst, C.First) << C.Value;
  }
}

// ---- Media types

TEST(MediaTypes, MatchWholeTypesOrAnySubtype) {
  struct Case {
    const char* Value;
    const char* MediaType;
    bool Expected;
  };
  // A media type without "/" matches any subtype, but the value itself must have the slash: "text"
  // does not match "text". The whole part before the slash is compared, so "texts/html" is no
  // match either.
  const Case LCases[] = {
      {"text/html", "text", true},      {"TEXT/html", "text", true},
      {"texts/html", "text", false},    {"text", "text", false},
      {"TEXT/HTML", "text/html", true}, {"text/html", "text/plain", false},
      {"text/html", "text/htm", false}, {"", "text", false},
  };
  for (const Case& c : LCases) EXPECT_EQ(MediaTypeMatches(c.Value, c.MediaType), c.Expected) << c.Value;

  // The header variants cut off the parameters and trim before they compare, so a media type that
  // appears only inside a parameter does not count. An empty list of types matches nothing.
  EXPECT_TRUE(IsHeaderMediaType(" text/html ; charset=x", "text/html"));
  EXPECT_TRUE(IsHeaderMediaType("multipart/mixed; boundary=b", "multipart"));
  EXPECT_FALSE(IsHeaderMediaType("text/html; x=application/json", "application/json"));
  EXPECT_TRUE(IsHeaderMediaTypes("application/json; charset=utf-8", {"text", "application/json"}));
  EXPECT_FALSE(IsHeaderMediaTypes("image/png", {"text", "application/json"}));
  EXPECT_FALSE(IsHeaderMediaTypes("image/png", {}));
}

TEST(MediaTypes, SplitTheMainItemAtTheFirstSlash) {
  struct Case {
    const char* Value;
    const char* Type;
    const char* SubType;
  };
  // Without a slash both parts are empty, so "plain" is not reported as a type. Only the main item
  // is searched, which is why the slash in charset=x/y plays no part, and further slashes stay in
  // the subtype.
  const Case LCases[] = {
      {"text/html; charset=x/y", "text", "html"},
      {"multipart/related/extra", "multipart", "related/extra"},
      {"plain", "", ""},
      {"/x", "", "x"},
      {"", "", ""},
  };
  for (const Case& c : LCases) {
    EXPECT_EQ(ExtractHeaderMediaType(c.Value), c.Type) << c.Value;
    EXPECT_EQ(ExtractHeaderMediaSubType(c.Value), c.SubType) << c.Value;
  }
}

// ---- ProcessPath

TEST(ProcessPath, ResolvesRelativePaths) {
  struct Case {
    const char* Base;
    const char* Path;
    const char* Delim;
    const char* Expected;
  };
  // The path is put behind the base, with a delimiter between them if needed, and each ".." takes
  // away the segment before it. For "/a/b/c/" and "../../d/" this drops c, then b, and leaves
  // "/a/d/". A ".." with nothing left to take away is just dropped, so "../../../x" from "/a/b/"
  // ends at "/x". A path that starts with the delimiter replaces the base and comes back as it is,
  // with its ".." unresolved. A single "." also stays.
  const Case LCases[] = {
      {"/a/b/", "../c", "/", "/a/c"},
      {"/a/b", "c", "/", "/a/b/c"},
      {"/a/", "", "/", "/a/"},
      {"/", "..", "/", ""},
      {"", "/abs/../x", "/", "/abs/../x"},
      {"/base/", "/abs", "/", "/abs"},
      {"/a//b/", "c", "/", "/a/b/c"},
      {"/a/b/", "./c", "/", "/a/b/./c"},
      {"/a/b/c/", "../../d/", "/", "/a/d/"},
      {"/a/b", "c/", "/", "/a/b/c/"},
      {"/a/b/", "..", "/", "/a"},
      {"/a/b/", "../../../x", "/", "/x"},
      {"/a/b/", "c//d", "/", "/a/b/c/d"},
      {"a", "b", "/", "a/b"},
      {"", "b", "/", "b"},
      {"", "", "/", ""},
      {"/a/b/", "..x", "/", "/a/x"},
      {"C:\\x\\", "..\\y", "\\", "C:\\y"},
  };
  for (const Case& c : LCases)
    EXPECT_EQ(ProcessPath(c.Base, c.Path, c.Delim), c.Expected) << c.Base << " + " << c.Path;
  // Without a third argument the delimiter is "/".
  EXPECT_EQ(ProcessPath("/a/b/", "../c"), "/a/c");
}

// ---- IdWrapText

TEST(IdWrapText, BreaksAtBreakCharactersBeyondTheWidth) {
  // The string put in at each break. Its final blank makes the next line a continuation of the
  // same header field.
  const std::string B = "\r\n ";
  // The characters after which a line may be broken.
  const std::string C = " \t,";
  struct Case {
    const char* Line;
    int Width;
    const char* Expected;
  };
  // The break goes behind the last break character that still fits, and that character stays at
  // the end of its line. With "aaaa bbbb cccc" and width 10, "aaaa bbbb " fills exactly ten
  // columns and is kept whole. With width 6 only the five columns of "aaaa " fit, so each word
  // gets its own line.
  const Case LCases[] = {
      {"", 10, ""},
      {"abc def", 20, "abc def"},
      {"aaaa bbbb cccc", 6, "aaaa \r\n bbbb \r\n cccc"},
      {"aaaa bbbb cccc", 10, "aaaa bbbb \r\n cccc"},
      // No place to break: the line stays long.
      {"abcdefghij", 3, "abcdefghij"},
      // Break characters after the break are dropped.
      {"aaaa,   bbbb", 5, "aaaa,\r\n bbbb"},
      {"aaaa\t\tbbbb", 5, "aaaa\t\r\n bbbb"},
      // Only white space goes: commas after a break are text and stay.
      {"aaaa ,,,bbbb", 6, "aaaa ,\r\n ,,\r\n bbbb"},
      {"aaaa,,,,bbbb", 5, "aaaa,\r\n ,,,\r\n bbbb"},
      {"aaaa, ,bbbb", 5, "aaaa,\r\n ,bbbb"},
      // So do control bytes, which are no break characters.
      {"aaaa \x01 bbbb", 5, "aaaa \r\n \x01 \r\n bbbb"},
      // Quoted text is never broken inside.
      {"a \"b c d e\" ff", 4, "a \r\n \"b c d e\" \r\n ff"},
      // A break already in the line restarts the column and is not doubled.
      {"aaaa\r\n bbbb cccc", 8, "aaaa\r\n bbbb \r\n cccc"},
      {"aaaa\r\n bbbb", 8, "aaaa\r\n bbbb"},
  };
  for (const Case& c : LCases) EXPECT_EQ(IdWrapText(c.Line, B, C, c.Width), c.Expected) << c.Line;
}

TEST(IdWrapText, FindsExistingBreaksWithoutRegardToCase) {
  // The column restarts after the "<br>" found in the text, which keeps its own case. "two three"
  // is nine columns against a width of 8, so a break follows "two " and is written as the caller
  // gave it, "<BR>".
  EXPECT_EQ(IdWrapText("one<br>two three", "<BR>", " ", 8), "one<br>two <BR>three");
}

// ---- ParseMetaHTTPEquiv

struct MetaCase {
  const char* Html;
  // One "name: value" entry for each http-equiv tag read.
  Strs Lines;
  // Filled from the charset attribute of a meta tag only. A charset inside the content attribute
  // stays part of the header line and leaves this empty.
  const char* CharSet;
};

TEST(ParseMetaHTTPEquiv, FindsHeaderLinesAndCharsetsInTheHead) {
  // Tags count only after <html> and then <head>, and http-equiv has to be the first attribute:
  // with name="x" before it the tag is passed over. Each charset attribute overwrites the one
  // before, so "a" then "b" gives "b", and a last tag cut off after "charset=" leaves an empty
  // name. Text that ends inside a tag still yields what was read so far.
  const MetaCase LCases[] = {
      {"<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
       "charset=ISO-8859-1\"></head></html>",
       {"Content-Type: text/html; charset=ISO-8859-1"},
       ""},
      {"<html><head><meta charset=\"utf-8\"></head>", {}, "utf-8"},
      {"<html><head><meta charset=utf-8></head>", {}, "utf-8"},
      {"<html><head><meta http-equiv=refresh content=5></head>", {"refresh: 5"}, ""},
      {"<html><head><meta http-equiv='X-UA' content='IE=edge' /></head>", {"X-UA: IE=edge"}, ""},
      {"<?xml version=\"1.0\"?><!DOCTYPE html>\n<HTML lang=en>\r\n<HEAD>\t<META HTTP-EQUIV=\"a\" "
       "CONTENT=\"1\">",
       {"a: 1"},
       ""},
      {"<html><head><meta http-equiv=\"x\" name=\"n\" content=\"1\" lang=\"en\">", {"x: 1"}, ""},
      // The charset quoted with the same mark as the whole value.
      {"<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=\"utf-8\"\">",
       {"Content-Type: text/html; charset=utf-8"},
       ""},
      {"<html><head><meta charset=\"a\"><meta charset=\"b\">", {}, "b"},
      {"<html><head><meta charset=\"a\"><meta charset=", {}, ""},
      {"<html><head><meta http-equiv=", {""}, ""},
      {"<html><head><meta http-equiv=\"a\" content=\"1\"", {"a: 1"}, ""},
      // Without "=" the tag is not read; the next one is.
      {"<html><head><meta http-equiv content=\"1\"><meta http-equiv=\"b\" content=\"2\">", {"b: 2"}, ""},
      // A bare attribute right before ">" still ends its tag.
      {"<html><head><meta http-equiv=\"a\" content><meta http-equiv=\"b\" content=\"2\">",
       {"a:", "b: 2"},
       ""},
      // The head lasts to the end of the text.
      {"<html><head></head><body><meta http-equiv=\"a\" content=\"1\">", {"a: 1"}, ""},
      {"<html><head><link rel=x><meta http-equiv=\"a\" content=\"1\">", {"a: 1"}, ""},
      // Nothing is found in these.
      {"<head><meta http-equiv=\"a\" content=\"1\"></head>", {}, ""},
      {"<html><head><meta name=\"x\" http-equiv=\"refresh\" content=\"5\">", {}, ""},
      {"<html><body><meta http-equiv=\"a\" content=\"1\">", {}, ""},
      {"<html><title>t</title><head><meta http-equiv=\"a\" content=\"1\">", {}, ""},
      {"<html><meta http-equiv=\"a\" content=\"1\">", {}, ""},
      // Comments, titles and scripts hide what is inside them.
      {"<html><head><!-- <meta http-equiv=\"a\" content=\"1\"> --><meta http-equiv=\"b\" content=\"2\">",
       {"b: 2"},
       ""},
      {"<html><head><!-- a -- b --- c ---><meta charset=x>", {}, "x"},
      {"<html><head><!-- <meta charset=x> -> still inside", {}, ""},
      {"<html><head><script>var s = \"<meta http-equiv='a' content='1'>\";</script>"
       "<meta http-equiv=\"b\" content=\"2\">",
       {"b: 2"},
       ""},
      {"<html><head><title>a <meta http-equiv=\"x\" content=\"1\"> b</title><meta http-equiv=\"c\" "
       "content=\"3\">",
       {"c: 3"},
       ""},
      {"<html><head><script><meta charset=x>", {}, ""},
      {"", {}, ""},
      {"<", {}, ""},
  };
  for (const MetaCase& c : LCases) {
    TStringStream LStream(c.Html);
    TStringList LList;
    // Shows that the parser clears the name at the start, so a page without a charset does not
    // keep the value from an earlier call.
    std::string LCharSet = "previous";
    ParseMetaHTTPEquiv(&LStream, &LList, LCharSet);
    EXPECT_EQ(Lines(LList), c.Lines) << c.Html;
    EXPECT_EQ(LCharSet, c.CharSet) << c.Html;
  }
}

TEST(ParseMetaHTTPEquiv, ReadsTheWholeStreamAndWorksWithoutAList) {
  TStringStream LStream("<html><head><meta http-equiv=\"a\" content=\"1\"><meta charset=\"utf-8\">");
  // With the position at the end, a parser that read on from there would find nothing. It has to
  // go back to the start by itself, and it leaves the position at the end.
  LStream.Seek(0, soEnd);
  std::string LCharSet;
  ParseMetaHTTPEquiv(&LStream, nullptr, LCharSet);
  EXPECT_EQ(LCharSet, "utf-8");
  EXPECT_EQ(LStream.GetPosition(), LStream.GetSize());

  LCharSet = "x";
  // A null stream is accepted, and the charset is still cleared.
  ParseMetaHTTPEquiv(nullptr, nullptr, LCharSet);
  EXPECT_EQ(LCharSet, "");
}

TEST(ParseMetaHTTPEquiv, BytesAboveAsciiPassUnchanged) {
  // The title mixes a two-byte UTF-8 sequence with a lone \xE9, which is not valid UTF-8. Decoding
  // the page on the way would change at least one of them.
  TStringStream LStream("<html><head><meta http-equiv=\"X-Title\" content=\"Z\xC3\xBCrich \xE9\">");
  TStringList LList;
  std::string LCharSet;
  ParseMetaHTTPEquiv(&LStream, &LList, LCharSet);
  EXPECT_EQ(Lines(LList), (Strs{"X-Title: Z\xC3\xBCrich \xE9"}));
}

// Records the update depth at each addition, and can fail an addition.
class TRecordingList : public TStringList {
 public:
  int Add(const std::string& AValue) override {
    // Recorded before the possible throw, so failed additions leave a depth too.
    FDepths.push_back(UpdateCount());
    if (FFail) throw std::runtime_error("full");
    return TStringList::Add(AValue);
  }
  std::vector<int> FDepths;
  bool FFail = false;
};

TEST(ParseMetaHTTPEquiv, HoldsTheListInUpdateModeAndKeepsItsEntries) {
  const char* LHtml =
      "<html><head><meta http-equiv=\"a\" content=\"1\"><meta http-equiv=\"b\" content=\"2\">";
  TRecordingList LList;
  // Calls the base method directly, so this entry leaves no depth in FDepths and the two values
  // checked below come from the parser alone.
  LList.TStringList::Add("old: 0");
  std::string LCharSet;
  TStringStream LStream(LHtml);
  ParseMetaHTTPEquiv(&LStream, &LList, LCharSet);
  EXPECT_EQ(Lines(LList), (Strs{"old: 0", "a: 1", "b: 2"}));
  // A depth of 1 at both additions means that the parser opens the update before it adds and does
  // not nest it.
  EXPECT_EQ(LList.FDepths, (std::vector<int>{1, 1}));
  EXPECT_EQ(LList.UpdateCount(), 0);

  LList.FFail = true;
  TStringStream LStream2(LHtml);
  // The exception from Add reaches the caller, but the update must be closed on the way out.
  // Otherwise the count would stay at 1 and the list would remain in update mode.
  EXPECT_THROW(ParseMetaHTTPEquiv(&LStream2, &LList, LCharSet), std::runtime_error);
  EXPECT_EQ(LList.UpdateCount(), 0);
}

// ---- Charset names

// Restores the callback whatever a test leaves in it.
class CharsetNames : public ::testing::Test {
 protected:
  // The callback is global and may capture locals of a test by reference, as the one filling
  // LAsked does. Left in place, it would be called by later tests after those locals are gone.
  void TearDown() override { GIdEncodingNeeded = nullptr; }
};

TEST_F(CharsetNames, KnownNamesGiveTheSharedEncodings) {
  // The comparison is by pointer: known names return the one shared object, not an equal copy.
  for (const char* LName : {"UTF-8", "utf8", "Utf-8"})
    EXPECT_EQ(CharsetToEncoding(LName), IdTextEncoding_UTF8()) << LName;
  EXPECT_EQ(CharsetToEncoding("us-ascii"), IdTextEncoding_ASCII());
  EXPECT_EQ(CharsetToEncoding("UTF-16BE"), IdTextEncoding_UTF16BE());
  // The name without a byte order is taken as little-endian.
  EXPECT_EQ(CharsetToEncoding("utf-16"), IdTextEncoding_UTF16LE());
}

TEST_F(CharsetNames, EmptyAndUnusableNamesFallBackToEightBit) {
  for (const char* LName : {"", "x-unknown", "no such charset", "UTF-8\"junk"}) {
    // Declared outside the macro so that the result can be checked after the call. The fallback is
    // an encoding, never null, for each of these names.
    IIdTextEncodingPtr LEncoding;
    EXPECT_NO_THROW(LEncoding = CharsetToEncoding(LName)) << LName;
    EXPECT_EQ(LEncoding, IdTextEncoding_8Bit()) << LName;
  }
}

TEST_F(CharsetNames, OtherNamesGiveNewConverterEncodings) {
  const IIdTextEncodingPtr LFirst = CharsetToEncoding("ISO-8859-1");
  const IIdTextEncodingPtr LSecond = CharsetToEncoding("ISO-8859-1");
  ASSERT_TRUE(LFirst);
  EXPECT_NE(LFirst, LSecond);
  // Needed because the 8-bit fallback would also turn the byte 0xFC into U+00FC, so the text check
  // alone could not tell the two apart. The KOI8-R line can: there 0xC1 is U+0430, whereas 8-bit
  // would give U+00C1.
  EXPECT_NE(LFirst, IdTextEncoding_8Bit());
  EXPECT_EQ(LFirst->GetString(TIdBytes{0x5A, 0xFC}), u"Z\u00FC");
  EXPECT_EQ(CharsetToEncoding("KOI8-R")->GetString(TIdBytes{0xC1}), u"\u0430");
}

TEST_F(CharsetNames, TheCallbackComesFirst) {
  std::vector<std::string> LAsked;
  // The callback gets the name exactly as the caller wrote it. "utf-8" is answered here with
  // ASCII, while "UTF-8" gets null and so goes on to the built-in lookup. An exception from the
  // callback does not reach the caller but leads to the 8-bit encoding.
  GIdEncodingNeeded = [&](const std::string& AName) -> IIdTextEncodingPtr {
    LAsked.push_back(AName);
    if (AName == "utf-8") return IdTextEncoding_ASCII();
    if (AName == "boom") throw std::runtime_error("callback failed");
    return nullptr;
  };
  EXPECT_EQ(CharsetToEncoding("utf-8"), IdTextEncoding_ASCII());
  EXPECT_EQ(CharsetToEncoding("UTF-8"), IdTextEncoding_UTF8());
  EXPECT_EQ(CharsetToEncoding("x-unknown"), IdTextEncoding_8Bit());
  EXPECT_EQ(CharsetToEncoding("boom"), IdTextEncoding_8Bit());
  EXPECT_EQ(CharsetToEncoding(""), IdTextEncoding_8Bit());
  // The empty name is missing here because it goes straight to the fallback without asking the
  // callback.
  EXPECT_EQ(LAsked, (Strs{"utf-8", "UTF-8", "x-unknown", "boom"}));
}

TEST_F(CharsetNames, ContentTypeNamesTheEncodingByItsCharsetParameter) {
  EXPECT_EQ(ContentTypeToEncoding("application/json; charset=utf-8", QuoteHTTP), IdTextEncoding_UTF8());
  EXPECT_EQ(ContentTypeToEncoding("text/plain; CHARSET=\"US-ASCII\"", QuoteMIME), IdTextEncoding_ASCII());
  // A content type without a charset is treated like an empty name.
  EXPECT_EQ(ContentTypeToEncoding("application/json", QuoteHTTP), IdTextEncoding_8Bit());
  EXPECT_EQ(ContentTypeToEncoding("", QuoteHTTP), IdTextEncoding_8Bit());
}

TEST_F(CharsetNames, ReadingDecodesWithTheCharsetFromThePosition) {
  TStringStream LStream("xZ\xC3\xBCrich");
  // Skips the "x", which must not appear in the results. Reading runs to the end of the stream, so
  // the position is set again before each further read.
  LStream.SetPosition(1);
  // Re-encoded with the default (ASCII) encoding: "?" for the umlaut.
  EXPECT_EQ(ReadStringAsCharset(&LStream, "utf-8"), "Z?rich");
  EXPECT_EQ(LStream.GetPosition(), LStream.GetSize());

  LStream.SetPosition(1);
  EXPECT_EQ(ReadStringAsCharset(&LStream, "utf-8", IdTextEncoding_UTF8()), "Z\xC3\xBCrich");
  LStream.SetPosition(1);
  EXPECT_EQ(ReadStringAsContentType(&LStream, "text/plain; charset=utf-8", QuoteHTTP, IdTextEncoding_UTF8()),
            "Z\xC3\xBCrich");
  // Unknown charset: the 8-bit reading keeps every byte as a character.
  LStream.SetPosition(1);
  EXPECT_EQ(ReadStringAsCharset(&LStream, "x-unknown", IdTextEncoding_8Bit()), "Z\xC3\xBCrich");
  // An ASCII charset is the default encoding itself; the text is ASCII all
  // the same, whatever bytes a body labelled so holds.
  for (const char* LCharset : {"us-ascii", "ASCII", "ANSI_X3.4-1968"}) {
    LStream.SetPosition(1);
    // Two question marks, where the UTF-8 reading gave one: under ASCII the bytes C3 and BC are
    // two unusable characters, not one umlaut.
    EXPECT_EQ(ReadStringAsCharset(&LStream, LCharset), "Z??rich") << LCharset;
    LStream.SetPosition(1);
    EXPECT_EQ(ReadStringAsContentType(&LStream, std::string("text/plain; charset=") + LCharset, QuoteHTTP),
              "Z??rich")
        << LCharset;
  }
}

TEST_F(CharsetNames, ReadingIntoAListReplacesItsLines) {
  TStringList LList;
  LList.Add("old");
  TStringStream LStream("a\r\nb\nc");
  ReadStringsAsCharset(&LStream, &LList, "us-ascii");
  // The earlier entry is gone, and both CRLF and a bare LF end a line.
  EXPECT_EQ(Lines(LList), (Strs{"a", "b", "c"}));

  // The length is given because the text holds zero bytes, at which a plain literal would end. The
  // eight bytes are a byte order mark and three two-byte characters: x, a line feed and y.
  TStringStream LStream2(std::string("\xFE\xFF\x00x\x00\n\x00y", 8));
  // Starts the reading behind the byte order mark.
  LStream2.SetPosition(2);
  ReadStringsAsContentType(&LStream2, &LList, "text/plain; charset=UTF-16BE", QuoteHTTP);
  EXPECT_EQ(Lines(LList), (Strs{"x", "y"}));
}

TEST_F(CharsetNames, WritingEncodesWithTheCharset) {
  TStringStream LStream;
  // The last argument says how the bytes of the string are encoded, the charset how they are
  // written: C3 BC is read as one umlaut and goes out as the single byte FC.
  WriteStringAsCharset(&LStream, "Z\xC3\xBCrich", "ISO-8859-1", IdTextEncoding_UTF8());
  EXPECT_EQ(LStream.DataString(), "Z\xFCrich");

  TStringStream LEmpty;
  // Empty text writes nothing at all, not even a byte order mark.
  WriteStringAsCharset(&LEmpty, "", "utf-16be");
  WriteStringAsContentType(&LEmpty, "", "text/plain; charset=utf-16be", QuoteHTTP);
  EXPECT_EQ(LEmpty.GetSize(), 0);

  TStringStream LWide;
  WriteStringAsContentType(&LWide, "ab", "text/plain; charset=\"utf-16be\"", QuoteMIME,
                           IdTextEncoding_ASCII());
  // The literal is in pieces because "\x00a" in one piece would be read as a single escape, the
  // byte 0x0A. The length 4 keeps the zero bytes.
  EXPECT_EQ(LWide.DataString(), std::string("\x00"
                                            "a"
                                            "\x00"
                                            "b",
                                            4));

  TStringList LList;
  LList.Add("a");
  LList.Add("b");
  TStringStream LLines;
  WriteStringsAsCharset(&LLines, &LList, "us-ascii");
  // Without a charset the 8-bit encoding is used, which gives the same bytes for ASCII text. Every
  // line, the last one too, is written with a line feed behind it.
  WriteStringsAsContentType(&LLines, &LList, "text/plain", QuoteHTTP);
  EXPECT_EQ(LLines.DataString(), "a\nb\na\nb\n");
}

}  // namespace

// ---- RefuseLineBreak

namespace {
// A type of its own shows that the template throws the class the caller names, not just the base
// class.
class ETestRefusal : public EIdException {
 public:
  using EIdException::EIdException;
};
}  // namespace

TEST(RefuseLineBreak, RefusesCRLFAndNulAnywhereWithTheCallersMessage) {
  const struct {
    // A std::string and not a char pointer, so that a row can hold a zero byte.
    std::string Value;
    bool Refused;
  } LCases[] = {
      {"", false},
      {"plain value \t with blanks", false},
      {"\r", true},
      {"a\rb", true},
      {"a\nb", true},
      {"end\n", true},
      {std::string("a\0b", 3), true},
      {std::string("\0", 1), true},
      {"\xC3\xA9t\xC3\xA9", false},
  };
  for (const auto& LCase : LCases) {
    // Prints the value with its control characters escaped, so a failing row can be recognised.
    SCOPED_TRACE(testing::PrintToString(LCase.Value));
    EXPECT_EQ(HasLineBreakOrNul(LCase.Value), LCase.Refused);
    if (!LCase.Refused) {
      EXPECT_NO_THROW(RefuseLineBreak("unused", LCase.Value));
      EXPECT_NO_THROW(RefuseLineBreak<ETestRefusal>("unused %s", "x", LCase.Value));
      continue;
    }
    try {
      RefuseLineBreak<ETestRefusal>("The %s has a line break", "user name", LCase.Value);
      // Reached only when nothing was thrown. The catch below takes only the refusal, so this
      // failure is not hidden by it.
      ADD_FAILURE() << "not refused";
    } catch (const ETestRefusal& E) {
      // The name passed as the second argument takes the place of "%s" in the message.
      EXPECT_EQ(E.Message(), "The user name has a line break");
    }
    try {
      RefuseLineBreak("Refused as it is", LCase.Value);
      // Without a type argument the function throws EIdException and uses the message as it
      // stands.
      ADD_FAILURE() << "not refused";
    } catch (const EIdException& E) {
      EXPECT_EQ(E.Message(), "Refused as it is");
    }
  }
}
