#include "IdMultipartFormData.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string_view>

#include "IdException.h"
#include "IdGlobal.h"
#include "IdGlobalProtocols.h"
#include "IdResourceStringsProtocols.h"

namespace {

// Scanning a part for the boundary reads it in blocks of this size.
constexpr std::size_t IdScanBlock = 65536;

// How many random boundaries are tried before a form is given up on; one
// that occurs in a part by chance is already next to impossible.
constexpr int IdBoundaryTries = 8;

// A name or file name inside a quoted parameter: the quote, CR and LF would
// end the value or the line, so they go percent-encoded as browsers send
// them (RFC 7578 4.2); NUL likewise. All other bytes pass (UTF-8 included).
std::string QuotedName(const std::string& AName) {
  std::string LResult = "\"";
  for (char C : AName) {
    switch (C) {
      case '"':
        LResult += "%22";
        break;
      case '\r':
        LResult += "%0D";
        break;
      case '\n':
        LResult += "%0A";
        break;
      case '\0':
        LResult += "%00";
        break;
      default:
        LResult += C;
    }
  }
  return LResult + "\"";
}

bool IsTokenChar(char C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(C) != std::string_view::npos;
}

bool IsToken(const std::string& AText) {
  return !AText.empty() && std::all_of(AText.begin(), AText.end(), IsTokenChar);
}

// RFC 2046 5.1.1: 1 to 70 characters of bchars, not ending in a space.
bool IsValidBoundary(const std::string& ABoundary) {
  if (ABoundary.empty() || ABoundary.size() > 70 || ABoundary.back() == ' ') return false;
  for (char C : ABoundary) {
    const bool LAllowed = (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') ||
                          std::string_view("'()+_,-./:=? ").find(C) != std::string_view::npos;
    if (!LAllowed) return false;
  }
  return true;
}

std::string BaseName(const std::string& APathName) {
  const std::string::size_type LSlash = APathName.find_last_of('/');
  return LSlash == std::string::npos ? APathName : APathName.substr(LSlash + 1);
}

}  // namespace

TIdMultiPartFormDataStream::TIdMultiPartFormDataStream() = default;

TIdMultiPartFormDataStream::~TIdMultiPartFormDataStream() {
  for (const std::unique_ptr<TPart>& LPart : FParts) {
    if (LPart->FOwnsStream) FreeObject(LPart->FStream);
  }
}

void TIdMultiPartFormDataStream::CheckOpen() const {
  if (FSealed) throw EIdException(RSMFDLayoutFixed);
}

TIdMultiPartFormDataStream::TPart& TIdMultiPartFormDataStream::NewPart(const std::string& AFieldName,
                                                                       const std::string& AFileName,
                                                                       const std::string& AContentType) {
  CheckOpen();
  RefuseLineBreak(RSMFDIllegalCharInHeader, "content type", AContentType);
  auto LPart = std::make_unique<TPart>();
  LPart->FHead = "Content-Disposition: form-data; name=" + QuotedName(AFieldName);
  if (!AFileName.empty()) LPart->FHead += "; filename=" + QuotedName(AFileName);
  LPart->FHead += EOL;
  if (!AContentType.empty()) LPart->FHead += "Content-Type: " + AContentType + EOL;
  LPart->FHead += EOL;
  FParts.push_back(std::move(LPart));
  return *FParts.back();
}

void TIdMultiPartFormDataStream::AddFormField(const std::string& AFieldName, const std::string& AValue,
                                              const std::string& ACharset) {
  CheckOpen();
  std::string LContentType;
  std::string LBytes = AValue;
  if (!ACharset.empty()) {
    // The name goes into a header parameter as it stands.
    if (!IsToken(ACharset)) throw EIdException(FormatArgs(RSMFDInvalidCharset, ACharset.substr(0, 40)));
    LContentType = "text/plain; charset=" + ACharset;
    const TIdBytes LConverted = ToBytes(AValue, CharsetToEncoding(ACharset), IdTextEncoding_UTF8());
    LBytes.assign(LConverted.begin(), LConverted.end());
  }
  NewPart(AFieldName, std::string(), LContentType).FContent = std::move(LBytes);
}

void TIdMultiPartFormDataStream::AddFile(const std::string& AFieldName, const std::string& APathName,
                                         const std::string& AContentType) {
  CheckOpen();
  // Opened now, so a missing file fails here and not in the middle of a
  // request.
  TStream* LFile = new TFileStream(APathName, fmOpenRead);
  AddStream(AFieldName, LFile, BaseName(APathName),
            AContentType.empty() ? std::string("application/octet-stream") : AContentType, true);
}

void TIdMultiPartFormDataStream::AddStream(const std::string& AFieldName, TStream* AStream,
                                           const std::string& AFileName, const std::string& AContentType,
                                           bool AOwnsStream) {
  // An owned stream is ours from the call on, also when the part is
  // refused.
  TOwnedPtr<TStream> LOwned(AOwnsStream ? AStream : nullptr);
  if (!AStream) throw EIdException(RSMFDNoStream);
  TPart& LPart = NewPart(AFieldName, AFileName, AContentType);
  LPart.FStream = AStream;
  LPart.FOwnsStream = AOwnsStream;
  LOwned.release();
}

const std::string& TIdMultiPartFormDataStream::GetBoundary() {
  Seal();
  return FBoundary;
}

void TIdMultiPartFormDataStream::SetBoundary(const std::string& ABoundary) {
  CheckOpen();
  if (!IsValidBoundary(ABoundary))
    throw EIdException(FormatArgs(RSMFDInvalidBoundary, ABoundary.substr(0, 80)));
  FBoundary = ABoundary;
  FOwnBoundary = true;
}

std::string TIdMultiPartFormDataStream::GetRequestContentType() {
  Seal();
  // A boundary with characters outside a token is sent quoted; bchars hold
  // neither a quote nor a backslash.
  return "multipart/form-data; boundary=" + (IsToken(FBoundary) ? FBoundary : "\"" + FBoundary + "\"");
}

std::string TIdMultiPartFormDataStream::NewBoundary() {
  std::random_device LRandom;
  std::string LResult = "----FormBoundary";
  static const char LDigits[] = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    std::uint32_t LWord = LRandom();
    for (int j = 0; j < 8; ++j, LWord >>= 4) LResult += LDigits[LWord & 0x0F];
  }
  return LResult;
}

