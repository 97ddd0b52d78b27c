// HTTP replies read by the HTTP client through the in-memory handler: the
// status line, the header block, every body mode (length, chunks,
// multipart, until the close), compressed bodies, the body as text by its
// charset (with HTML and XML charset detection), protocol errors.
//
// Input: a flags byte, a byte of the largest receive (0: no limit), then:
// - bit 0 clear ("free"): option bits and the server's bytes as they are,
//   read by a client that may follow redirects, answer challenges, go
//   through a proxy and reconnect;
// - bit 0 set ("framed"): a byte choosing the body mode and content type, a
//   byte choosing the status, a byte for chunk sizes and codings, the
//   reason phrase and header lines up to an empty line, then the body; the
//   target frames the body itself (Content-Length, chunks with extensions
//   and a trailer, or a multipart end marker; compressed when asked) so
//   that it knows where the reply ends, and puts more bytes after it.
//
// Properties, always:
// - only the library's exceptions come out, and the call ends;
// - the request heads written hold no CR, LF or NUL outside their line
//   ends, whatever the replies put into redirects and cookies;
// - every Host header written is printable ASCII: a redirect's host with a
//   control character or a byte beyond ASCII is refused before it;
// - the body as text (Get of a string, a protocol error's message) is ASCII,
//   the default text encoding.
// Properties of framed replies:
// - the reply is consumed exactly to its end, never a byte beyond: the
//   bytes after it are left (for HEAD, 204 and 304 the body is not read);
// - a 2xx status never raises, another one raises only the protocol error,
//   with that status as its code (a charset the converter turns down when
//   the body becomes text is the one other failure, as the charset rules
//   have it);
// - the body delivered is the body framed (inflated, when it was sent
//   compressed), and a text body of ASCII in an ASCII-compatible charset
//   comes back as it was.
#include <zlib.h>

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "IdHTTP.h"
#include "IdZLibCompressorBase.h"
#include "MemoryIOHandler.h"
#include "Streams.h"

