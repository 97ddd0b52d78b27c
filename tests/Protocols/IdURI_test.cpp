/*
 * Pins down with expected values how TIdURI splits a URL into parts, rebuilds it, and escapes and
 * unescapes text, and how the reference and UTF-16 helpers behave. The larger tables are
 * value-parameterised: a struct holds one row, PrintTo shows its input when the row fails, and a
 * TEST_P body runs once per row. The smaller tables are local arrays walked in a loop, where
 * non-fatal checks let the remaining rows run. Some tests feed one result into another call: a
 * rebuilt URL is parsed again, and encoded text is decoded again.
 */
#include "IdURI.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "IdGlobal.h"

// ---------------------------------------------------------------- parsing

struct TParseCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores, as GoogleTest demands.
  const char* FWhat;
  std::string FInput;
  // The parts are held without their delimiters: port "8080" has no colon, host "::1" no brackets,
  // bookmark "frag" no '#'. The path is the exception and keeps its slashes, so path and document
  // can simply be joined.
  std::string FProtocol, FUsername, FPassword, FHost, FPort, FPath, FDocument, FParams, FBookmark;
  // Id_IPv6 is expected only where the host stood in a closed pair of brackets; an empty or
  // relative URL gives Id_IPv4.
  TIdIPVersion FIPVersion;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TParseCase. Without it a failing row would be shown as the raw bytes of the struct.
void PrintTo(const TParseCase& C, std::ostream* os) {
  *os << C.FInput;
}

class URIParse : public testing::TestWithParam<TParseCase> {};

TEST_P(URIParse, SplitsIntoParts) {
  const TParseCase& C = GetParam();
  TIdURI LURI(C.FInput);
  EXPECT_EQ(C.FProtocol, LURI.GetProtocol());
  EXPECT_EQ(C.FUsername, LURI.GetUsername());
  EXPECT_EQ(C.FPassword, LURI.GetPassword());
  EXPECT_EQ(C.FHost, LURI.GetHost());
  EXPECT_EQ(C.FPort, LURI.GetPort());
  EXPECT_EQ(C.FPath, LURI.GetPath());
  EXPECT_EQ(C.FDocument, LURI.GetDocument());
  EXPECT_EQ(C.FParams, LURI.GetParams());
  EXPECT_EQ(C.FBookmark, LURI.GetBookmark());
  EXPECT_EQ(C.FIPVersion, LURI.GetIPVersion());

  // Assigning again replaces every part, also on an object that held
  // another URL.
  TIdURI LReused("ftp://u:p@[::2]:1/x/y?z#w");
  // The URL held before has a user, password, IPv6 host, port, query and bookmark, so a part that
  // SetURI failed to reset would show. For the empty input, for example, the host must go from
  // "::2" to "" and the version back to Id_IPv4.
  LReused.SetURI(C.FInput);
  EXPECT_EQ(C.FHost, LReused.GetHost());
  EXPECT_EQ(C.FUsername, LReused.GetUsername());
  EXPECT_EQ(C.FPassword, LReused.GetPassword());
  EXPECT_EQ(C.FPort, LReused.GetPort());
  // Only the joined text is compared here; where the path ends and the document starts was checked
  // on LURI above.
  EXPECT_EQ(C.FPath + C.FDocument, LReused.GetPath() + LReused.GetDocument());
  EXPECT_EQ(C.FParams, LReused.GetParams());
  EXPECT_EQ(C.FBookmark, LReused.GetBookmark());
  EXPECT_EQ(C.FIPVersion, LReused.GetIPVersion());
}