bool TIdMultiPartFormDataStream::BoundaryOccursIn(const std::string& ADelimiter) {
  const std::size_t LLength = ADelimiter.size();
  std::vector<std::uint8_t> LBlock;
  for (const std::unique_ptr<TPart>& LPart : FParts) {
    if (LPart->FHead.find(ADelimiter) != std::string::npos) return true;
    if (!LPart->FStream) {
      if (LPart->FContent.find(ADelimiter) != std::string::npos) return true;
      continue;
    }
    // A stream is read once in blocks; the end of each block is kept for
    // the next, so an occurrence across two blocks is found too.
    if (LBlock.empty()) LBlock.resize(IdScanBlock + LLength);
    if (LPart->FStream->Seek(0, soBeginning) != 0) throw EIdException(RSMFDPartSeek);
    std::size_t LKept = 0;
    std::int64_t LLeft = LPart->FStreamSize;
    while (LLeft > 0) {
      const std::int64_t LWant = std::min<std::int64_t>(LLeft, IdScanBlock);
      const std::int64_t LGot = LPart->FStream->Read(LBlock.data() + LKept, LWant);
      if (LGot <= 0)
        throw EIdException(FormatArgs(RSMFDPartEnded, LPart->FStreamSize - LLeft, LPart->FStreamSize));
      LLeft -= LGot;
      const std::size_t LFilled = LKept + static_cast<std::size_t>(LGot);
      if (LFilled >= LLength && memmem(LBlock.data(), LFilled, ADelimiter.data(), LLength) != nullptr)
        return true;
      LKept = std::min(LFilled, LLength - 1);
      std::memmove(LBlock.data(), LBlock.data() + LFilled - LKept, LKept);
    }
  }
  return false;
}

void TIdMultiPartFormDataStream::Seal() {
  if (FSealed) return;
  for (const std::unique_ptr<TPart>& LPart : FParts) {
    if (LPart->FStream) LPart->FStreamSize = std::max<std::int64_t>(LPart->FStream->GetSize(), 0);
  }

  // The delimiter is a line of its own, so an occurrence of "--" and the
  // boundary anywhere (not only at a line start) counts: looser readers
  // exist.
  for (int LTry = 1;; ++LTry) {
    if (!FOwnBoundary) {
      FBoundary = NewBoundary();
      if (!IsValidBoundary(FBoundary))
        throw EIdException(FormatArgs(RSMFDInvalidBoundary, FBoundary.substr(0, 80)));
    }
    if (!BoundaryOccursIn("--" + FBoundary)) break;
    if (FOwnBoundary || LTry >= IdBoundaryTries) throw EIdException(RSMFDBoundaryInPart);
  }

  // Each part: its delimiter line and head, then its content; after the
  // last one the closing delimiter. The strings are complete before any
  // segment points into them.
  FDelimiters.clear();
  FDelimiters.reserve(FParts.size() + 1);
  for (std::size_t i = 0; i < FParts.size(); ++i)
    FDelimiters.push_back((i == 0 ? "--" : "\r\n--") + FBoundary + EOL + FParts[i]->FHead);
  FDelimiters.push_back((FParts.empty() ? "--" : "\r\n--") + FBoundary + "--" + EOL);

  FSegments.clear();
  std::int64_t LStart = 0;
  auto LAdd = [&](const std::string* ABytes, TPart* APart, std::int64_t ASize) {
    if (ASize <= 0) return;
    FSegments.push_back(TSegment{LStart, ASize, ABytes, APart});
    LStart += ASize;
  };
  for (std::size_t i = 0; i < FParts.size(); ++i) {
    TPart* LPart = FParts[i].get();
    LAdd(&FDelimiters[i], nullptr, static_cast<std::int64_t>(FDelimiters[i].size()));
    if (LPart->FStream)
      LAdd(nullptr, LPart, LPart->FStreamSize);
    else
      LAdd(&LPart->FContent, nullptr, static_cast<std::int64_t>(LPart->FContent.size()));
  }
  LAdd(&FDelimiters.back(), nullptr, static_cast<std::int64_t>(FDelimiters.back().size()));
  FSize = LStart;
  FSegment = 0;
  FStreamSegment = 0;
  FStreamPosition = -1;
  FSealed = true;
}