namespace {

const int Statuses[] = {200, 201, 202, 203, 206, 226, 299, 204, 301, 302, 303, 307, 308, 304,
                        400, 401, 403, 404, 407, 410, 418, 500, 502, 503, 599, 250, 399};

const char* const ContentTypes[] = {
    "text/plain; charset=utf-8",
    "application/json",
    "text/html",
    "application/xml",
    "text/xml; charset=ISO-8859-1",
    "",
    "application/octet-stream",
    "application/xhtml+xml; charset=\"us-ascii\"",
    "text/plain; charset=UTF-16",
    "image/svg+xml",
};

const char Boundary[] = "B0undary";

std::string Compress(const std::string& AText, int AWindowBits) {
  z_stream LZ{};
  if (deflateInit2(&LZ, Z_DEFAULT_COMPRESSION, Z_DEFLATED, AWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    fuzz::Fail(__FILE__, __LINE__, "deflateInit2");
  std::string LOut(deflateBound(&LZ, AText.size()) + 64, '\0');
  LZ.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(AText.data()));
  LZ.avail_in = static_cast<uInt>(AText.size());
  LZ.next_out = reinterpret_cast<Bytef*>(LOut.data());
  LZ.avail_out = static_cast<uInt>(LOut.size());
  if (deflate(&LZ, Z_FINISH) != Z_STREAM_END) fuzz::Fail(__FILE__, __LINE__, "deflate");
  LOut.resize(LZ.total_out);
  deflateEnd(&LZ);
  return LOut;
}

bool IsFramingHeader(const std::string& ALine) {
  const std::size_t LColon = ALine.find(':');
  if (LColon == std::string::npos) return false;
  const std::string LName = Trim(ALine.substr(0, LColon));
  for (const char* N : {"Content-Length", "Transfer-Encoding", "Content-Type", "Content-Encoding"})
    if (fuzz::SameText(LName, N)) return true;
  return false;
}

// Request heads: every CR starts a CR LF, every LF ends one, no NUL.
void CheckRequests(const std::string& AWritten) {
  for (std::size_t i = 0; i < AWritten.size(); ++i) {
    const char C = AWritten[i];
    FUZZ_CHECK(C != '\0', "NUL in a request: " + fuzz::Shown(AWritten));
    if (C == '\r')
      FUZZ_CHECK(i + 1 < AWritten.size() && AWritten[i + 1] == '\n',
                 "bare CR in a request: " + fuzz::Shown(AWritten));
    if (C == '\n')
      FUZZ_CHECK(i > 0 && AWritten[i - 1] == '\r', "bare LF in a request: " + fuzz::Shown(AWritten));
  }
  for (std::size_t LStart = 0; LStart < AWritten.size();) {
    std::size_t LEnd = AWritten.find("\r\n", LStart);
    if (LEnd == std::string::npos) LEnd = AWritten.size();
    const std::string LLine = AWritten.substr(LStart, LEnd - LStart);
    if (LLine.compare(0, 6, "Host: ") == 0) {
      for (unsigned char C : LLine)
        FUZZ_CHECK(C >= 0x20 && C < 0x7F, "a Host header beyond printable ASCII: " + fuzz::Shown(LLine));
    }
    LStart = LEnd + 2;
  }
}

struct TFramed {
  std::string Bytes;        // the reply, then what follows it
  std::size_t HeadEnd = 0;  // where the header block ends
  std::size_t End = 0;      // where the whole reply ends
  std::string Body;         // what the client must deliver when it reads the body
  int Status = 200;
  bool Compressed = false;
};

TFramed Frame(fuzz::TReader& R, bool& VCompress) {
  TFramed F;
  const std::uint8_t LMode = R.Byte();
  F.Status = Statuses[R.Byte() % std::size(Statuses)];
  const std::uint8_t LChunking = R.Byte();
  const int LBodyMode = (LMode & 3) % 3;  // 0 length, 1 chunked, 2 multipart
  std::string LContentType = ContentTypes[(LMode >> 2) % std::size(ContentTypes)];
  if (LBodyMode == 2) LContentType = std::string("multipart/mixed; boundary=") + Boundary;
  if (LBodyMode == 2) VCompress = false;

  std::string LReason = R.Line();
  std::erase_if(LReason, [](char C) { return C == '\r' || C == '\n'; });
  if (LReason.size() > 200) LReason.resize(200);
  std::vector<std::string> LHeaders;
  while (!R.AtEnd()) {
    std::string LLine = R.Line();
    if (LLine.empty()) break;
    std::erase(LLine, '\r');
    if (LLine.empty() || LLine.size() > 4000 || LHeaders.size() >= 40 || IsFramingHeader(LLine)) continue;
    LHeaders.push_back(std::move(LLine));
  }
  std::string LBody = R.Rest();
  if (LBodyMode == 2) {
    // The body must not hold its own end marker.
    const std::string LMarker = std::string("--") + Boundary + "--";
    const std::size_t LAt = LBody.find(LMarker);
    if (LAt != std::string::npos) LBody.resize(LAt);
  }

  std::string LHead =
      "HTTP/1.1 " + std::to_string(F.Status) + (LReason.empty() ? "" : " " + LReason) + "\r\n";
  for (const std::string& H : LHeaders) LHead += H + "\r\n";
  if (!LContentType.empty()) LHead += "Content-Type: " + LContentType + "\r\n";
  std::string LSent = LBody;
  if (VCompress) {
    const int LCoding = LChunking % 3;
    LHead += LCoding == 0 ? "Content-Encoding: gzip\r\n" : "Content-Encoding: deflate\r\n";
    LSent = Compress(LBody, LCoding == 0 ? 31 : LCoding == 1 ? 15 : -15);
    F.Compressed = true;
  }

  std::string LFramedBody;
  if (LBodyMode == 0) {
    LHead += "Content-Length: " + std::to_string(LSent.size()) + "\r\n";
    LFramedBody = LSent;
    F.Body = LBody;
  } else if (LBodyMode == 1) {
    LHead += "Transfer-Encoding: chunked\r\n";
    const std::size_t LStep = 1 + LChunking % 29;
    std::size_t LPos = 0;
    char LSize[32];
    while (LPos < LSent.size()) {
      const std::size_t LCount =
          std::min(LSent.size() - LPos, LPos == 0 ? LStep : 1 + (LStep * 7 + LPos) % 64);
      std::snprintf(LSize, sizeof LSize, (LChunking & 0x40) ? "%04zX" : "%zx", LCount);
      LFramedBody += LSize;
      if (LChunking & 0x80) LFramedBody += "; ext=\"v;1\"";
      LFramedBody += "\r\n" + LSent.substr(LPos, LCount) + "\r\n";
      LPos += LCount;
    }
    LFramedBody += (LChunking & 0x80) ? "0; last\r\n" : "0\r\n";
    if (LChunking & 0x20) LFramedBody += "X-Trailer: t\r\nX-Other: u\r\n";
    LFramedBody += "\r\n";
    F.Body = LBody;
  } else {
    LFramedBody = LBody + "--" + Boundary + "--\r\n";
    F.Body = LBody + "--" + Boundary + "--";
  }
  LHead += "\r\n";
  F.HeadEnd = LHead.size();
  F.Bytes = LHead + LFramedBody;
  F.End = F.Bytes.size();
  F.Bytes += "HTTP/1.1 200 not this reply\r\nContent-Length: 4\r\n\r\nnext";
  return F;
}

bool ASCIICompatible(const std::string& ACharset) {
  return ACharset.empty() || fuzz::SameText(ACharset, "utf-8") || fuzz::SameText(ACharset, "us-ascii") ||
         fuzz::SameText(ACharset, "ISO-8859-1");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartLibraries();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  fuzz::TReader R(AData, ASize);
  const std::uint8_t LFlags = R.Byte();
  const std::uint8_t LSegment = R.Byte();
  const bool LFramedMode = (LFlags & 1) != 0;
  const bool LHead = (LFlags & 2) != 0;
  bool LCompress = (LFlags & 4) != 0;
  const bool LChunkEvent = (LFlags & 8) != 0;
  const bool LAsString = (LFlags & 16) != 0 && !LHead;
  const bool LStall = (LFlags & 32) != 0 && !LFramedMode;

  auto LScript = std::make_shared<fuzz::TMemoryScript>();
  TFramed F;
  std::uint8_t LOptions = 0;
  if (LFramedMode) {
    F = Frame(R, LCompress);
    LScript->Bytes = F.Bytes;
  } else {
    LOptions = R.Byte();
    LScript->Bytes = R.Rest();
    LScript->MaxOpens = 6;
  }
  if (LSegment > 0) LScript->Segments = {LSegment, 1u + LSegment / 4u, 3};
  LScript->StallAtEnd = LStall;

  fuzz::TMemoryIOHandler::SetNextScript(LScript);
  TOwnedPtr<fuzz::TMemoryIOHandler> LHandler(TComponent::Create<fuzz::TMemoryIOHandler>());
  fuzz::TMemoryIOHandler::SetNextScript(nullptr);
  TOwnedPtr<TIdHTTP> LHTTP(TComponent::Create<TIdHTTP>());
  TOwnedPtr<TIdZLibCompressorBase> LCompressor(LCompress ? TComponent::Create<TIdZLibCompressorBase>()
                                                         : nullptr);
  LHTTP->SetIOHandler(LHandler.get());
  if (LCompressor) LHTTP->SetCompressor(LCompressor.get());
  if (LFlags & 64) LHTTP->SetProtocolVersion(pv1_0);
  if (LStall) LHTTP->SetReadTimeout(10);
  if (LChunkEvent)
    LHTTP->OnChunkReceived = [](TObject*, TIdBytes& AChunk) {
      // Handed on as it came.
      (void)AChunk;
    };
  TIdHTTPOptions LHTTPOptions = LHTTP->GetHTTPOptions();
  if (!LFramedMode) {
    if (LOptions & 1) LHTTP->SetHandleRedirects(true);
    if (LOptions & 2) {
      LHTTP->GetRequest()->SetUsername("user");
      LHTTP->GetRequest()->SetPassword("secret");
    }
    if (LOptions & 4) LHTTPOptions.Include(hoInProcessAuth);
    if (LOptions & 8) {
      LHTTP->GetProxyParams()->SetProxyServer("127.0.0.1");
      LHTTP->GetProxyParams()->SetProxyPort(3128);
      if (LOptions & 16) LHTTPOptions.Include(hoNonSSLProxyUseConnectVerb);
    }
    if (LOptions & 32) LHTTPOptions.Include(hoWaitForUnexpectedData);
    if (LOptions & 64) LHTTPOptions.Include(hoNoProtocolErrorException);
    if (LOptions & 128) LHTTPOptions.Include(hoWantProtocolErrorContent);
    if ((LOptions & 3) == 3) LHTTPOptions.Include(hoNoReadChunked);
    if ((LOptions & 5) == 5) LHTTPOptions.Include(hoNoReadMultipartMIME);
  }
  LHTTP->SetHTTPOptions(LHTTPOptions);

  const std::string LURL = "http://www.example.com/dir/page.html?q=1";
  TMemoryStream LBody;
  std::string LText;
  bool LProtocolError = false;
  int LErrorCode = 0;
  std::string LMessage;
  const bool LDone = FUZZ_ONLY_LIBRARY_EXCEPTIONS([&] {
    try {
      if (LAsString)
        LText = LHTTP->Get(LURL);
      else
        LHTTP->DoRequest(LHead ? "HEAD" : "GET", LURL, nullptr, &LBody, TIdHTTPIgnoreReplies());
    } catch (const EIdHTTPProtocolException& E) {
      LProtocolError = true;
      LErrorCode = E.GetErrorCode();
      LMessage = E.Message();
      FUZZ_CHECK(fuzz::IsASCII(E.GetErrorMessage()),
                 "error content as text: " + fuzz::Shown(E.GetErrorMessage()));
      throw;
    } catch (const Exception& E) {
      LMessage = E.Message();
      throw;
    }
  });
  CheckRequests(LScript->Written);
  FUZZ_CHECK(fuzz::IsASCII(LText), "body as text: " + fuzz::Shown(LText) + " from charset " +
                                       fuzz::Shown(LHTTP->GetResponse()->GetCharSet()));
  if (!LFramedMode) {
    if (LDone && !LCompress)
      FUZZ_CHECK(LBody.GetSize() <= static_cast<std::int64_t>(LScript->Bytes.size()),
                 "a body longer than the reply");
    return 0;
  }

  const std::string LInput = fuzz::Shown(F.Bytes.substr(0, F.End));
  const bool LSuccess = F.Status / 100 == 2;
  // A charset named "ISO-8859-...", "Windows..." or "KOI8..." gets a
  // converter-based encoding without a look at the converter; one the
  // platform does not know fails at the first conversion, which turning the
  // body into text is: for the caller, or for the message of a protocol
  // error. The charset is the reply's or the one its XML or HTML body
  // declares; the error names it. Nothing else may fail for a well-framed
  // reply.
  const std::string LConversion = "Invalid character set conversion (";
  const std::string LCharset =
      TextStartsWith(LMessage, LConversion)
          ? LMessage.substr(LConversion.size(), LMessage.find(" <-> ") - LConversion.size())
          : std::string();
  const bool LLateCharsetError = (LAsString || LProtocolError || F.Status / 100 != 2) &&
                                 (TextStartsWith(LCharset, "ISO-8859") ||
                                  TextStartsWith(LCharset, "Windows") || TextStartsWith(LCharset, "KOI8"));
  if (LLateCharsetError) return 0;
  FUZZ_CHECK(LDone || LProtocolError, "framed reply failed: " + LMessage + " for " + LInput);
  FUZZ_CHECK(!LProtocolError || (!LSuccess && LErrorCode == F.Status),
             "protocol error " + std::to_string(LErrorCode) + " for status " + std::to_string(F.Status));
  FUZZ_CHECK(!LSuccess || LDone, "a success status raised " + LMessage);
  const bool LReadsBody = !LHead && F.Status != 204 && F.Status != 304;
  const std::size_t LExpectedEnd = LReadsBody ? F.End : F.HeadEnd;
  const std::size_t LConsumed = LScript->Closed ? LScript->ConsumedAtClose : LHandler->Consumed();
  FUZZ_CHECK(LScript->Opens == 1, "opened " + std::to_string(LScript->Opens) + " connections");
  FUZZ_CHECK(LConsumed == LExpectedEnd, "consumed " + std::to_string(LConsumed) +
                                            " bytes; the reply ends at " + std::to_string(LExpectedEnd) +
                                            ": " + LInput);
  if (LSuccess && LReadsBody && !LAsString)
    FUZZ_CHECK(LBody.DataString() == F.Body,
               "body " + fuzz::Shown(LBody.DataString()) + ", sent " + fuzz::Shown(F.Body));
  if (LSuccess && LReadsBody && LAsString && fuzz::IsASCII(F.Body) &&
      ASCIICompatible(LHTTP->GetResponse()->GetCharSet()))
    FUZZ_CHECK(LText == F.Body, "text " + fuzz::Shown(LText) + " of an ASCII body " + fuzz::Shown(F.Body) +
                                    " in charset " + LHTTP->GetResponse()->GetCharSet());
  if (!LReadsBody)
    FUZZ_CHECK(LBody.GetSize() == 0 && LText.empty(), "a body that must not be read was delivered");
  return 0;
}
