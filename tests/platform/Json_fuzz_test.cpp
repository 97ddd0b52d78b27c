// Randomised documents checked against a reference reader: Python's json
// module, run once over a pipe for all documents. Generated documents are
// valid JSON of every kind (nesting, escapes, surrogates, non-ASCII text,
// numbers at the edges of double); mutated copies of them are mostly not.
// Both readers must agree on the value, and on rejecting, except where this
// reader deliberately differs (see the reference script). The seeds are
// fixed, so a failure repeats.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "JSON.h"
#include "JSONConsts.h"
#include "JSONParser.h"
#include "PipedProcess.h"
#include "TestBytes.h"

namespace {

using namespace std::chrono_literals;

// Prints one line per NUL-separated document: the verdict on its bytes read
// as UTF-8, a tab, the verdict on them read as ISO 8859-1. A verdict is
// "OK " + a canonical form of the value, ERR, EMPTY (blanks only) or SKIP.
// Like this reader, it reads the first value and ignores the rest
// (raw_decode), refuses NaN and Infinity, duplicate names, and malformed
// UTF-8 in what it read. SKIP marks what this reader does differently on
// purpose: a top-level number or word directly followed by a letter, digit,
// '_', '.', '+' or '-' (Python stops early, this reader reads the whole run
// and refuses it), and a leading byte order mark (skipped here).
//
// The canonical form: n, t, f; i<decimal>; for integers; d<16 hex digits of
// the IEEE bits>; for other numbers; s<hex of the UTF-8 bytes>; for strings
// (each lone surrogate as U+FFFD); [...] and {name value ...} in order.
const char* ReferenceScript = R"PY(
import sys, json, struct, re

def refuse_constant(name):
    raise ValueError(name)

def members(pairs):
    d = {}
    for k, v in pairs:
        if k in d:
            raise ValueError('duplicate')
        d[k] = v
    return d

decoder = json.JSONDecoder(object_pairs_hook=members, parse_constant=refuse_constant)
lone = re.compile('[\ud800-\udfff]')
word = set('abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.+-')

def canon(v):
    if v is None: return 'n'
    if v is True: return 't'
    if v is False: return 'f'
    if isinstance(v, int): return 'i%d;' % v
    if isinstance(v, float): return 'd' + struct.pack('>d', v).hex() + ';'
    if isinstance(v, str): return 's' + lone.sub('\ufffd', v).encode('utf-8').hex() + ';'
    if isinstance(v, list): return '[' + ''.join(canon(x) for x in v) + ']'
    return '{' + ''.join(canon(k) + canon(x) for k, x in v.items()) + '}'

def verdict(s, utf8):
    if utf8 and s.startswith('\ufeff'):
        return 'SKIP'
    start = len(s) - len(s.lstrip(' \t\n\r'))
    if start == len(s):
        return 'EMPTY'
    try:
        v, end = decoder.raw_decode(s, start)
    except (ValueError, RecursionError):
        return 'ERR'
    if utf8 and any('\udc80' <= c <= '\udcff' for c in s[:end]):
        return 'ERR'
    if (v is None or isinstance(v, (int, float))) and end < len(s) and s[end] in word:
        return 'SKIP'
    return 'OK ' + canon(v)

out = []
for doc in sys.stdin.buffer.read().split(b'\0'):
    out.append(verdict(doc.decode('utf-8', 'surrogateescape'), True) + '\t' +
               verdict(doc.decode('latin-1'), False))
sys.stdout.write('\n'.join(out) + '\n')
)PY";

class TGenerator {
 public:
  explicit TGenerator(unsigned ASeed) : FRandom(ASeed) {}

  int Below(int AMax) { return std::uniform_int_distribution<int>(0, AMax - 1)(FRandom); }
  unsigned Between(unsigned ALow, unsigned AHigh) {
    return std::uniform_int_distribution<unsigned>(ALow, AHigh)(FRandom);
  }

  std::string Document() { return Blank() + Value(0) + Blank(); }

