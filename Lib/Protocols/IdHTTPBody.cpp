// The client's body readers: a known length, to the close, chunked and
// multipart, each under the body cap.

#include <algorithm>
#include <climits>
#include <exception>
#include <limits>
#include <string_view>

#include "IdExceptionCore.h"
#include "IdGlobalProtocols.h"
#include "IdHTTP.h"
#include "IdHTTPDetail.h"
#include "IdResourceStringsCore.h"
#include "IdResourceStringsProtocols.h"
#include "IdSSL.h"
#include "IdStack.h"

using detail::Excerpt;
using detail::IsMethod;

namespace {

// The longest chunk size line we accept, extensions included.
constexpr int IdChunkSizeLineMax = 4096;

// A stream that counts what it is given and keeps none of it: the target of
// a body that is read only to be dropped, when its length still matters.
class TIdDiscardStream : public TStream {
 public:
  std::int64_t Read(void* /*ABuffer*/, std::int64_t /*ACount*/) override { return 0; }
  std::int64_t Write(const void* /*ABuffer*/, std::int64_t ACount) override {
    FCount += ACount;
    return ACount;
  }
  std::int64_t Seek(std::int64_t /*AOffset*/, TSeekOrigin /*AOrigin*/) override { return FCount; }
  std::int64_t GetSize() override { return FCount; }
  void SetSize(std::int64_t /*ANewSize*/) override {}

 private:
  std::int64_t FCount = 0;
};

// The body's own stream behind a limit: a write that would take it past
// ALimit bytes from where it stood raises instead, so a decoded body (an
// inflated one) can no more outgrow the limit than the bytes received can.
class TIdCappedStream : public TStream {
 public:
  TIdCappedStream(TStream* ATarget, std::int64_t ALimit, std::function<void()> ARaise)
      : FTarget(ATarget), FEnd(ATarget->GetPosition() + ALimit), FRaise(std::move(ARaise)) {}
  std::int64_t Read(void* ABuffer, std::int64_t ACount) override { return FTarget->Read(ABuffer, ACount); }
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override {
    if (ACount > FEnd - FTarget->GetPosition()) FRaise();
    return FTarget->Write(ABuffer, ACount);
  }
  std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin) override {
    return FTarget->Seek(AOffset, AOrigin);
  }
  std::int64_t GetSize() override { return FTarget->GetSize(); }
  // A size made ready ahead of the bytes is not made beyond the limit.
  void SetSize(std::int64_t ANewSize) override { FTarget->SetSize(std::min(ANewSize, FEnd)); }

 private:
  TStream* FTarget;
  std::int64_t FEnd;
  std::function<void()> FRaise;
};

}  // namespace

// ------------------------------------------------------------ reading body

bool TIdCustomHTTP::DataPending(int ATimeout) {
  if (!FIOHandler) return false;
  if (!FIOHandler->InputBufferIsEmpty()) return true;
  FIOHandler->CheckForDataOnSource(ATimeout);
  return !FIOHandler->InputBufferIsEmpty();
}

void TIdCustomHTTP::ReadResult(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse) {
  const bool LChunked = IdLowerCase(AResponse->GetTransferEncoding()).find("chunked") != std::string::npos;
  const bool LMultipart = IsHeaderMediaType(AResponse->GetContentType(), "multipart");
  bool LCanRead;
  if (LChunked)
    LCanRead = !FOptions.Contains(hoNoReadChunked);
  else if (AResponse->GetHasContentLength())
    LCanRead = AResponse->GetContentLength() > 0;
  else if (LMultipart)
    LCanRead = !FOptions.Contains(hoNoReadMultipartMIME);
  else
    LCanRead = true;
  if (LCanRead) {
    const int LCode = AResponse->GetResponseCode();
    const bool LHead = IsMethod(ARequest->GetMethod(), Id_HTTPMethodHead) ||
                       IsMethod(ARequest->GetMethodOverride(), Id_HTTPMethodHead);
    if (!LHead && LCode / 100 != 1 && LCode != 204 && LCode != 304) {
      if (LCode / 100 == 3) {
        LCanRead = DataPending(5000);
        // An announced body that did not come in time may still come, and
        // would then be read as the next reply.
        if (!LCanRead && (LChunked || AResponse->GetHasContentLength())) DropConnection();
      }
    } else {
      LCanRead = FOptions.Contains(hoWaitForUnexpectedData) && DataPending(100);
    }
  }
  if (!LCanRead) return;
  // What is over the limit is refused before a byte of it is read; the rest
  // of the body is still on the connection, which cannot carry another reply.
  try {
    if (FMaxBodySize > 0 && !LChunked && AResponse->GetHasContentLength() &&
        AResponse->GetContentLength() > FMaxBodySize)
      RaiseBodyTooLarge();
    ReadBody(AResponse, LChunked, LMultipart);
  } catch (const EIdHTTPBodyTooLarge&) {
    DropConnection();
    throw;
  }
}