// The bookmark is cut at the first '#' and the query at the first '?' before it: "p?a=1?b#f#g"
// gives "p", "a=1?b" and "f#g". User information ends at the last '@' and is split at its first
// colon, so "a@b:c:d@host" gives user "a@b" and password "c:d". A password without a user is
// dropped. An opening bracket that is never closed is an ordinary host character, so "[::1" is
// split at its first colon into host "[" and port ":1".
INSTANTIATE_TEST_SUITE_P(
    Cases, URIParse,
    testing::Values(
        // clang-format off
        //        what                       input                                               proto    user   pass  host     port    path      doc         params      bookmark
        TParseCase{"Everything",          "http://us:pw@host:8080/a/b/doc.html?x=1&y=2#frag", "http",  "us",  "pw", "host",  "8080", "/a/b/",  "doc.html", "x=1&y=2",  "frag",  Id_IPv4},
        TParseCase{"HostOnly",            "http://host",                                      "http",  "",    "",   "host",  "",     "/",      "",         "",         "",      Id_IPv4},
        TParseCase{"QueryRightAfterHost", "http://host?key=value",                            "http",  "",    "",   "host",  "",     "/",      "",         "key=value", "",     Id_IPv4},
        TParseCase{"FragmentAfterHost",   "http://host#top",                                  "http",  "",    "",   "host",  "",     "/",      "",         "",         "top",   Id_IPv4},
        TParseCase{"EmptyPort",           "http://host:/x",                                   "http",  "",    "",   "host",  "",     "/",      "x",        "",         "",      Id_IPv4},
        TParseCase{"PortDigitsNotChecked","http://host:8x/",                                  "http",  "",    "",   "host",  "8x",   "/",      "",         "",         "",      Id_IPv4},
        TParseCase{"SchemeAsWritten",     "HTTPS://Host/A/b",                                 "HTTPS", "",    "",   "Host",  "",     "/A/",    "b",        "",         "",      Id_IPv4},
        TParseCase{"IPv6WithPort",        "http://[::1]:8080/x",                              "http",  "",    "",   "::1",   "8080", "/",      "x",        "",         "",      Id_IPv6},
        TParseCase{"IPv6WithoutPort",     "http://[fe80::1%25eth0]/",                         "http",  "",    "",   "fe80::1%25eth0", "", "/",   "",         "",         "",      Id_IPv6},
        TParseCase{"IPv6WithUser",        "http://u@[::1]:1/",                                "http",  "u",   "",   "::1",   "1",    "/",      "",         "",         "",      Id_IPv6},
        TParseCase{"UnclosedBracket",     "http://[::1/x",                                    "http",  "",    "",   "[",     ":1",   "/",      "x",        "",         "",      Id_IPv4},
        TParseCase{"UserWithoutPassword", "http://user@host/",                                "http",  "user", "",  "host",  "",     "/",      "",         "",         "",      Id_IPv4},
        TParseCase{"PasswordWithoutUser", "http://:secret@host/",                             "http",  "",    "",   "host",  "",     "/",      "",         "",         "",      Id_IPv4},
        TParseCase{"LastAtEndsUserInfo",  "http://a@b:c:d@host/",                             "http",  "a@b", "c:d", "host", "",     "/",      "",         "",         "",      Id_IPv4},
        TParseCase{"FirstQuestionMark",   "http://h/p?a=1?b#f#g",                             "http",  "",    "",   "h",     "",     "/",      "p",        "a=1?b",    "f#g",   Id_IPv4},
        TParseCase{"QuestionMarkInFragment", "http://h/page#sec?x",                           "http",  "",    "",   "h",     "",     "/",      "page",     "",         "sec?x", Id_IPv4},
        TParseCase{"SchemeInQueryKept",   "http://h/r?u=http://x/y",                          "http",  "",    "",   "h",     "",     "/",      "r",        "u=http://x/y", "",  Id_IPv4},
        TParseCase{"ProtocolRelative",    "//host/x",                                         "",      "",    "",   "host",  "",     "/",      "x",        "",         "",      Id_IPv4},
        TParseCase{"ProtocolRelativeDeep","//u:p@host:81/a/b?q",                              "",      "u",   "p",  "host",  "81",   "/a/",    "b",        "q",        "",      Id_IPv4},
        TParseCase{"RelativeAbsolutePath","/dir/page.php?q=1",                                "",      "",    "",   "",      "",     "/dir/",  "page.php", "q=1",      "",      Id_IPv4},
        TParseCase{"RelativeNoSlash",     "page.php#top",                                     "",      "",    "",   "",      "",     "",       "page.php", "",         "top",   Id_IPv4},
        TParseCase{"RelativeDirectory",   "dir/sub/",                                         "",      "",    "",   "",      "",     "dir/sub/", "",       "",         "",      Id_IPv4},
        TParseCase{"RelativeWithSchemeInQuery", "/login?next=http://evil/x",                  "",      "",    "",   "",      "",     "/",      "login",    "next=http://evil/x", "", Id_IPv4},
        TParseCase{"NotAScheme",          "mailto:a@b",                                       "",      "",    "",   "",      "",     "",       "mailto:a@b", "",       "",      Id_IPv4},
        TParseCase{"BackslashesInPath",   "http://host\\a\\b\\c.html?x=\\y#\\z",               "http",  "",    "",   "host",  "",     "/a/b/",  "c.html",   "x=\\y",    "\\z",   Id_IPv4},
        TParseCase{"BackslashesRelative", "\\dir\\f?t=12:00\\x",                              "",      "",    "",   "",      "",     "/dir/",  "f",        "t=12:00\\x", "",    Id_IPv4},
        TParseCase{"Empty",               "",                                                 "",      "",    "",   "",      "",     "",       "",         "",         "",      Id_IPv4}  // clang-format on
        ),
    [](const testing::TestParamInfo<TParseCase>& I) { return std::string(I.param.FWhat); });

