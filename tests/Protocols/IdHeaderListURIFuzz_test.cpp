// Randomised runs over the URI parser, the percent-encoders and the header
// list: random and mutated inputs must never crash, and the properties that
// hold for every input are checked on each one. The seeds are fixed so that a
// failure can be replayed.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Classes.h"
#include "IdGlobal.h"
#include "IdHeaderList.h"
#include "IdURI.h"

namespace {

class TRandom {
 public:
  explicit TRandom(unsigned ASeed) : FEngine(ASeed) {}

  int Below(int AMax) { return std::uniform_int_distribution<int>(0, AMax - 1)(FEngine); }
  bool Chance(int APercent) { return Below(100) < APercent; }

  // Text drawn mostly from AAlphabet, now and then any byte at all.
  std::string Text(const std::string& AAlphabet, int AMaxLength) {
    std::string S;
    const int n = Below(AMaxLength + 1);
    S.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
      S += Chance(5) ? static_cast<char>(Below(256))
                     : AAlphabet[static_cast<size_t>(Below(static_cast<int>(AAlphabet.size())))];
    return S;
  }

  // Valid UTF-8: ASCII, two-, three- and four-byte characters.
  std::string UTF8(int AMaxChars, bool AAllowPercent) {
    std::string S;
    const int n = Below(AMaxChars + 1);
    for (int i = 0; i < n; ++i) {
      switch (Below(6)) {
        case 0:
          S += "\xC3\xA9";
          break;
        case 1:
          S += "\xE2\x82\xAC";
          break;
        case 2:
          S += "\xF0\x9F\x98\x80";
          break;
        default: {
          char C = static_cast<char>(Below(128));
          if (C == '%' && !AAllowPercent) C = '*';
          S += C;
        }
      }
    }
    return S;
  }

  // A known URL with a few characters replaced, inserted or removed.
  std::string Mutate(std::string S, const std::string& AAlphabet) {
    const int LEdits = 1 + Below(4);
    for (int e = 0; e < LEdits; ++e) {
      const size_t LPos = S.empty() ? 0 : static_cast<size_t>(Below(static_cast<int>(S.size())));
      const char C = AAlphabet[static_cast<size_t>(Below(static_cast<int>(AAlphabet.size())))];
      switch (Below(3)) {
        case 0:
          if (!S.empty()) S[LPos] = C;
          break;
        case 1:
          S.insert(LPos, 1, C);
          break;
        default:
          if (!S.empty()) S.erase(LPos, 1);
      }
    }
    return S;
  }

 private:
  std::mt19937 FEngine;
};

const std::string URLAlphabet = "abcHT:/\\?#@[]%.:0189+ &=uU;\t";

const std::string SeedURLs[] = {
    "http://us:pw@host:8080/a/b/doc.html?x=1&y=2#frag",
    "https://[::1]:443/x/y?q#f",
    "//host/x",
    "/dir/page.php?q=1",
    "ftp://a@b@[fe80::1]:21/p\\q?r#s",
    "http://host?key=value",
};

// Whether ASrc can be rebuilt at all.
bool Rebuildable(const TIdURI& AURI) {
  return !AURI.GetProtocol().empty() && !AURI.GetHost().empty();
}

}  // namespace

TEST(HeaderListURIFuzz, URIParseAndRebuild) {
  TRandom R(20240611);
  for (int i = 0; i < 100000; ++i) {
    const std::string LInput =
        i % 2 == 0 ? R.Text(URLAlphabet, 60)
                   : R.Mutate(SeedURLs[static_cast<size_t>(i / 2) % std::size(SeedURLs)], URLAlphabet);
    TIdURI LURI(LInput);
    // The parts never overlap: path and document together hold no "?" or
    // "#", the document no "/".
    ASSERT_EQ(std::string::npos, (LURI.GetPath() + LURI.GetDocument()).find_first_of("?#")) << LInput;
    ASSERT_EQ(std::string::npos, LURI.GetDocument().find('/')) << LInput;
    ASSERT_EQ(std::string::npos, LURI.GetParams().find('#')) << LInput;
    if (!Rebuildable(LURI)) {
      ASSERT_THROW(LURI.GetFullURI(), EIdURIException) << LInput;
      continue;
    }
    // A rebuilt URL parses to the same parts and so rebuilds to itself.
    const std::string LFull = LURI.GetFullURI();
    TIdURI LAgain(LFull);
    ASSERT_EQ(LFull, LAgain.GetFullURI()) << LInput;
    ASSERT_EQ(LURI.GetHost(), LAgain.GetHost()) << LInput;
    ASSERT_EQ(LURI.GetPathAndParams(), LAgain.GetPathAndParams()) << LInput;
    ASSERT_EQ(LURI.GetBookmark(), LAgain.GetBookmark()) << LInput;
    LURI.GetURI();
  }
}

