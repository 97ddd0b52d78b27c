// The conversion shortcuts against the plain shape they stand in for: whole
// runs per converter call, ASCII and UTF-8 without the converter, the 7-bit
// pass between encodings and the one-pass allocating forms must give
// exactly what one character per converter call gives (counting first,
// every pair of encodings decoding and encoding). Random bytes and texts
// from fixed seeds, weighted toward what breaks converters: invalid and cut
// off sequences, lone and reversed surrogates, bytes above 0x7F, empty
// input, and runs long enough to fill the converters' scratch areas.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <latch>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "IdGlobal.h"

namespace {

constexpr std::uint32_t kSeed = 20240611;

std::string Hex(const std::uint8_t* AData, std::size_t ACount) {
  std::string LResult;
  char LByte[4];
  for (std::size_t i = 0; i < ACount; ++i) {
    std::snprintf(LByte, sizeof LByte, "%02X ", AData[i]);
    LResult += LByte;
  }
  return LResult;
}
std::string Hex(const TIdBytes& ABytes) {
  return Hex(ABytes.data(), ABytes.size());
}
std::string Hex(const std::string& AText) {
  return Hex(reinterpret_cast<const std::uint8_t*>(AText.data()), AText.size());
}
std::string Hex(const std::u16string& AText) {
  std::string LResult;
  char LUnit[8];
  for (char16_t C : AText) {
    std::snprintf(LUnit, sizeof LUnit, "%04X ", static_cast<unsigned>(C));
    LResult += LUnit;
  }
  return LResult;
}
std::string Hex(const TIdWideChars& AText) {
  return Hex(std::u16string(AText.begin(), AText.end()));
}

// Where two results part: their sizes, and both around the first
// difference (the whole of them when they are short).
template <class C>
std::string Difference(const C& AFirst, const C& ASecond) {
  std::size_t LAt = 0;
  while (LAt < AFirst.size() && LAt < ASecond.size() && AFirst[LAt] == ASecond[LAt]) ++LAt;
  const std::size_t LFrom = LAt > 8 ? LAt - 8 : 0;
  auto LPart = [&](const C& AValue) {
    const std::size_t LEnd = std::min(AValue.size(), LAt + 8);
    return Hex(C(AValue.begin() + static_cast<std::ptrdiff_t>(std::min(LFrom, AValue.size())),
                 AValue.begin() + static_cast<std::ptrdiff_t>(LEnd)));
  };
  return "sizes " + std::to_string(AFirst.size()) + " and " + std::to_string(ASecond.size()) +
         ", first difference at " + std::to_string(LAt) + " (shown from " + std::to_string(LFrom) +
         "):\n    " + LPart(AFirst) + "\n    " + LPart(ASecond);
}

class TRandom {
 public:
  explicit TRandom(std::uint32_t ASeed) : FEngine(ASeed) {}
  int Below(int AMax) { return std::uniform_int_distribution<int>(0, AMax - 1)(FEngine); }
  int Between(int AMin, int AMax) { return std::uniform_int_distribution<int>(AMin, AMax)(FEngine); }

  // Mostly short, sometimes empty, now and then long enough to need more
  // than one scratch area or grown buffer.
  int Length() {
    const int LKind = Below(20);
    if (LKind == 0) return 0;
    if (LKind == 1) return Between(600, 2500);
    return Between(1, 40);
  }

  void AppendUTF8(std::string& VOut, char32_t ACode) {
    if (ACode < 0x80) {
      VOut += static_cast<char>(ACode);
    } else if (ACode < 0x800) {
      VOut += static_cast<char>(0xC0 | (ACode >> 6));
      VOut += static_cast<char>(0x80 | (ACode & 0x3F));
    } else if (ACode < 0x10000) {
      VOut += static_cast<char>(0xE0 | (ACode >> 12));
      VOut += static_cast<char>(0x80 | ((ACode >> 6) & 0x3F));
      VOut += static_cast<char>(0x80 | (ACode & 0x3F));
    } else {
      VOut += static_cast<char>(0xF0 | (ACode >> 18));
      VOut += static_cast<char>(0x80 | ((ACode >> 12) & 0x3F));
      VOut += static_cast<char>(0x80 | ((ACode >> 6) & 0x3F));
      VOut += static_cast<char>(0x80 | (ACode & 0x3F));
    }
  }