// ---------------------------------------------------------------- rebuilding

struct TRebuildCase {
  std::string FInput;
  std::string FFull;   // with user information and bookmark
  std::string FPlain;  // URI read: without either
};

void PrintTo(const TRebuildCase& C, std::ostream* os) {
  *os << C.FInput;
}

// No name generator is given for this suite, so its tests are named by row number, and a row put
// in the middle renumbers those after it.
class URIRebuild : public testing::TestWithParam<TRebuildCase> {};

TEST_P(URIRebuild, FullAndPlainForms) {
  const TRebuildCase& C = GetParam();
  TIdURI LURI(C.FInput);
  EXPECT_EQ(C.FFull, LURI.GetFullURI());
  EXPECT_EQ(C.FPlain, LURI.GetURI());
  // The rebuilt form parses to the same parts.
  TIdURI LAgain(C.FFull);
  EXPECT_EQ(C.FFull, LAgain.GetFullURI());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, URIRebuild,
    testing::Values(TRebuildCase{"http://us:pw@host:8080/a/b/doc.html?x=1&y=2#frag",
                                 "http://us:pw@host:8080/a/b/doc.html?x=1&y=2#frag",
                                 "http://host:8080/a/b/doc.html?x=1&y=2"},
                    TRebuildCase{"http://host:80/", "http://host/", "http://host/"},
                    TRebuildCase{"http://host:8080/", "http://host:8080/", "http://host:8080/"},
                    TRebuildCase{"HTTPS://host:443/x", "HTTPS://host/x", "HTTPS://host/x"},
                    TRebuildCase{"https://host:80/", "https://host:80/", "https://host:80/"},
                    TRebuildCase{"http://host:443/", "http://host:443/", "http://host:443/"},
                    TRebuildCase{"Ftp://host:21/f", "Ftp://host/f", "Ftp://host/f"},
                    TRebuildCase{"ftp://host:2121/f", "ftp://host:2121/f", "ftp://host:2121/f"},
                    TRebuildCase{"gopher://host:70/", "gopher://host:70/", "gopher://host:70/"},
                    TRebuildCase{"http://host:080/", "http://host:080/", "http://host:080/"},
                    TRebuildCase{"http://[::1]:8080/x", "http://[::1]:8080/x", "http://[::1]:8080/x"},
                    TRebuildCase{"http://[::1]:80/x", "http://[::1]/x", "http://[::1]/x"},
                    TRebuildCase{"http://user@host/#", "http://user@host/", "http://host/"},
                    TRebuildCase{"http://:pw@host/", "http://host/", "http://host/"},
                    TRebuildCase{"http://host", "http://host/", "http://host/"},
                    TRebuildCase{"http://host?key=value", "http://host/?key=value", "http://host/?key=value"},
                    TRebuildCase{"http://host/p?#f", "http://host/p#f", "http://host/p"}));

// The two options act independently, and the empty set gives the same text as GetURI. Called
// without an argument, GetFullURI includes both, as the rebuild table shows.
TEST(URI, OptionalFieldsChooseUserInformationAndBookmark) {
  TIdURI LURI("http://u:p@h/d?q#b");
  EXPECT_EQ("http://h/d?q", LURI.GetFullURI(TIdURIOptionalFields{}));
  EXPECT_EQ("http://u:p@h/d?q", LURI.GetFullURI(TIdURIOptionalFields{ofAuthInfo}));
  EXPECT_EQ("http://h/d?q#b", LURI.GetFullURI(TIdURIOptionalFields{ofBookmark}));
  EXPECT_EQ("http://u:p@h/d?q#b", LURI.GetFullURI(TIdURIOptionalFields{ofAuthInfo, ofBookmark}));
  EXPECT_EQ("/d?q", LURI.GetPathAndParams());
}