void TIdCustomHTTP::ReadBody(TIdHTTPResponse* AResponse, bool AChunked, bool AMultipart) {
  const bool LChunked = AChunked;
  const bool LMultipart = AMultipart;
  CheckConnected();
  TStream* const LOriginal = AResponse->GetContentStream();
  enum { pmNone, pmHTML, pmXML } LMode = pmNone;
  if (LOriginal && IsContentTypeHtml(AResponse) && !FOptions.Contains(hoNoParseMetaHTTPEquiv))
    LMode = pmHTML;
  else if (LOriginal && IsContentTypeAppXml(AResponse) && !FOptions.Contains(hoNoParseXmlCharset))
    LMode = pmXML;
  TOwnedPtr<TMemoryStream> LParseStream;
  if (LMode != pmNone && !dynamic_cast<TMemoryStream*>(LOriginal)) {
    LParseStream.reset(new TMemoryStream());
    AResponse->SetContentStream(LParseStream.get());
  }
  TScopeGuard LPutBack([&] { AResponse->SetContentStream(LOriginal); });
  TStream* const LStored = AResponse->GetContentStream();
  TOwnedPtr<TIdCappedStream> LCapped;
  if (LStored && FMaxBodySize > 0)
    LCapped.reset(new TIdCappedStream(LStored, FMaxBodySize, [this] { RaiseBodyTooLarge(); }));
  TStream* const LContent = LCapped ? static_cast<TStream*>(LCapped.get()) : LStored;

  // The body is inflated as it arrives, so memory stays flat however large
  // it is.
  TOwnedPtr<TIdInflateStream> LInflate;
  if (LContent && FCompressor && FCompressor->GetIsReady()) {
    const int LMethod = PosInStrArray(AResponse->GetContentEncoding(), {"deflate", "gzip"}, false) + 1;
    if (LMethod > 0)
      LInflate.reset(FCompressor->CreateInflateStream(LContent, LMethod == 1 ? zfDeflateAuto : zfAuto));
  }
  TStream* const LTarget = LInflate ? static_cast<TStream*>(LInflate.get()) : LContent;

  if (LChunked) {
    ReadChunked(AResponse, LTarget);
  } else if (AResponse->GetHasContentLength()) {
    if (AResponse->GetContentLength() > 0) ReadKnownLength(LTarget, AResponse->GetContentLength());
  } else if (LMultipart) {
    ReadMIME(AResponse, LTarget);
  } else {
    ReadToClose(LTarget);
  }
  if (LInflate) LInflate->Finish();

  if (LMode == pmHTML)
    AResponse->ProcessMetaHTTPEquiv();
  else if (LMode == pmXML)
    AResponse->SetCharSet(DetectXmlCharset(LStored));
  if (LParseStream) LOriginal->CopyFrom(LParseStream.get(), 0);

  // A length beside chunking is how requests get smuggled (RFC 9112 6.3):
  // chunking decided the body, and the connection is not trusted further.
  if (LChunked && AResponse->GetHasContentLength()) DropConnection();
}

void TIdCustomHTTP::ReadKnownLength(TStream* ATarget, std::int64_t ALength) {
  TIdDiscardStream LDiscard;
  TStream* LTarget = ATarget ? ATarget : &LDiscard;
  const std::int64_t LStart = LTarget->GetPosition();
  try {
    FIOHandler->ReadStream(LTarget, ALength, false);
  } catch (const EIdHTTPIncompleteReply&) {
    throw;
  } catch (const EIdConnClosedGracefully&) {
    throw EIdHTTPIncompleteReply(FormatArgs(RSHTTPIncompleteBody, LTarget->GetPosition() - LStart, ALength));
  }
}

void TIdCustomHTTP::ReadToClose(TStream* ATarget) {
  if (FMaxBodySize <= 0) {
    FIOHandler->ReadStream(ATarget, -1, true);
    return;
  }
  // The close before the byte after the limit is the body's normal end.
  try {
    FIOHandler->ReadStream(ATarget, FMaxBodySize + 1, false);
  } catch (const EIdConnClosedGracefully&) {
    return;
  }
  RaiseBodyTooLarge();
}