TEST(HeaderListURIFuzz, EncodeAndDecode) {
  TRandom R(7);
  const IIdTextEncodingPtr LConverterUTF8 = std::make_shared<TIdUTF8Encoding>();
  for (int i = 0; i < 30000; ++i) {
    // Any bytes without "%" survive an encode and decode unchanged.
    std::string LBytes = R.Text(URLAlphabet + "\x80\xC3\xFF\x7F", 40);
    for (char& C : LBytes)
      if (C == '%') C = '~';
    const std::string LPath = TIdURI::PathEncode(LBytes);
    const std::string LParams = TIdURI::ParamsEncode(LBytes);
    for (unsigned char C : LPath + LParams) ASSERT_TRUE(C > 32 && C < 128) << LBytes;
    ASSERT_EQ(LBytes, TIdURI::URLDecode(LPath)) << LBytes;
    ASSERT_EQ(LBytes, TIdURI::URLDecode(LParams)) << LBytes;

    // Valid UTF-8 gives the same escapes whether each character goes through
    // the converter or the bytes are escaped directly.
    if (i % 4 == 0) {
      const std::string LText = R.UTF8(12, true);
      ASSERT_EQ(TIdURI::ParamsEncode(LText), TIdURI::ParamsEncode(LText, LConverterUTF8, LConverterUTF8))
          << LText;
    }

    // Text with escapes of every kind, broken ones included, decodes without
    // failing, through every destination.
    const std::string LEscaped = R.Text("%uU0123456789abcdefABCDEFxz+ ", 30);
    TIdURI::URLDecode(LEscaped);
    TIdURI::URLDecode(LEscaped, IdTextEncoding_UTF8(), IdTextEncoding_8Bit());
    TIdURI::URLDecode(LEscaped, IdTextEncoding_8Bit(), IdTextEncoding_ASCII());
    TIdURI::ParamsEncode(LEscaped);

    // Random UTF-16 either encodes or fails with a UTF-16 error.
    std::string LUTF16 = R.Text(std::string("\x00\xD8\xDC\xDF\xDB"
                                            "a ",
                                            7),
                                12);
    try {
      TIdURI::PathEncode(LUTF16, IdTextEncoding_UTF8(), IdTextEncoding_UTF16LE());
    } catch (const EIdUTF16Exception&) {
    }
  }
}

TEST(HeaderListURIFuzz, URLEncodeOfRandomURLs) {
  TRandom R(99);
  for (int i = 0; i < 20000; ++i) {
    const std::string LInput =
        R.Mutate(SeedURLs[static_cast<size_t>(i) % std::size(SeedURLs)], URLAlphabet + "\xC3\xA9");
    const TIdURI LURI(LInput);
    try {
      // Existing escapes are kept, so encoding twice changes nothing more.
      const std::string LEncoded = TIdURI::URLEncode(LInput);
      ASSERT_EQ(LEncoded, TIdURI::URLEncode(LEncoded)) << LInput;
    } catch (const EIdURIException&) {
      ASSERT_FALSE(Rebuildable(LURI)) << LInput;
    }
  }
}

namespace {

const std::string HeaderAlphabet = "abXY-: \t;=\",\\\r\n";
const char* const HeaderNames[] = {"Content-Type", "content-disposition", "X-A", "Subject", "x-a", "B"};

std::string Words(TRandom& R) {
  std::string S;
  const int n = 1 + R.Below(20);
  for (int i = 0; i < n; ++i) {
    if (i > 0) S += ' ';
    S += std::string(static_cast<size_t>(1 + R.Below(12)), static_cast<char>('a' + R.Below(26)));
  }
  return S;
}

}  // namespace