// Setters take parts in the form parsing stores them, without delimiters; rebuilding puts in the
// "://", '@', ':', '?' and '#'.
TEST(URI, FieldsSetOneByOne) {
  TIdURI LURI;
  // Unlike the rebuilding calls, this one needs neither protocol nor host and gives an empty
  // string on an empty object.
  EXPECT_EQ("", LURI.GetPathAndParams());
  LURI.SetProtocol("http");
  LURI.SetHost("fe80::2");
  // The host was given bare. With the version set to IPv6 the rebuilt text has it in brackets,
  // which keep the address's own colons apart from the one before port 81.
  LURI.SetIPVersion(Id_IPv6);
  LURI.SetPort("81");
  LURI.SetPath("/p/");
  LURI.SetDocument("d");
  LURI.SetParams("a=1");
  // With no password set, the user information is "u@", without a colon.
  LURI.SetUsername("u");
  LURI.SetBookmark("b");
  EXPECT_EQ("http://u@[fe80::2]:81/p/d?a=1#b", LURI.GetFullURI());
  EXPECT_EQ("http://[fe80::2]:81/p/d?a=1", LURI.GetURI());
  EXPECT_EQ("/p/d?a=1", LURI.GetPathAndParams());
}

TEST(URI, RebuildWithoutProtocolOrHostRaises) {
  struct TCase {
    std::string FInput;
    const char* FMessage;
  };
  const TCase LCases[] = {
      {"//host/x", "Protocol field is empty"},
      {"/dir/page.php?q=1", "Protocol field is empty"},
      {"", "Protocol field is empty"},
      {"http:///x", "Host field is empty"},
      {"http://user@:80/", "Host field is empty"},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.FInput);
    TIdURI LURI(C.FInput);
    // Each lambda has a type of its own, while a braced list needs one element type, hence the
    // std::function wrappers. Both calls then go through the same try block and must raise the
    // same message.
    for (const std::function<void()>& LCall :
         {std::function<void()>([&] { LURI.GetFullURI(); }), std::function<void()>([&] { LURI.GetURI(); })}) {
      try {
        LCall();
        // Reached only when the call returned normally. It records a failure without leaving the
        // loop, so the other cases still run.
        ADD_FAILURE() << "no exception";
      } catch (const EIdURIException& E) {
        EXPECT_STREQ(C.FMessage, E.Message().c_str());
      }
    }
  }
  // An EIdURIException is one of the networking layer's exceptions.
  TIdURI LRelative("/x");
  // EXPECT_THROW also accepts a derived class, so this holds as long as EIdURIException can be
  // caught as EIdException.
  EXPECT_THROW(LRelative.GetURI(), EIdException);
}

// The change runs from the start of the path to the first '?' or '#'. Two slashes or backslashes
// right after the scheme's colon are kept as written, so http:\\h\a becomes http:\\h/a, while
// x:\a\b has only one there and becomes x:/a/b. A colon in the query, as in "t=1:2", is not taken
// for the end of a scheme.
TEST(URI, NormalizePathTurnsBackslashesInThePathPartOnly) {
  struct TCase {
    std::string FIn, FOut;
  } const LCases[] = {
      {"http://h\\a\\b?c\\d#e\\f", "http://h/a/b?c\\d#e\\f"},
      {"http:\\\\h\\a", "http:\\\\h/a"},
      {"http:/\\h\\a", "http:/\\h/a"},
      {"\\a\\b", "/a/b"},
      {"\\a#\\b?\\c", "/a#\\b?\\c"},
      {"\\a?t=1:2\\3", "/a?t=1:2\\3"},
      {"x:\\a\\b", "x:/a/b"},
      {"", ""},
  };
  for (const TCase& C : LCases) {
    // NormalizePath edits its argument in place and the table is const, so it works on a copy.
    std::string S = C.FIn;
    TIdURI::NormalizePath(S);
    EXPECT_EQ(C.FOut, S) << C.FIn;
  }
}

// ------------------------------------------------------------ references