std::int64_t TIdMultiPartFormDataStream::ReadPart(TSegment& ASegment, std::int64_t AOffset,
                                                  std::uint8_t* ABuffer, std::int64_t ACount) {
  TStream* LStream = ASegment.FPart->FStream;
  const std::size_t LIndex = static_cast<std::size_t>(&ASegment - FSegments.data());
  // Reads go on where the last one stopped; anything else (another part,
  // a seek, the same stream in two parts) places the stream first.
  if (LIndex != FStreamSegment || AOffset != FStreamPosition) {
    FStreamPosition = -1;
    if (LStream->Seek(AOffset, soBeginning) != AOffset) throw EIdException(RSMFDPartSeek);
  }
  std::int64_t LDone = 0;
  while (LDone < ACount) {
    const std::int64_t LGot = LStream->Read(ABuffer + LDone, ACount - LDone);
    // The length is in the request head already; a part that gives less
    // would leave the server waiting for bytes that never come.
    if (LGot <= 0) throw EIdException(FormatArgs(RSMFDPartEnded, AOffset + LDone, ASegment.FSize));
    LDone += LGot;
  }
  FStreamSegment = LIndex;
  FStreamPosition = AOffset + LDone;
  return LDone;
}

std::int64_t TIdMultiPartFormDataStream::Read(void* ABuffer, std::int64_t ACount) {
  Seal();
  auto* LOut = static_cast<std::uint8_t*>(ABuffer);
  std::int64_t LDone = 0;
  while (LDone < ACount && FPosition < FSize) {
    // The segment holding the position: the last one used or a later one
    // while reading forward, else found by halving.
    std::size_t LIndex =
        FSegment < FSegments.size() && FSegments[FSegment].FStart <= FPosition ? FSegment : 0;
    if (FSegments[LIndex].FStart + FSegments[LIndex].FSize <= FPosition) {
      const auto LAfter = std::upper_bound(FSegments.begin(), FSegments.end(), FPosition,
                                           [](std::int64_t P, const TSegment& S) { return P < S.FStart; });
      LIndex = static_cast<std::size_t>(LAfter - FSegments.begin()) - 1;
    }
    TSegment& LSegment = FSegments[LIndex];
    const std::int64_t LOffset = FPosition - LSegment.FStart;
    const std::int64_t LCount = std::min(ACount - LDone, LSegment.FSize - LOffset);
    if (LSegment.FBytes) {
      std::memcpy(LOut + LDone, LSegment.FBytes->data() + LOffset, static_cast<std::size_t>(LCount));
    } else {
      ReadPart(LSegment, LOffset, LOut + LDone, LCount);
    }
    FSegment = LIndex;
    LDone += LCount;
    FPosition += LCount;
  }
  return LDone;
}

std::int64_t TIdMultiPartFormDataStream::Write(const void* /*ABuffer*/, std::int64_t /*ACount*/) {
  throw EIdException(RSMFDReadOnly);
}

std::int64_t TIdMultiPartFormDataStream::Seek(std::int64_t AOffset, TSeekOrigin AOrigin) {
  Seal();
  switch (AOrigin) {
    case soBeginning:
      FPosition = AOffset;
      break;
    case soCurrent:
      FPosition += AOffset;
      break;
    case soEnd:
      FPosition = FSize + AOffset;
      break;
  }
  if (FPosition < 0) FPosition = 0;
  return FPosition;
}

std::int64_t TIdMultiPartFormDataStream::GetSize() {
  Seal();
  return FSize;
}

void TIdMultiPartFormDataStream::SetSize(std::int64_t /*ANewSize*/) {
  throw EIdException(RSMFDReadOnly);
}