  std::string Bytes() {
    const int LLength = Length();
    std::string LResult;
    while (static_cast<int>(LResult.size()) < LLength) {
      switch (Below(13)) {
        case 0:
        case 1:
        case 2:
          LResult += static_cast<char>(Between(0x20, 0x7E));
          break;
        case 3:
          LResult += static_cast<char>(Below(0x80));  // controls too
          break;
        case 4:
          LResult += static_cast<char>(Between(0x80, 0xFF));
          break;
        case 5:  // a well-formed two-, three- or four-byte character
          AppendUTF8(LResult, static_cast<char32_t>(Between(0x80, 0x7FF)));
          break;
        case 6:
          AppendUTF8(LResult, static_cast<char32_t>(Between(0x800, 0xFFFF)));  // encoded surrogates too
          break;
        case 7:
          AppendUTF8(LResult, static_cast<char32_t>(Between(0x10000, 0x10FFFF)));
          break;
        case 8: {  // a character cut short
          std::string LWhole;
          AppendUTF8(LWhole, static_cast<char32_t>(Between(0x80, 0x10FFFF)));
          LResult +=
              LWhole.substr(0, static_cast<std::size_t>(Between(1, static_cast<int>(LWhole.size()) - 1)));
          break;
        }
        case 12: {  // the edges of the ranges
          static const char32_t kEdges[] = {0x7F,   0x80,   0x7FF,   0x800,   0xD7FF,  0xE000,  0xFFFD,
                                            0xFFFE, 0xFFFF, 0x10000, 0xE0000, 0xE007F, 0x10FFFF};
          AppendUTF8(LResult, kEdges[Below(sizeof kEdges / sizeof kEdges[0])]);
          break;
        }
        case 9: {  // over-long forms and values past U+10FFFF
          static const char* const kBad[] = {
              "\xC0\x80",         "\xC1\xBF",         "\xE0\x80\x80", "\xE0\x9F\xBF", "\xF0\x80\x80\x80",
              "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFE",         "\xFF"};
          LResult += kBad[Below(9)];
          break;
        }
        case 10: {  // what UTF-7 makes of its base64
          static const char kBase64[] = "+-ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/";
          LResult += kBase64[Below(sizeof kBase64 - 1)];
          break;
        }
        default:  // GB18030 and Shift_JIS lead and trail bytes
          LResult += static_cast<char>(Between(0x81, 0xFE));
          LResult += static_cast<char>(Between(0x30, 0x39));
          break;
      }
    }
    return LResult;
  }

  std::u16string Text() {
    const int LLength = Length();
    std::u16string LResult;
    while (static_cast<int>(LResult.size()) < LLength) {
      switch (Below(11)) {
        case 0:
        case 1:
        case 2:
          LResult += static_cast<char16_t>(Between(0x20, 0x7E));
          break;
        case 3:
          LResult += static_cast<char16_t>(Between(0x80, 0xFF));
          break;
        case 4:
          LResult += static_cast<char16_t>(Between(0x100, 0xD7FF));
          break;
        case 5: {
          static const char16_t kEdges[] = {0x00,   0x7F,   0x80, 0x20AC, 0xE000, 0xFDD0, 0xFFFD,
                                            0xFFFE, 0xFFFF, u'?', u'+',   u'-',   u'~',   u'\\'};
          LResult += kEdges[Below(sizeof kEdges / sizeof kEdges[0])];
          break;
        }
        case 6:  // a valid pair
          LResult += static_cast<char16_t>(Between(0xD800, 0xDBFF));
          LResult += static_cast<char16_t>(Between(0xDC00, 0xDFFF));
          break;
        case 10: {  // pairs at the edges, tag characters (U+E0000 to U+E007F) among them
          static const char16_t kPairs[][2] = {{0xD800, 0xDC00}, {0xD83D, 0xDE00}, {0xDB40, 0xDC00},
                                               {0xDB40, 0xDC41}, {0xDB40, 0xDC7F}, {0xDB40, 0xDC80},
                                               {0xDBFF, 0xDFFF}};
          const auto& LPair = kPairs[Below(sizeof kPairs / sizeof kPairs[0])];
          LResult += LPair[0];
          LResult += LPair[1];
          break;
        }
        case 7:  // a lone high surrogate
          LResult += static_cast<char16_t>(Between(0xD800, 0xDBFF));
          break;
        case 8:  // a lone low surrogate
          LResult += static_cast<char16_t>(Between(0xDC00, 0xDFFF));
          break;
        default:  // a reversed pair
          LResult += static_cast<char16_t>(Between(0xDC00, 0xDFFF));
          LResult += static_cast<char16_t>(Between(0xD800, 0xDBFF));
          break;
      }
    }
    return LResult;
  }