TEST(URIReference, RemoveDotSegments) {
  // In "/a/b/c/./../../g" the "." goes, the two ".." take away "c" and "b", and "/a/g" is left. A
  // ".." with nothing left to remove is dropped, so "/b/c/../../../g" stops at the root with "/g".
  // Names that merely contain dots, such as "..g", and empty segments, as in "g//h", are kept. A
  // final "." or ".." leaves the slash before it.
  struct TCase {
    const char* FIn;
    const char* FOut;
  } const LCases[] = {
      // RFC 3986 5.2.4's two worked examples.
      {"/a/b/c/./../../g", "/a/g"},
      {"mid/content=5/../6", "mid/6"},
      {"/b/c/.", "/b/c/"},
      {"/b/c/..", "/b/"},
      {"/b/c/./g", "/b/c/g"},
      {"/b/c/../../../g", "/g"},
      {"/b/c/..g", "/b/c/..g"},
      {"/b/c/g..", "/b/c/g.."},
      {"/b/c/./../g", "/b/g"},
      {"/b/c/g/./h", "/b/c/g/h"},
      {"/b/c/g//h", "/b/c/g//h"},
      {"../x", "x"},
      {"./x", "x"},
      {".", ""},
      {"..", ""},
      {"/", "/"},
      {"", ""},
  };
  for (const TCase& C : LCases) EXPECT_EQ(detail::RemoveDotSegments(C.FIn), C.FOut) << C.FIn;
}

// A scheme starts with a letter, goes on with letters, digits, '+', '-' or '.', and ends at a
// colon; anything else before the colon means there is none, and the result is empty. It comes
// back in the case it was written in. This differs from parsing with TIdURI, which finds no
// protocol in "mailto:a@b" because no "//" follows the colon.
TEST(URIReference, SchemeOfAReference) {
  struct TCase {
    const char* FIn;
    const char* FScheme;
  } const LCases[] = {
      {"g:h", "g"},
      {"http://a/b", "http"},
      {"HTTPS://a/", "HTTPS"},
      {"mailto:x@example.org", "mailto"},
      {"a+b-c.d:x", "a+b-c.d"},
      {"git+ssh://h/r", "git+ssh"},
      {"g", ""},
      {"./g:h", ""},
      {"/g:h", ""},
      {"?q=a:b", ""},
      {"#a:b", ""},
      {"1a:b", ""},
      {"a b:c", ""},
      {":x", ""},
      {"", ""},
  };
  for (const TCase& C : LCases) EXPECT_EQ(detail::ReferenceScheme(C.FIn), C.FScheme) << C.FIn;
}

// ---------------------------------------------------------------- encoding

struct TEncodeCase {
  std::string FIn;
  std::string FParams;  // ParamsEncode
  std::string FPath;    // PathEncode
};

// Some inputs hold control bytes, a NUL or invalid UTF-8; PrintToString shows these as escapes,
// where writing them raw would garble the report.
void PrintTo(const TEncodeCase& C, std::ostream* os) {
  *os << testing::PrintToString(C.FIn);
}

class URIEncode : public testing::TestWithParam<TEncodeCase> {};

TEST_P(URIEncode, ParamsAndPath) {
  const TEncodeCase& C = GetParam();
  EXPECT_EQ(C.FParams, TIdURI::ParamsEncode(C.FIn));
  EXPECT_EQ(C.FPath, TIdURI::PathEncode(C.FIn));
  // Naming the encodings the defaults stand for changes nothing.
  EXPECT_EQ(C.FParams, TIdURI::ParamsEncode(C.FIn, IdTextEncoding_UTF8(), IdTextEncoding_UTF8()));
}

// A '%' followed by two hex digits is taken for a finished escape and kept, so "%41%4a" is
// unchanged; any other '%' is escaped, turning "%4" into "%254". The two encoders differ here only
// on '+', which PathEncode turns into "%2B" and ParamsEncode leaves. Byte 0x7F passes through
// unescaped. Inputs with a NUL are built as std::string with a length, since a plain literal would
// end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, URIEncode,
    testing::Values(TEncodeCase{"", "", ""}, TEncodeCase{"a b&c=d", "a%20b&c=d", "a%20b&c=d"},
                    TEncodeCase{"100%", "100%25", "100%25"}, TEncodeCase{"%41%4a", "%41%4a", "%41%4a"},
                    TEncodeCase{"%4", "%254", "%254"}, TEncodeCase{"%zz%4g", "%25zz%254g", "%25zz%254g"},
                    TEncodeCase{"a+b", "a+b", "a%2Bb"}, TEncodeCase{"&=+/?:", "&=+/?:", "&=%2B/?:"},
                    TEncodeCase{"*<>#%\"{}|\\^[]`", "%2A%3C%3E%23%25%22%7B%7D%7C%5C%5E%5B%5D%60",
                                "%2A%3C%3E%23%25%22%7B%7D%7C%5C%5E%5B%5D%60"},
                    TEncodeCase{"!$'(),-.;@_~", "!$'(),-.;@_~", "!$'(),-.;@_~"},
                    TEncodeCase{std::string("\x01\t\n\x1F\x7F", 5), "%01%09%0A%1F\x7F", "%01%09%0A%1F\x7F"},
                    TEncodeCase{std::string(1, '\0') + "x", "%00x", "%00x"},
                    TEncodeCase{"caf\xC3\xA9", "caf%C3%A9", "caf%C3%A9"},
                    TEncodeCase{"\xF0\x9F\x98\x80!", "%F0%9F%98%80!", "%F0%9F%98%80!"},
                    // Bytes that are not UTF-8 are escaped one by one, not lost.
                    TEncodeCase{"a\xFF%b", "a%FF%25b", "a%FF%25b"}));