TEST(HeaderListURIFuzz, HeaderListOperations) {
  TRandom R(4242);
  for (int LRound = 0; LRound < 1500; ++LRound) {
    const auto LQuote = static_cast<TIdHeaderQuotingType>(R.Below(4));
    TIdHeaderList LList(LQuote);
    if (R.Chance(50)) LList.SetFoldLength(1 + R.Below(90));
    LList.SetUnfoldLines(!R.Chance(10));
    for (int i = R.Below(8); i > 0; --i) LList.Add(R.Text(HeaderAlphabet, 30));

    for (int LStep = 0; LStep < 40; ++LStep) {
      const std::string LName = HeaderNames[R.Below(static_cast<int>(std::size(HeaderNames)))];
      switch (R.Below(12)) {
        case 0: {
          // A header set from words reads back as written, however it was
          // folded.
          const bool LUnfold = LList.GetUnfoldLines();
          LList.SetUnfoldLines(true);
          LList.SetFoldLines(true);
          const std::string LValue = Words(R);
          LList.SetValue(LName, LValue);
          ASSERT_EQ(LValue, LList.Values(LName)) << LList.GetText();
          LList.SetUnfoldLines(LUnfold);
          break;
        }
        case 1:
          LList.SetValue(LName, R.Chance(30) ? std::string() : R.Text(HeaderAlphabet, 40));
          break;
        case 2:
          LList.AddValue(LName, R.Text(HeaderAlphabet, 20));
          break;
        case 3:
          LList.SetParam(LName, R.Chance(50) ? "charset" : "b", R.Text(HeaderAlphabet, 12));
          break;
        case 4:
          LList.SetAllParams(LName, R.Text(HeaderAlphabet, 12));
          break;
        case 5:
          LList.GetParam(LName, "charset");
          LList.GetAllParams(LName);
          break;
        case 6: {
          TStringList LDest;
          LList.Extract(LName, &LDest);
          LList.AssignTo(&LDest);
          TIdHeaderList LCopy(QuoteHTTP);
          LCopy.AddStrings(&LDest);
          LCopy.AddStrings(&LList);
          break;
        }
        case 7:
          if (LList.Count() > 0) LList.Delete(R.Below(LList.Count()));
          break;
        case 8:
          LList.Insert(R.Below(LList.Count() + 1), R.Text(HeaderAlphabet, 30));
          break;
        case 9:
          if (LList.Count() > 0) {
            const int LIndex = R.Below(LList.Count());
            if (R.Chance(50))
              LList.FoldAndInsert(R.Text(HeaderAlphabet, 60), LIndex);
            else
              LList.DeleteFoldedLines(LIndex);
          }
          break;
        case 10: {
          int LLine = R.Below(LList.Count() + 2) - 1;
          const int LStart = LLine;
          LList.GetValueFromLine(LLine);
          ASSERT_TRUE(LLine == LStart || (LLine > LStart && LLine <= LList.Count()));
          break;
        }
        default:
          LList.SetFoldLines(R.Chance(70));
          break;
      }
    }
  }
}

TEST(HeaderListURIFuzz, HTTPParamsRoundTrip) {
  TRandom R(1234);
  TIdHeaderList LList(QuoteHTTP);
  LList.SetValue("Content-Type", "text/plain");
  std::string LPrintable;
  for (char C = ' '; C < 127; ++C) LPrintable += C;
  for (int i = 0; i < 15000; ++i) {
    const std::string LParam = R.Chance(50) ? "charset" : "boundary";
    std::string LValue = R.Text(LPrintable, 20);
    for (char& C : LValue)
      if (static_cast<unsigned char>(C) < 32 || static_cast<unsigned char>(C) > 126) C = '.';
    LList.SetParam("Content-Type", LParam, LValue);
    ASSERT_EQ(Trim(LValue), LList.Params("Content-Type", LParam)) << LList.Values("Content-Type");
    ASSERT_EQ("text/plain", ExtractHeaderItem(LList.Values("Content-Type")));
  }
}