void TIdCustomHTTP::RaiseBodyTooLarge() const {
  throw EIdHTTPBodyTooLarge(FormatArgs(RSHTTPBodyTooLarge, FMaxBodySize));
}

std::int64_t TIdCustomHTTP::ChunkSize() {
  // The usual case: the whole size line is buffered. It is read where it
  // lies and leaves the buffer with its terminator in one removal, as a line
  // read would take it, without making a string of it.
  TIdBuffer* LBuffer = FIOHandler->GetInputBuffer();
  const int LEnd = LBuffer->IndexOf(static_cast<std::uint8_t>(LF), 0);
  if (LEnd >= 0 && LEnd <= IdChunkSizeLineMax) {
    int LLast = LEnd;
    if (LLast > 0 && LBuffer->PeekByte(LLast - 1) == CR) --LLast;
    // The size ends at the first ";" (extensions carry nothing we use) and
    // is trimmed as Trim does.
    int LFirst = 0;
    for (int i = 0; i < LLast; ++i) {
      if (LBuffer->PeekByte(i) == ';') {
        LLast = i;
        break;
      }
    }
    while (LFirst < LLast && LBuffer->PeekByte(LFirst) <= ' ') ++LFirst;
    while (LLast > LFirst && LBuffer->PeekByte(LLast - 1) <= ' ') --LLast;
    std::int64_t LValue = 0;
    bool LValid = LLast > LFirst;
    for (int i = LFirst; i < LLast && LValid; ++i) {
      const int LDigit = HexDigitValue(LBuffer->PeekByte(i));
      if (LDigit < 0 || LValue > (std::numeric_limits<std::int64_t>::max() - LDigit) / 16)
        LValid = false;
      else
        LValue = LValue * 16 + LDigit;
    }
    std::string LSize;
    if (!LValid)
      for (int i = LFirst; i < LLast; ++i) LSize += static_cast<char>(LBuffer->PeekByte(i));
    LBuffer->Remove(LEnd + 1);
    if (!LValid) throw EIdException(FormatArgs(RSHTTPInvalidChunkSize, Excerpt(LSize)));
    return LValue;
  }
  std::string LLine;
  try {
    const IIdTextEncodingPtr& LUTF8 = detail::SharedEncoding(encUTF8);
    LLine =
        FIOHandler->ReadLn(detail::GLineFeedTerminator, IdTimeoutDefault, IdChunkSizeLineMax, LUTF8, LUTF8);
  } catch (const EIdReadLnMaxLineLengthExceeded&) {
    throw EIdException(RSHTTPChunkSizeLineTooLong);
  }
  if (FIOHandler->GetReadLnTimedOut()) throw EIdReadTimeout(RSReadTimeout);
  if (FIOHandler->ReadLnSplit()) throw EIdException(RSHTTPChunkSizeLineTooLong);
  // Extensions after ";" carry nothing we use.
  const std::string LSize = Trim(Fetch(LLine, ";"));
  // Hexadecimal digits only: no sign, no prefix, nothing beyond 63 bits.
  std::int64_t LValue = 0;
  bool LValid = !LSize.empty();
  for (char C : LSize) {
    const int LDigit = HexDigitValue(static_cast<unsigned char>(C));
    if (LDigit < 0 || LValue > (std::numeric_limits<std::int64_t>::max() - LDigit) / 16) {
      LValid = false;
      break;
    }
    LValue = LValue * 16 + LDigit;
  }
  if (!LValid) throw EIdException(FormatArgs(RSHTTPInvalidChunkSize, Excerpt(LSize)));
  return LValue;
}