  // A few edits of a valid document: replace, insert, delete, duplicate or
  // cut. No '/' or '*' is brought in, so comments stay rare.
  std::string Mutate(std::string AText) {
    static const std::string Alphabet = "[]{}:,\"\\ 0123456789-+.eEtrufalsnux\t\n\r\x01\xC3\x80\xFF";
    const int LEdits = 1 + Below(3);
    for (int e = 0; e < LEdits; ++e) {
      const int n = static_cast<int>(AText.size());
      const size_t LPos = static_cast<size_t>(n > 0 ? Below(n) : 0);
      const char LChar = Alphabet[static_cast<size_t>(Below(static_cast<int>(Alphabet.size())))];
      switch (Below(5)) {
        case 0:
          if (n > 0) AText[LPos] = LChar;
          break;
        case 1:
          AText.insert(LPos, 1, LChar);
          break;
        case 2:
          if (n > 0) AText.erase(LPos, static_cast<size_t>(1 + Below(3)));
          break;
        case 3:
          AText.insert(LPos, AText.substr(LPos, static_cast<size_t>(Below(8))));
          break;
        default:
          AText.resize(LPos);
          break;
      }
    }
    return AText;
  }

 private:
  std::string Blank() {
    static const char* const Blanks[] = {"", "", "", " ", "  ", "\t", "\n", "\r\n", "\r", " \n\t"};
    return Blanks[Below(10)];
  }

  std::string Value(int ADepth) {
    const int LKind = ADepth >= 6 ? Below(5) : Below(9);
    switch (LKind) {
      case 0:
        return "null";
      case 1:
        return Below(2) ? "true" : "false";
      case 2:
      case 3:
        return Number();
      case 4:
        return String("");
      case 5:
      case 6: {
        std::string LText = "[" + Blank();
        const int LCount = Below(6);
        for (int i = 0; i < LCount; ++i) LText += (i ? Blank() + "," + Blank() : "") + Value(ADepth + 1);
        return LText + Blank() + "]";
      }
      default: {
        std::string LText = "{" + Blank();
        const int LCount = Below(6);
        for (int i = 0; i < LCount; ++i) {
          // "#<i>#" first keeps the names of one object distinct whatever
          // the rest decodes to.
          LText += (i ? Blank() + "," + Blank() : "") + String("#" + std::to_string(i) + "#") + Blank() +
                   ":" + Blank() + Value(ADepth + 1);
        }
        return LText + Blank() + "}";
      }
    }
  }

  std::string Digits(int ACount) {
    std::string LText;
    for (int i = 0; i < ACount; ++i) LText += static_cast<char>('0' + Below(10));
    return LText;
  }

  std::string Number() {
    std::string LText = Below(4) == 0 ? "-" : "";
    if (Below(4) == 0)
      LText += "0";
    else
      LText += static_cast<char>('1' + Below(9)) + Digits(Below(3) == 0 ? Below(30) : Below(6));
    if (Below(3) == 0) LText += "." + Digits(1 + Below(18));
    if (Below(3) == 0) {
      LText += Below(2) ? "e" : "E";
      const int LSign = Below(3);
      if (LSign == 1) LText += "+";
      if (LSign == 2) LText += "-";
      LText += Digits(1 + Below(3));
    }
    return LText;
  }

  std::string Escape(unsigned ACode) {
    char LText[8];
    std::snprintf(LText, sizeof LText, Below(2) ? "\\u%04x" : "\\u%04X", ACode);
    return LText;
  }

  static std::string UTF8(unsigned ACode) {
    std::string LText;
    if (ACode < 0x80) {
      LText += static_cast<char>(ACode);
    } else if (ACode < 0x800) {
      LText += static_cast<char>(0xC0 | (ACode >> 6));
      LText += static_cast<char>(0x80 | (ACode & 0x3F));
    } else if (ACode < 0x10000) {
      LText += static_cast<char>(0xE0 | (ACode >> 12));
      LText += static_cast<char>(0x80 | ((ACode >> 6) & 0x3F));
      LText += static_cast<char>(0x80 | (ACode & 0x3F));
    } else {
      LText += static_cast<char>(0xF0 | (ACode >> 18));
      LText += static_cast<char>(0x80 | ((ACode >> 12) & 0x3F));
      LText += static_cast<char>(0x80 | ((ACode >> 6) & 0x3F));
      LText += static_cast<char>(0x80 | (ACode & 0x3F));
    }
    return LText;
  }

  unsigned NonSurrogate(unsigned ALow, unsigned AHigh) {
    for (;;) {
      const unsigned LCode = Between(ALow, AHigh);
      if (LCode < 0xD800 || LCode > 0xDFFF) return LCode;
    }
  }