TEST(URI, EncodingThroughOtherEncodings) {
  // U+00E9 in UTF-8 escaped as its ISO-8859-1 byte, and back.
  EXPECT_EQ("%E9", TIdURI::PathEncode("\xC3\xA9", IdTextEncoding_8Bit()));
  // The last argument says how to read the input bytes, the one before it which bytes get escaped:
  // 0xE9 is read as U+00E9, whose UTF-8 form is C3 A9.
  EXPECT_EQ("%C3%A9", TIdURI::PathEncode("\xE9", IdTextEncoding_UTF8(), IdTextEncoding_8Bit()));
  EXPECT_EQ("%E9+", TIdURI::ParamsEncode("\xE9+", IdTextEncoding_8Bit(), IdTextEncoding_8Bit()));
  // UTF-16 text: a surrogate pair is one character.
  const std::string LPair("\x3D\xD8\x00\xDE", 4);
  // The four bytes are the units D83D DE00 in little-endian order, which is U+1F600. Its halves
  // must be joined before conversion, as neither has a UTF-8 form of its own.
  EXPECT_EQ("%F0%9F%98%80", TIdURI::PathEncode(LPair, IdTextEncoding_UTF8(), IdTextEncoding_UTF16LE()));
  EXPECT_EQ("a%20",
            TIdURI::PathEncode(std::string("a\0 \0", 4), IdTextEncoding_UTF8(), IdTextEncoding_UTF16LE()));
}

TEST(URI, EncodingThroughAConverterMatchesTheDirectPath) {
  // A UTF-8 encoding that is not the shared instance goes through the
  // per-character conversion; for valid UTF-8 the result is the same.
  const IIdTextEncodingPtr LUTF8 = std::make_shared<TIdUTF8Encoding>();
  // These cover characters of two, three and four bytes, a finished escape next to a lone '%', and
  // characters that need escaping.
  const std::string LTexts[] = {"a b+c", "caf\xC3\xA9", "\xF0\x9F\x98\x80%41%", "\xE2\x82\xAC[]"};
  for (const std::string& S : LTexts) {
    EXPECT_EQ(TIdURI::PathEncode(S), TIdURI::PathEncode(S, LUTF8, LUTF8)) << S;
    // Only the reading side uses the separate instance here, so a mix with the shared one is
    // covered too.
    EXPECT_EQ(TIdURI::ParamsEncode(S), TIdURI::ParamsEncode(S, IdTextEncoding_UTF8(), LUTF8)) << S;
  }
  // Comparing the two paths would not notice an error they share, so this result is written out.
  EXPECT_EQ("caf%C3%A9%20%E2%82%AC", TIdURI::PathEncode("caf\xC3\xA9 \xE2\x82\xAC", LUTF8, LUTF8));
}

// Bytes that are not UTF-8 are escaped one by one, but broken surrogates in UTF-16 input raise.
// Each input is two little-endian units: "a\0\x00\xDC" is 'a' followed by DC00, a low surrogate
// with no high one before it.
TEST(URI, MalformedUTF16RaisesWhileEncoding) {
  auto Encode = [](const std::string& AUTF16LE) {
    TIdURI::ParamsEncode(AUTF16LE, IdTextEncoding_UTF8(), IdTextEncoding_UTF16LE());
  };
  EXPECT_THROW(Encode(std::string("a\0\x00\xDC", 4)), EIdUTF16InvalidHighSurrogate);
  EXPECT_THROW(Encode(std::string("a\0\x00\xD8", 4)), EIdUTF16MissingLowSurrogate);
  // The literal is split because a hex escape takes every hex digit that follows: written
  // together, \xD8a would be read as one escape too large for a char.
  EXPECT_THROW(Encode(std::string("\x00\xD8"
                                  "a\0",
                                  4)),
               EIdUTF16InvalidLowSurrogate);
  EXPECT_THROW(Encode(std::string("\x00\xD8\x00\xD8", 4)), EIdUTF16Exception);
}