void TIdCustomHTTP::ReadChunked(TIdHTTPResponse* AResponse, TStream* ATarget) {
  DoStatus(hsStatusText, {std::string(RSHTTPChunkStarted)});
  BeginWork(wmRead);
  TScopeGuard LEndWork([this] { EndWork(wmRead); });
  TIdBuffer* const LBuffer = FIOHandler->GetInputBuffer();
  try {
    std::int64_t LSize = ChunkSize();
    // The chunk sizes announce the body's growth: a chunk that would take it
    // past the limit is refused before its data is read.
    std::int64_t LLeft = FMaxBodySize;
    while (LSize != 0) {
      if (FMaxBodySize > 0) {
        if (LSize > LLeft) RaiseBodyTooLarge();
        LLeft -= LSize;
      }
      // A chunk that is all in the buffer (small chunks come many to a
      // receive) needs no read of its own.
      const bool LBuffered = FIOHandler->GetWorkTarget() == this && LSize <= LBuffer->GetSize();
      if (ATarget) {
        if (OnChunkReceived) {
          // The chunk grows with the bytes that arrive, never with the size
          // the peer announced.
          TMemoryStream LChunk;
          FIOHandler->ReadStream(&LChunk, LSize, false);
          TIdBytes LBytes(LChunk.Memory(), LChunk.Memory() + LChunk.GetSize());
          OnChunkReceived(this, LBytes);
          if (!LBytes.empty()) ATarget->WriteBuffer(LBytes.data(), static_cast<std::int64_t>(LBytes.size()));
        } else if (LBuffered && ATarget->GetPosition() == ATarget->GetSize()) {
          // What ReadStream does with bytes at hand and a stream at its end;
          // its work events are nested in ours and call no listener.
          LBuffer->ExtractToStream(ATarget, static_cast<int>(LSize));
        } else {
          FIOHandler->ReadStream(ATarget, LSize, false);
        }
      } else if (LBuffered) {
        LBuffer->Remove(static_cast<int>(LSize));
      } else {
        FIOHandler->Discard(LSize);
      }
      // The CR LF after the data, when at hand, leaves as the empty line it
      // is.
      const int LHave = LBuffer->GetSize();
      if (LHave >= 2 && LBuffer->PeekByte(0) == CR && LBuffer->PeekByte(1) == LF)
        LBuffer->Remove(2);
      else if (LHave >= 1 && LBuffer->PeekByte(0) == LF)
        LBuffer->Remove(1);
      else if (!InternalReadLn().empty())
        throw EIdException(RSHTTPChunkNotTerminated);
      LSize = ChunkSize();
    }
  } catch (const EIdHTTPIncompleteReply&) {
    throw;
  } catch (const EIdConnClosedGracefully&) {
    throw EIdHTTPIncompleteReply(RSHTTPIncompleteChunkedBody);
  }

  // The trailer; every chunk has arrived, so a close here loses nothing.
  TIdHeaderList* LHeaders = AResponse->GetRawHeaders();
  try {
    int LCount = 0;
    std::string LLine = InternalReadLn();
    while (!LLine.empty()) {
      if (FMaxHeaderLines > 0 && ++LCount > FMaxHeaderLines)
        throw EIdException(FormatArgs(RSHTTPTooManyHeaderLines, FMaxHeaderLines));
      LHeaders->Add(LLine);
      LLine = InternalReadLn();
    }
  } catch (const EIdConnClosedGracefully&) {
  }
}

void TIdCustomHTTP::ReadMIME(TIdHTTPResponse* AResponse, TStream* ATarget) {
  const std::string LBoundary = ExtractHeaderSubItem(AResponse->GetContentType(), "boundary", QuoteHTTP);
  const std::string LMarkerText = "--" + LBoundary + "--";
  const TIdBytes LMarker(LMarkerText.begin(), LMarkerText.end());
  const int LKeep = static_cast<int>(LMarker.size()) - 1;
  TIdBuffer* LBuffer = FIOHandler->GetInputBuffer();
  auto LMove = [&](int ACount) {
    if (ACount <= 0) return;
    if (ATarget)
      LBuffer->ExtractToStream(ATarget, ACount);
    else
      LBuffer->Remove(ACount);
  };

  BeginWork(wmRead);
  TScopeGuard LEndWork([this] { EndWork(wmRead); });
  try {
    while (true) {
      const int LPos = LBuffer->GetSize() > 0 ? LBuffer->IndexOf(LMarker, 0) : -1;
      if (LPos >= 0) {
        LMove(LPos + static_cast<int>(LMarker.size()));
        InternalReadLn();
        return;
      }
      // Everything that cannot hold the start of the marker goes on now.
      LMove(LBuffer->GetSize() - LKeep);
      if (FIOHandler->ReadFromSource(false, IdTimeoutDefault, true) <= 0)
        FIOHandler->CheckForDisconnect(true, true);
    }
  } catch (const EIdConnClosedGracefully&) {
    // A close ends a multipart body whose end marker never came.
    LMove(LBuffer->GetSize());
  }
}