  std::string String(const std::string& APrefix) {
    static const char* const Simple[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"};
    std::string LText = "\"" + APrefix;
    const int LPieces = Below(7);
    for (int p = 0; p < LPieces; ++p) {
      switch (Below(9)) {
        case 0:
        case 1: {
          const int LLength = 1 + Below(6);
          for (int i = 0; i < LLength; ++i) {
            char C;
            do C = static_cast<char>(Between(0x20, 0x7E));
            while (C == '"' || C == '\\');
            LText += C;
          }
          break;
        }
        case 2:
          LText += Simple[Below(8)];
          break;
        case 3:
          LText += Escape(NonSurrogate(0, 0xFFFF));
          break;
        case 4: {
          const unsigned LCode = Between(0x10000, 0x10FFFF) - 0x10000;
          LText += Escape(0xD800 + (LCode >> 10)) + Escape(0xDC00 + (LCode & 0x3FF));
          break;
        }
        case 5:
          LText += Escape(Below(2) ? Between(0xD800, 0xDBFF) : Between(0xDC00, 0xDFFF));
          break;
        case 6: {
          static const unsigned Ranges[][2] = {{0x80, 0x7FF}, {0x800, 0xFFFF}, {0x10000, 0x10FFFF}};
          const auto& LRange = Ranges[Below(3)];
          LText += UTF8(NonSurrogate(LRange[0], LRange[1]));
          break;
        }
        case 7:
          LText += Escape(Between(0, 0x1F));
          break;
        default:
          LText += "\x7F";
          break;
      }
    }
    return LText + "\"";
  }

  std::mt19937 FRandom;
};

std::string Hex(const std::string& ABytes) {
  return testbytes::Hex(ABytes, "");
}

std::string Canon(const TJSONData* AValue) {
  switch (AValue->JSONType()) {
    case jtNull:
      return "n";
    case jtBoolean:
      return static_cast<const TJSONBoolean*>(AValue)->GetValue() ? "t" : "f";
    case jtNumber: {
      const auto* LNumber = static_cast<const TJSONNumber*>(AValue);
      if (LNumber->IsInteger()) return "i" + (LNumber->GetText() == "-0" ? "0" : LNumber->GetText()) + ";";
      const double LValue = LNumber->AsFloat();
      unsigned long long LBits = 0;
      std::memcpy(&LBits, &LValue, sizeof LBits);
      char LText[24];
      std::snprintf(LText, sizeof LText, "d%016llx;", LBits);
      return LText;
    }
    case jtString:
      return "s" + Hex(static_cast<const TJSONString*>(AValue)->GetValue()) + ";";
    case jtArray: {
      const auto* LArray = static_cast<const TJSONArray*>(AValue);
      std::string LText = "[";
      for (int i = 0; i < LArray->Count(); ++i) LText += Canon(LArray->Items(i));
      return LText + "]";
    }
    case jtObject: {
      const auto* LObject = static_cast<const TJSONObject*>(AValue);
      std::string LText = "{";
      for (int i = 0; i < LObject->Count(); ++i)
        LText += "s" + Hex(LObject->Names(i)) + ";" + Canon(LObject->Items(i));
      return LText + "}";
    }
  }
  return "?";
}

// True when AText is an instance of AFormat: %d a number from 1 up, %s any
// text.
bool MatchesFormat(std::string_view AText, std::string_view AFormat) {
  if (AFormat.empty()) return AText.empty();
  if (AFormat.substr(0, 2) == "%d") {
    size_t n = 0;
    while (n < AText.size() && AText[n] >= '0' && AText[n] <= '9') ++n;
    return n > 0 && AText[0] != '0' && MatchesFormat(AText.substr(n), AFormat.substr(2));
  }
  if (AFormat.substr(0, 2) == "%s") {
    for (size_t k = 0; k <= AText.size(); ++k) {
      if (MatchesFormat(AText.substr(k), AFormat.substr(2))) return true;
    }
    return false;
  }
  return !AText.empty() && AText[0] == AFormat[0] && MatchesFormat(AText.substr(1), AFormat.substr(1));
}

bool IsReaderMessage(const std::string& AMessage) {
  for (const char* LFormat :
       {SErrInvalidCharacter, SErrOpenString, SErrUnterminatedComment, SErrDuplicateMember}) {
    if (MatchesFormat(AMessage, LFormat)) return true;
  }
  for (const char* LTail :
       {SErrUnexpectedEOF, SErrUnexpectedToken, SErrExpectedColon, SErrExpectedElementName,
        SErrExpectedCommaOrBracket, SErrInvalidNumber, SErrNestingTooDeep}) {
    if (MatchesFormat(AMessage, std::string(SErrParserPrefix) + LTail)) return true;
  }
  return false;
}

// This reader's verdict in the reference script's terms; a message that is
// none of the reader's, or an exception of another kind, is a failure.
std::string Verdict(const std::string& ADocument, bool AUseUTF8) {
  std::string LMessage;
  try {
    TOwnedPtr<TJSONData> LValue = GetJSON(ADocument, AUseUTF8);
    return LValue ? "OK " + Canon(LValue.get()) : "EMPTY";
  } catch (const EJSONScanner& E) {
    LMessage = E.Message();
  } catch (const EJSONParser& E) {
    LMessage = E.Message();
  } catch (const EJSON& E) {
    LMessage = E.Message();
  } catch (const std::exception& E) {
    return std::string("unexpected exception: ") + E.what();
  }
  return IsReaderMessage(LMessage) ? "ERR" : "ERR with a message of no known form: " + LMessage;
}

std::string Printable(const std::string& ABytes) {
  std::string LText;
  for (unsigned char C : ABytes) {
    if (C >= 0x20 && C < 0x7F && C != '\\') {
      LText += static_cast<char>(C);
    } else {
      char LHex[8];
      std::snprintf(LHex, sizeof LHex, "\\x%02X", C);
      LText += LHex;
    }
  }
  return LText;
}

}  // namespace