// The result has the form GetURI gives, so user information and bookmark are gone. The document is
// encoded by the path's rule and the query by that of the parameters: the '+' in "c+d.html"
// becomes "%2B", the one in "y=+" stays.
TEST(URI, URLEncodeEncodesPathDocumentAndParamsAndDropsTheRest) {
  EXPECT_EQ("http://host:81/a%20b/c%2Bd.html?x=a%20b&y=+",
            TIdURI::URLEncode("http://u:p@host:81/a b/c+d.html?x=a b&y=+#frag"));
  EXPECT_EQ("http://host/caf%C3%A9?q=%C3%A9", TIdURI::URLEncode("http://host/caf\xC3\xA9?q=\xC3\xA9"));
  // Two rules meet here: the default port is left out, and the finished escape is not escaped
  // again.
  EXPECT_EQ("http://host/%41", TIdURI::URLEncode("http://host:80/%41"));
  try {
    TIdURI::URLEncode("/relative path");
    ADD_FAILURE() << "no exception";
  } catch (const EIdURIException& E) {
    EXPECT_EQ("Protocol field is empty", E.Message());
  }
}

struct TDecodeCase {
  std::string FIn;
  std::string FOut;
};

void PrintTo(const TDecodeCase& C, std::ostream* os) {
  *os << testing::PrintToString(C.FIn);
}

class URIDecode : public testing::TestWithParam<TDecodeCase> {};

// A '%' uses up the next two characters even when they are not hex digits, and then yields
// nothing: in "%%41" the pair is "%4", so only "1" is left. A single digit at the end of the input
// still counts, so "abc%4" ends in byte 0x04. A '+' is not turned into a space.
TEST_P(URIDecode, Decodes) {
  EXPECT_EQ(GetParam().FOut, TIdURI::URLDecode(GetParam().FIn));
}

// After "%u" or "%U" exactly four digits are taken, so "%u0041BC" is 'A' followed by "BC"; four
// characters that are not hex digits are dropped. Two escapes that form a surrogate pair become
// one character, while a lone surrogate becomes '?'.
INSTANTIATE_TEST_SUITE_P(
    Cases, URIDecode,
    testing::Values(TDecodeCase{"", ""}, TDecodeCase{"a%20b+c", "a b+c"}, TDecodeCase{"%41%4a%4A", "AJJ"},
                    TDecodeCase{"%zz", ""}, TDecodeCase{"a%zzb", "ab"}, TDecodeCase{"%%41", "1"},
                    TDecodeCase{"abc%", "abc"}, TDecodeCase{"abc%4", "abc\x04"},
                    TDecodeCase{"%00x", std::string("\0x", 2)}, TDecodeCase{"%C3%A9", "\xC3\xA9"},
                    TDecodeCase{"%u00E9", "\xC3\xA9"}, TDecodeCase{"%U00e9!", "\xC3\xA9!"},
                    TDecodeCase{"%u0041BC", "ABC"}, TDecodeCase{"%uzzzzA", "A"}, TDecodeCase{"%u", ""},
                    TDecodeCase{"%uD83D%uDE00", "\xF0\x9F\x98\x80"}, TDecodeCase{"%uDE00x", "?x"},
                    TDecodeCase{"%FF", "\xFF"}, TDecodeCase{"caf\xC3\xA9", "caf\xC3\xA9"}));

// The second argument says how bytes from %XX escapes are read, the third how the result is
// written. "%E9" read as 8-bit is U+00E9 and comes out in UTF-8 as C3 A9. A "%u" escape names its
// character directly; ASCII has no U+00E9, so '?' takes its place.
TEST(URI, DecodeIntoOtherEncodings) {
  EXPECT_EQ("\xE9", TIdURI::URLDecode("%u00E9", IdTextEncoding_UTF8(), IdTextEncoding_8Bit()));
  EXPECT_EQ("\xE9", TIdURI::URLDecode("%C3%A9", IdTextEncoding_UTF8(), IdTextEncoding_8Bit()));
  EXPECT_EQ("\xC3\xA9", TIdURI::URLDecode("%E9", IdTextEncoding_8Bit(), IdTextEncoding_UTF8()));
  EXPECT_EQ("?", TIdURI::URLDecode("%u00E9", IdTextEncoding_UTF8(), IdTextEncoding_ASCII()));
}