 private:
  std::mt19937 FEngine;
};

// Runs AWork twice, the second time with every shortcut off.
template <class R>
std::pair<R, R> BothShapes(const std::function<R()>& AWork) {
  R LFast = AWork();
  R LPlain;
  {
    detail::TIdOneCharacterPerCall LPlainShape;
    LPlain = AWork();
  }
  return {LFast, LPlain};
}

// Restores the converter settings each flag combination changes.
class ConversionShapes : public ::testing::Test {
 protected:
  void TearDown() override {
    GIdIconvIgnoreIllegalChars = FIgnore;
    GIdIconvUseTransliteration = FTranslit;
  }
  bool FIgnore = GIdIconvIgnoreIllegalChars;
  bool FTranslit = GIdIconvUseTransliteration;
};

struct TFlagCase {
  bool FIgnore;
  bool FTranslit;
};
const TFlagCase kFlagCases[] = {{false, false}, {true, false}, {false, true}, {true, true}};

std::string Where(std::uint32_t ASeed, int ACase, const std::string& AName, const TFlagCase& AFlags) {
  return "seed " + std::to_string(ASeed) + ", case " + std::to_string(ACase) + ", " + AName +
         (AFlags.FIgnore ? " //IGNORE" : "") + (AFlags.FTranslit ? " //TRANSLIT" : "");
}

struct TSubject {
  const char* FName;
  std::function<IIdTextEncodingPtr()> FMake;
};

// Every road through the converter and around it: the ASCII and UTF-8
// families the converter is skipped for, the stateful UTF-7, single-byte
// sets whole runs are allowed for, wide sets, and sets whose characters are
// longer than the one-character shape tries (Shift_JIS, ISO-2022-JP).
std::vector<TSubject> Subjects() {
  return {
      {"OS default", [] { return IdTextEncoding_OSDefault(); }},
      {"MBCS us", [] { return std::make_shared<TIdMBCSEncoding>("us"); }},
      {"UTF-8", [] { return IdTextEncoding_UTF8(); }},
      {"MBCS utf8", [] { return std::make_shared<TIdMBCSEncoding>("utf8"); }},
      {"UTF-7", [] { return IdTextEncoding_UTF7(); }},
      {"ISO-8859-1", [] { return std::make_shared<TIdMBCSEncoding>("ISO-8859-1"); }},
      {"latin1", [] { return std::make_shared<TIdMBCSEncoding>("latin1"); }},
      {"windows-1252", [] { return std::make_shared<TIdMBCSEncoding>("windows-1252"); }},
      {"KOI8-R", [] { return std::make_shared<TIdMBCSEncoding>("KOI8-R"); }},
      {"GB18030", [] { return std::make_shared<TIdMBCSEncoding>("GB18030"); }},
      {"MBCS UTF-16BE", [] { return std::make_shared<TIdMBCSEncoding>("UTF-16BE"); }},
      {"MBCS UTF-32", [] { return std::make_shared<TIdMBCSEncoding>("UTF-32"); }},
      {"SHIFT_JIS", [] { return std::make_shared<TIdMBCSEncoding>("SHIFT_JIS"); }},
      {"ISO-2022-JP", [] { return std::make_shared<TIdMBCSEncoding>("ISO-2022-JP"); }},
  };
}

struct TEncoded {
  int FCount = 0;
  TIdBytes FAll;
  int FWritten = 0;
  TIdBytes FRoomy;
  bool operator==(const TEncoded&) const = default;
};

struct TDecoded {
  int FCount = 0;
  TIdWideChars FAll;
  int FWritten = 0;
  TIdWideChars FRoomy;
  bool operator==(const TDecoded&) const = default;
};

// The smallest part of a failing input that still fails: chunks are taken
// out while it keeps failing, so that a report shows the few units that
// matter.
template <class C, class F>
C Shrink(C AInput, F&& AFails) {
  for (std::size_t LChunk = std::max<std::size_t>(AInput.size() / 2, 1);; LChunk /= 2) {
    for (std::size_t i = 0; i < AInput.size();) {
      C LCandidate = AInput;
      LCandidate.erase(i, std::min(LChunk, AInput.size() - i));
      if (AFails(LCandidate))
        AInput = std::move(LCandidate);
      else
        i += LChunk;
    }
    if (LChunk == 1) return AInput;
  }
}

TEST_F(ConversionShapes, EveryEncodingMatchesOneCharacterPerCall) {
  const std::vector<TSubject> LSubjects = Subjects();
  for (std::size_t LIndex = 0; LIndex < LSubjects.size(); ++LIndex) {
    const TSubject& LSubject = LSubjects[LIndex];
    for (const TFlagCase& LFlags : kFlagCases) {
      GIdIconvIgnoreIllegalChars = LFlags.FIgnore;
      GIdIconvUseTransliteration = LFlags.FTranslit;
      const std::uint32_t LSeed = kSeed + static_cast<std::uint32_t>(LIndex);
      TRandom LRandom(LSeed);
      const IIdTextEncodingPtr LEncoding = LSubject.FMake();

      auto LEncode = [&](const std::u16string& AText, int ARoom) {
        return BothShapes<TEncoded>([&] {
          TEncoded LResult;
          LResult.FCount = LEncoding->GetByteCount(AText);
          LResult.FAll = LEncoding->GetBytes(AText);
          LResult.FRoomy.assign(static_cast<std::size_t>(ARoom) + 1, 0xEE);
          LResult.FWritten =
              LEncoding->GetBytes(AText.data(), static_cast<int>(AText.size()), LResult.FRoomy.data(), ARoom);
          LResult.FRoomy.resize(static_cast<std::size_t>(std::max(LResult.FWritten, 0)));
          return LResult;
        });
      };
      auto LDecode = [&](const std::string& AText, int ARoom) {
        const TIdBytes LBytes(AText.begin(), AText.end());
        return BothShapes<TDecoded>([&] {
          TDecoded LResult;
          LResult.FCount = LEncoding->GetCharCount(LBytes);
          LResult.FAll = LEncoding->GetChars(LBytes);
          LResult.FRoomy.assign(static_cast<std::size_t>(ARoom) + 1, 0xEEEE);
          LResult.FWritten = LEncoding->GetChars(LBytes.data(), static_cast<int>(LBytes.size()),
                                                 LResult.FRoomy.data(), ARoom);
          LResult.FRoomy.resize(static_cast<std::size_t>(std::max(LResult.FWritten, 0)));
          return LResult;
        });
      };

      for (int LCase = 0; LCase < 120; ++LCase) {
        std::u16string LText = LRandom.Text();
        std::string LBytes = LRandom.Bytes();
        // Every fourth input is 7-bit text with one unit or byte of another
        // kind somewhere in it.
        if (LCase % 4 == 1) {
          for (char16_t& C : LText) C = static_cast<char16_t>(C & 0x7F);
          for (char& C : LBytes) C = static_cast<char>(C & 0x7F);
          if (!LText.empty()) {
            const std::u16string LOdd = LRandom.Text();
            for (char16_t C : LOdd)
              if (C >= 0x80) {
                LText[static_cast<std::size_t>(LRandom.Below(static_cast<int>(LText.size())))] = C;
                break;
              }
          }
          if (!LBytes.empty())
            LBytes[static_cast<std::size_t>(LRandom.Below(static_cast<int>(LBytes.size())))] =
                static_cast<char>(LRandom.Between(0x80, 0xFF));
        }
        // A room that may cut the output anywhere, also to nothing.
        const int LByteRoom = LRandom.Between(0, static_cast<int>(LText.size()) * 3 + 4);
        const int LCharRoom = LRandom.Between(0, static_cast<int>(LBytes.size()) + 2);

        auto [LFast, LPlain] = LEncode(LText, LByteRoom);
        if (!(LFast == LPlain)) {
          LText = Shrink(LText, [&](const std::u16string& A) {
            const auto LBoth = LEncode(A, LByteRoom);
            return !(LBoth.first == LBoth.second);
          });
          std::tie(LFast, LPlain) = LEncode(LText, LByteRoom);
          ADD_FAILURE() << Where(LSeed, LCase, LSubject.FName, LFlags) << ", encoding, shrunk to\n    "
                        << Hex(LText) << "\n(whole runs, then one by one) counts " << LFast.FCount << " and "
                        << LPlain.FCount << "\nallocated: " << Difference(LFast.FAll, LPlain.FAll)
                        << "\nroom " << LByteRoom << ", written " << LFast.FWritten << " and "
                        << LPlain.FWritten << ": " << Difference(LFast.FRoomy, LPlain.FRoomy);
          break;
        }

        auto [LFastChars, LPlainChars] = LDecode(LBytes, LCharRoom);
        if (!(LFastChars == LPlainChars)) {
          const std::string LShrunk = Shrink(LBytes, [&](const std::string& A) {
            const auto LBoth = LDecode(A, LCharRoom);
            return !(LBoth.first == LBoth.second);
          });
          std::tie(LFastChars, LPlainChars) = LDecode(LShrunk, LCharRoom);
          ADD_FAILURE() << Where(LSeed, LCase, LSubject.FName, LFlags) << ", decoding, shrunk to\n    "
                        << Hex(LShrunk) << "\n(whole runs, then one by one) counts " << LFastChars.FCount
                        << " and " << LPlainChars.FCount
                        << "\nallocated: " << Difference(LFastChars.FAll, LPlainChars.FAll) << "\nroom "
                        << LCharRoom << ", written " << LFastChars.FWritten << " and " << LPlainChars.FWritten
                        << ": " << Difference(LFastChars.FRoomy, LPlainChars.FRoomy);
          break;
        }
      }
    }
  }
}

// The encodings a byte string meets on its way: the shared ones, a second
// "ASCII" converter (the same set, another instance), and converter-backed
// sets on either side.
std::vector<TSubject> PairSides() {
  return {
      {"ASCII", [] { return IdTextEncoding_ASCII(); }},
      {"8-bit", [] { return IdTextEncoding_8Bit(); }},
      {"UTF-8", [] { return IdTextEncoding_UTF8(); }},
      {"OS default", [] { return IdTextEncoding_OSDefault(); }},
      {"MBCS ASCII", [] { return std::make_shared<TIdMBCSEncoding>("ASCII"); }},
      {"UTF-16LE", [] { return IdTextEncoding_UTF16LE(); }},
      {"UTF-7", [] { return IdTextEncoding_UTF7(); }},
      {"latin1", [] { return std::make_shared<TIdMBCSEncoding>("latin1"); }},
      {"none", [] { return IIdTextEncodingPtr(); }},
  };
}

struct TPairResult {
  TIdBytes FToBytes;
  std::string FToString;
  std::uint16_t FCodePage = 0;
  TIdBytes FChecked;
  bool operator==(const TPairResult&) const = default;
};

TEST_F(ConversionShapes, EveryPairOfEncodingsMatchesDecodeThenEncode) {
  const std::vector<TSubject> LSides = PairSides();
  std::vector<IIdTextEncodingPtr> LEncodings;
  for (const TSubject& LSide : LSides) LEncodings.push_back(LSide.FMake());
  for (const TFlagCase& LFlags : kFlagCases) {
    GIdIconvIgnoreIllegalChars = LFlags.FIgnore;
    GIdIconvUseTransliteration = LFlags.FTranslit;
    for (std::size_t LFrom = 0; LFrom < LSides.size(); ++LFrom) {
      for (std::size_t LTo = 0; LTo < LSides.size(); ++LTo) {
        const std::uint32_t LSeed = kSeed + 100 + static_cast<std::uint32_t>(LFrom * LSides.size() + LTo);
        TRandom LRandom(LSeed);
        const std::string LName = std::string(LSides[LFrom].FName) + " -> " + LSides[LTo].FName;
        for (int LCase = 0; LCase < 32; ++LCase) {
          // A quarter plain 7-bit text, the road the pass takes; a quarter
          // 7-bit text with one byte above 0x7F somewhere in it.
          std::string LText = LRandom.Bytes();
          if (LCase % 4 < 2)
            for (char& C : LText) C = static_cast<char>(C & 0x7F);
          if (LCase % 4 == 1 && !LText.empty())
            LText[static_cast<std::size_t>(LRandom.Below(static_cast<int>(LText.size())))] =
                static_cast<char>(LRandom.Between(0x80, 0xFF));
          auto LBoth = [&](const std::string& AText) {
            const TIdBytes LBytes(AText.begin(), AText.end());
            return BothShapes<TPairResult>([&] {
              TPairResult LResult;
              LResult.FToBytes = ToBytes(AText, LEncodings[LTo], LEncodings[LFrom]);
              const TIdByteString LString = BytesToString(LBytes, LEncodings[LFrom], LEncodings[LTo]);
              LResult.FToString = LString;
              LResult.FCodePage = LString.GetCodePage();
              LResult.FChecked = LBytes;
              CheckByteEncoding(LResult.FChecked, LEncodings[LFrom], LEncodings[LTo]);
              return LResult;
            });
          };
          auto [LFast, LPlain] = LBoth(LText);
          if (!(LFast == LPlain)) {
            LText = Shrink(LText, [&](const std::string& A) {
              const auto LResults = LBoth(A);
              return !(LResults.first == LResults.second);
            });
            std::tie(LFast, LPlain) = LBoth(LText);
            ADD_FAILURE() << Where(LSeed, LCase, LName, LFlags) << ", shrunk to\n    " << Hex(LText)
                          << "\n(with shortcuts, then without) ToBytes: "
                          << Difference(LFast.FToBytes, LPlain.FToBytes)
                          << "\nBytesToString: " << Difference(LFast.FToString, LPlain.FToString)
                          << ", code pages " << LFast.FCodePage << " and " << LPlain.FCodePage
                          << "\nCheckByteEncoding: " << Difference(LFast.FChecked, LPlain.FChecked);
            break;
          }
        }
      }
    }
  }
}

// Converters are kept open per thread: threads converting at once through
// the same instances (sets built into glibc and sets it loads as modules)
// must each get what one thread alone gets.
TEST(ConverterCache, ThreadsConvertAtOnce) {
  const std::vector<IIdTextEncodingPtr> LEncodings = {IdTextEncoding_UTF7(),
                                                      std::make_shared<TIdMBCSEncoding>("GB18030"),
                                                      std::make_shared<TIdMBCSEncoding>("latin1"),
                                                      std::make_shared<TIdMBCSEncoding>("UTF-16BE"),
                                                      IdTextEncoding_UTF8(),
                                                      IdTextEncoding_OSDefault()};
  TRandom LRandom(kSeed + 1000);
  struct TWork {
    std::u16string FText;
    std::string FBytes;
  };
  std::vector<TWork> LWork;
  for (int i = 0; i < 40; ++i) LWork.push_back({LRandom.Text(), LRandom.Bytes()});
  // What one thread gets, one character per call.
  std::vector<std::vector<TIdBytes>> LEncoded(LEncodings.size());
  std::vector<std::vector<TIdWideChars>> LDecoded(LEncodings.size());
  {
    detail::TIdOneCharacterPerCall LPlainShape;
    for (std::size_t e = 0; e < LEncodings.size(); ++e) {
      for (const TWork& LItem : LWork) {
        LEncoded[e].push_back(LEncodings[e]->GetBytes(LItem.FText));
        LDecoded[e].push_back(LEncodings[e]->GetChars(TIdBytes(LItem.FBytes.begin(), LItem.FBytes.end())));
      }
    }
  }
  constexpr int kThreads = 6;
  std::latch LStart(kThreads);
  std::vector<int> LMismatches(kThreads, 0);
  std::vector<std::thread> LThreads;
  for (int t = 0; t < kThreads; ++t) {
    LThreads.emplace_back([&, t] {
      LStart.arrive_and_wait();
      for (int LRound = 0; LRound < 5; ++LRound) {
        for (std::size_t e = 0; e < LEncodings.size(); ++e) {
          // Each thread walks the work in its own order.
          for (std::size_t k = 0; k < LWork.size(); ++k) {
            const std::size_t i = (k * 7 + static_cast<std::size_t>(t) * 3 + e) % LWork.size();
            const TWork& LItem = LWork[i];
            if (LEncodings[e]->GetBytes(LItem.FText) != LEncoded[e][i]) ++LMismatches[t];
            if (LEncodings[e]->GetChars(TIdBytes(LItem.FBytes.begin(), LItem.FBytes.end())) != LDecoded[e][i])
              ++LMismatches[t];
          }
        }
      }
    });
  }
  for (std::thread& LThread : LThreads) LThread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(LMismatches[t], 0) << "thread " << t;
}

}  // namespace