TEST(JSONReaderFuzz, AgreesWithPythonsJsonModule) {
  constexpr size_t LGenerated = 2500, LMutated = 5000;
  TGenerator LRandom(20240607);
  std::vector<std::string> LDocuments;
  for (size_t i = 0; i < LGenerated; ++i) LDocuments.push_back(LRandom.Document());
  for (size_t i = 0; i < LMutated; ++i) LDocuments.push_back(LRandom.Mutate(LDocuments[i % LGenerated]));

  std::string LInput;
  for (size_t i = 0; i < LDocuments.size(); ++i) {
    if (i) LInput += '\0';
    LInput += LDocuments[i];
  }
  const TPipedRun LRun = RunPiped({"python3", "-c", ReferenceScript}, LInput, 120s);
  ASSERT_TRUE(LRun.Succeeded()) << "python3 is needed as the reference reader: " << LRun.Describe();

  std::istringstream LLines(LRun.Out);
  std::string LLine;
  size_t LIndex = 0;
  int LAcceptedGenerated = 0, LAcceptedMutated = 0, LFailures = 0;
  while (std::getline(LLines, LLine) && LIndex < LDocuments.size() && LFailures < 20) {
    const std::string& LDocument = LDocuments[LIndex++];
    const size_t LTab = LLine.find('\t');
    ASSERT_NE(std::string::npos, LTab) << LLine;
    const std::string LReference[2] = {LLine.substr(0, LTab), LLine.substr(LTab + 1)};
    for (int LMode = 0; LMode < 2; ++LMode) {
      const bool LUseUTF8 = LMode == 0;
      const std::string& LExpected = LReference[LMode];
      if (LExpected == "SKIP") continue;
      const std::string LGot = Verdict(LDocument, LUseUTF8);
      // Python knows no comments: where it refuses one, this reader may
      // read past it.
      const bool LCommentsExcuse = LExpected == "ERR" && (LDocument.find("/*") != std::string::npos ||
                                                          LDocument.find("//") != std::string::npos);
      if (LGot == LExpected || (LCommentsExcuse && LGot.rfind("ERR", 0) != 0)) {
        if (LExpected.rfind("OK", 0) == 0) ++(LIndex <= LGenerated ? LAcceptedGenerated : LAcceptedMutated);
        continue;
      }
      ++LFailures;
      ADD_FAILURE() << "document " << LIndex - 1 << (LUseUTF8 ? " as UTF-8" : " as ISO 8859-1") << ": "
                    << Printable(LDocument) << "\n  reference: " << LExpected << "\n  this reader: " << LGot;
    }
  }
  EXPECT_EQ(LDocuments.size(), LIndex) << "the reference printed fewer verdicts than there were documents";
  // Both sides of the comparison are reached: every generated document is
  // valid JSON for the reference too, and the mutated ones mix valid and
  // invalid.
  EXPECT_EQ(static_cast<int>(2 * LGenerated), LAcceptedGenerated);
  EXPECT_GT(LAcceptedMutated, 1000);
  EXPECT_LT(LAcceptedMutated, 8000);
}