TEST(URI, DecodeUndoesEncode) {
  // No text here contains a '%' before two hex digits, since that does not survive the round trip:
  // "%41" is left alone by the encoders and decoded to "A".
  const std::string LTexts[] = {"a b&c=d+e", "caf\xC3\xA9 \xF0\x9F\x98\x80", "*<>#\"{}|\\^[]`\t"};
  for (const std::string& S : LTexts) {
    EXPECT_EQ(S, TIdURI::URLDecode(TIdURI::ParamsEncode(S))) << S;
    EXPECT_EQ(S, TIdURI::URLDecode(TIdURI::PathEncode(S))) << S;
  }
}

// ---------------------------------------------------------------- UTF-16

TEST(UTF16, CharLengthAndCodepoint) {
  // Indexes count UTF-16 units from zero: 'a' is at 0, the pair D83D DE00 at 1 and 2, and U+00E9
  // at 3.
  const std::u16string S = u"a\U0001F600\u00E9";
  EXPECT_EQ(1, CalcUTF16CharLength(S, 0));
  EXPECT_EQ(0x61u, GetUTF16Codepoint(S, 0));
  EXPECT_EQ(2, CalcUTF16CharLength(S, 1));
  // The ten low bits of each half are joined and 0x10000 is added: 0x3D shifted left by 10 is
  // 0xF400, plus 0x200 and 0x10000 makes 0x1F600.
  EXPECT_EQ(0x1F600u, GetUTF16Codepoint(S, 1));
  EXPECT_EQ(1, CalcUTF16CharLength(S, 3));
  EXPECT_EQ(0xE9u, GetUTF16Codepoint(S, 3));
  // The highest code point, stored as DBFF DFFF, the last unit of each surrogate range.
  const std::u16string LMax = u"\U0010FFFF";
  EXPECT_EQ(0x10FFFFu, GetUTF16Codepoint(LMax, 0));
  EXPECT_TRUE(WideCharIsInSet(u"abc", u'b'));
  EXPECT_FALSE(WideCharIsInSet(u"abc", u'd'));
  EXPECT_FALSE(WideCharIsInSet(u"", u'a'));
}

TEST(UTF16, MalformedTextRaisesWithTheIndex) {
  struct TCase {
    std::u16string FChars;
    int FIndex;
    std::string FMessage;
  };
  const TCase LCases[] = {
      {u"a", 1, "Character Index 1 out of Range, Length = 1"},
      {u"ab", -1, "Character Index -1 out of Range, Length = 2"},
      {u"", 0, "Character Index 0 out of Range, Length = 0"},
      {std::u16string{u'a', char16_t(0xDC00)}, 1,
       "Character at Index 1 is not a valid UTF-16 High Surrogate"},
      {std::u16string{u'a', char16_t(0xD800)}, 1, "Missing a Low Surrogate in UTF-16 sequence"},
      {std::u16string{char16_t(0xDBFF), u'x'}, 0, "Character at Index 1 is not a valid UTF-16 Low Surrogate"},
      {std::u16string{char16_t(0xD800), char16_t(0xD800)}, 0,
       "Character at Index 1 is not a valid UTF-16 Low Surrogate"},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.FMessage);
    // Round 0 calls CalcUTF16CharLength and round 1 GetUTF16Codepoint; both must reject the same
    // input with the same message.
    for (int LCall = 0; LCall < 2; ++LCall) {
      try {
        if (LCall == 0)
          CalcUTF16CharLength(C.FChars, C.FIndex);
        else
          GetUTF16Codepoint(C.FChars, C.FIndex);
        ADD_FAILURE() << "no exception";
      } catch (const EIdUTF16Exception& E) {
        EXPECT_EQ(C.FMessage, E.Message());
      }
    }
  }
  // The loop catches the common base class and compares only messages, so these checks fix the
  // exact exception type for each kind of error.
  EXPECT_THROW(CalcUTF16CharLength(u"", 0), EIdUTF16IndexOutOfRange);
  EXPECT_THROW(CalcUTF16CharLength(std::u16string(1, char16_t(0xDC00)), 0), EIdUTF16InvalidHighSurrogate);
  EXPECT_THROW(CalcUTF16CharLength(std::u16string(1, char16_t(0xD800)), 0), EIdUTF16MissingLowSurrogate);
  EXPECT_THROW(CalcUTF16CharLength(std::u16string{char16_t(0xD800), u'a'}, 0), EIdUTF16InvalidLowSurrogate);
}
