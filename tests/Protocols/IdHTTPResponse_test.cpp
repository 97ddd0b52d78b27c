// Reading replies: every body mode, the faults a peer can put into lengths,
// chunks and closes, the protocol errors with their content, and the
// conversion of the body to text by its charset.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "HTTPFixture.h"
#include "IdHTTP.h"
#include "IdIOHandlerStack.h"
#include "IdZLibCompressorBase.h"
#include "LoopbackServer.h"

using namespace httptest;

namespace {

// What one exchange left behind.
struct TOutcome {
  // Holds what reached the stream even when the request raised, so a test can tell how much of a
  // faulty body got through.
  std::string Body;
  // Message of the exception the request raised; stays empty when the request returned normally.
  std::string Error;
  // Taken while the client still exists, so it shows whether the client kept the connection after
  // the exchange.
  bool Connected = false;
  int Code = 0;
  std::string Headers;
  std::string CharSet;
};

// Plays AReply for one GET (or AMethod) into a memory stream; with AClose
// the server closes after sending, otherwise it waits for the client.
TOutcome Exchange(const std::string& AReply, bool AClose = false,
                  const std::function<void(TIdHTTP*)>& ASetup = nullptr, const std::string& AMethod = "GET") {
  // The script is queued before Start, and the server then plays it on its own while this function
  // acts as the client.
  TLoopbackServer LServer;
  // A GET or HEAD carries no body, so the blank line after the request headers marks the end of
  // the request.
  LServer.ReceiveUntil("\r\n\r\n").Send(AReply);
  if (AClose)
    LServer.Close();
  else
    LServer.ReceiveToEnd();
  LServer.Start();
  TOutcome LOutcome;
  {
    // The client lives in its own block because its end closes the connection. A server told to
    // receive to the end waits for that close, so Wait further down must come after the block.
    THTTPPtr LHTTP = NewHTTP();
    if (ASetup) ASetup(LHTTP.get());
    TMemoryStream LBody;
    try {
      // The empty ignore list means that an error status raises unless ASetup changed the options.
      LHTTP->DoRequest(AMethod, Url(LServer), nullptr, &LBody, TIdHTTPIgnoreReplies());
    } catch (const Exception& E) {
      LOutcome.Error = E.Message();
    }
    // The results are read after the catch, not inside the try, so a failed exchange reports its
    // partial body, its status code and its headers too.
    LOutcome.Body = LBody.DataString();
    LOutcome.Connected = LHTTP->Connected();
    LOutcome.Code = LHTTP->GetResponseCode();
    LOutcome.Headers = LHTTP->GetResponse()->GetRawHeaders()->Text();
    LOutcome.CharSet = LHTTP->GetResponse()->GetCharSet();
  }
  // A script that broke off fails the calling test here, together with the server's own error
  // text.
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  return LOutcome;
}

// Compressed forms of a text, made with zlib itself: 31 window bits give
// gzip, 15 the zlib wrapper, -15 raw deflate.
std::string Compress(const std::string& AText, int AWindowBits) {
  // The zeroed structure also leaves the allocator members null, which makes zlib use its default
  // allocators.
  z_stream LZ{};
  EXPECT_EQ(deflateInit2(&LZ, Z_BEST_COMPRESSION, Z_DEFLATED, AWindowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound covers the worst case for this input, so the one deflate call below can finish the
  // stream. With too little room it would return Z_OK instead of Z_STREAM_END.
  std::string LOut(deflateBound(&LZ, AText.size()) + 64, '\0');
  // The cast only satisfies zlib's non-const input pointer; deflate does not write to its input.
  LZ.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(AText.data()));
  LZ.avail_in = static_cast<uInt>(AText.size());
  LZ.next_out = reinterpret_cast<Bytef*>(LOut.data());
  LZ.avail_out = static_cast<uInt>(LOut.size());
  EXPECT_EQ(deflate(&LZ, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer from the worst-case size down to the bytes really produced, or trailing zeros
  // would be sent as part of the body.
  LOut.resize(LZ.total_out);
  deflateEnd(&LZ);
  return LOut;
}

// Frames the chunks as a chunked body. {"abc"} with the trailer "X-Checksum: 42\r\n" gives
// "3\r\nabc\r\n0\r\nX-Checksum: 42\r\n\r\n". Trailer lines must bring their own line ends, and an
// empty chunk must not be passed, since its size line "0" would end the body early.
std::string Chunked(const std::vector<std::string>& AChunks, const std::string& ATrailer = std::string()) {
  std::string LResult;
  char LSize[32];
  for (const std::string& C : AChunks) {
    // The size goes out in hexadecimal without a prefix: ten bytes give "a".
    snprintf(LSize, sizeof(LSize), "%zx", C.size());
    LResult += std::string(LSize) + "\r\n" + C + "\r\n";
  }
  return LResult + "0\r\n" + ATrailer + "\r\n";
}

// ------------------------------------------------------------- body modes

TEST(HTTPResponse, EveryBodyMode) {
  // Two parts of a four-byte resource, ended by the closing delimiter "--B--". The case below
  // sends one more line end after it, and that line end is not expected in the body.
  const std::string LMultipart =
      "--B\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-1/4\r\n\r\nab\r\n"
      "--B\r\nContent-Type: text/plain\r\nContent-Range: bytes 2-3/4\r\n\r\ncd\r\n--B--";
  // Where Close is false the server holds the connection open after the reply, so the client has
  // to find the end of the body from the framing alone.
  const struct {
    const char* Name;
    std::string Reply;
    bool Close;
    std::string Body;
    // Expected state after the exchange. It is false where the close ends the body, and also for
    // chunked data beside a Content-Length: there the body is read by its chunks, yet the client
    // gives up a connection the server left open.
    bool Connected;
    // HEAD shows that a Content-Length without a body must not make the client wait for five bytes
    // that do not come.
    const char* Method;
  } LCases[] = {
      {"length", Ok("hello"), false, "hello", true, "GET"},
      {"length zero", Reply("200 OK", {"Content-Length: 0"}), false, "", true, "GET"},
      {"equal lengths in a list", Reply("200 OK", {"Content-Length: 5, 5"}, "hello"), false, "hello", true,
       "GET"},
      {"same length twice", Reply("200 OK", {"Content-Length: 5", "Content-Length: 5"}, "hello"), false,
       "hello", true, "GET"},
      {"chunked with extension and trailer",
       Reply("200 OK", {"Transfer-Encoding: chunked"},
             "5;name=v\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"),
       false, "hello world", true, "GET"},
      {"chunked upper-case hex", Reply("200 OK", {"Transfer-Encoding: Chunked"}, Chunked({"0123456789"})),
       false, "0123456789", true, "GET"},
      {"chunked beside a length",
       Reply("200 OK", {"Content-Length: 3", "Transfer-Encoding: chunked"}, Chunked({"chunks"})), false,
       "chunks", false, "GET"},
      {"until close", Reply("200 OK", {}, "all of it"), true, "all of it", false, "GET"},
      {"until close, HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nold style", true,
       "old style", false, "GET"},
      {"multipart byteranges",
       Reply("206 Partial Content", {"Content-Type: multipart/byteranges; boundary=B"}, LMultipart + "\r\n"),
       false, LMultipart, true, "GET"},
      {"multipart cut by a close",
       Reply("206 Partial Content", {"Content-Type: multipart/byteranges; boundary=B"}, "--B\r\n\r\nab"),
       true, "--B\r\n\r\nab", false, "GET"},
      {"HEAD reads no body", Reply("200 OK", {"Content-Length: 5"}), false, "", true, "HEAD"},
      {"204 reads no body", Reply("204 No Content", {"Content-Length: 5"}), false, "", true, "GET"},
  };
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.Name);
    const TOutcome LOutcome = Exchange(C.Reply, C.Close, nullptr, C.Method);
    // Checked first, because a raised error explains a wrong body or connection state in the two
    // checks that follow.
    EXPECT_EQ(LOutcome.Error, "");
    EXPECT_EQ(LOutcome.Body, C.Body);
    EXPECT_EQ(LOutcome.Connected, C.Connected);
  }
}

// The trailer arrives after the body, so it can join the headers only once the last chunk has been
// read. Exchange collects the header text after the request has returned, which is late enough to
// see it.
TEST(HTTPResponse, ChunkTrailerJoinsTheHeaders) {
  const TOutcome LOutcome =
      Exchange(Reply("200 OK", {"Transfer-Encoding: chunked"}, Chunked({"abc"}, "X-Checksum: 42\r\n")));
  EXPECT_EQ(LOutcome.Body, "abc");
  EXPECT_NE(LOutcome.Headers.find("X-Checksum: 42"), std::string::npos) << LOutcome.Headers;
}

// The handler gets each chunk by reference, and what it leaves there is what goes to the body's
// stream. An emptied chunk adds nothing and does not end the body.
TEST(HTTPResponse, OnChunkReceivedSeesAndMayReplaceEachChunk) {
  std::vector<std::string> LSeen;
  const TOutcome LOutcome =
      Exchange(Reply("200 OK", {"Transfer-Encoding: chunked"}, Chunked({"one", "two", "three"})), false,
               [&](TIdHTTP* H) {
                 H->OnChunkReceived = [&](TObject*, TIdBytes& AChunk) {
                   // Copies the chunk before the next line changes it, so LSeen holds the bytes as
                   // they were sent.
                   LSeen.emplace_back(AChunk.begin(), AChunk.end());
                   for (auto& B : AChunk) B = static_cast<std::uint8_t>(std::toupper(B));
                   // Drops the second chunk: "one", "two", "three" become "ONE", nothing and
                   // "THREE", hence "ONETHREE".
                   if (LSeen.size() == 2) AChunk.clear();
                 };
               });
  EXPECT_EQ(LSeen, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(LOutcome.Body, "ONETHREE");
}

// Size lines, data and line ends may arrive whole or cut anywhere: the body,
// the bytes counted as read and the reusable connection are the same at
// every cut.
TEST(HTTPResponse, ChunkedBodyCutAtEveryByteReadsTheSame) {
  const std::string LHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Mixes the forms a chunk may take: an extension and a blank after the size, blanks around the
  // size, an upper-case digit (A is ten bytes), and bare line feeds beside full line ends.
  const std::string LBody = "3;x=1 \r\nabc\r\n 4\t\r\nwxyz\nA\n0123456789\r\n1\r\n!\n0\r\n\r\n";
  // Both ends are included. At cut 0 the head comes alone, and at the last cut the second send is
  // empty.
  for (std::size_t LCut = 0; LCut <= LBody.size(); ++LCut) {
    SCOPED_TRACE("cut at " + std::to_string(LCut));
    TLoopbackServer LServer;
    // The short sleep between the two sends gives the client the chance to read the first part by
    // itself, so that it has to wait in the middle of whatever element the cut falls into.
    LServer.ReceiveUntil("\r\n\r\n")
        .Send(LHead + LBody.substr(0, LCut))
        .Sleep(5)
        .Send(LBody.substr(LCut))
        .ReceiveToEnd();
    LServer.Start();
    std::int64_t LCounted = 0;
    {
      THTTPPtr LHTTP = NewHTTP();
      // The handler keeps the latest count and does not add up, since ACount is the running total.
      // Other work modes are filtered out so that sending the request does not overwrite it.
      LHTTP->OnWork = [&](TObject*, TWorkMode AMode, std::int64_t ACount) {
        if (AMode == wmRead) LCounted = ACount;
      };
      TMemoryStream LStream;
      LHTTP->Get(Url(LServer), &LStream);
      EXPECT_EQ(LStream.DataString(), "abcwxyz0123456789!");
      // The connection is still usable only if the closing empty line was consumed as well; a byte
      // left behind would begin the next reply.
      EXPECT_TRUE(LHTTP->Connected());
    }
    // From the first size line to the end of the (empty) trailer.
    EXPECT_EQ(LCounted, static_cast<std::int64_t>(LBody.size()));
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  }
}

TEST(HTTPResponse, WaitForUnexpectedDataConsumesABodyAfterAHeadReply) {
  // A server that wrongly sends a body after a HEAD reply: with the option
  // the bytes are read and dropped, and the next reply on the connection is
  // read from its own first byte.
  TLoopbackServer LServer;
  // Both requests are scripted on one connection, so the second reply follows directly behind the
  // stray "oops".
  LServer.ReceiveUntil("\r\n\r\n")
      .Send(Reply("200 OK", {"Content-Length: 4"}, "oops"))
      .ReceiveUntil("\r\n\r\n")
      .Send(Ok("second"))
      .ReceiveToEnd();
  LServer.Start();
  {
    THTTPPtr LHTTP = NewHTTP();
    LHTTP->SetHTTPOptions(TIdHTTPOptions{hoWaitForUnexpectedData});
    LHTTP->Head(Url(LServer));
    EXPECT_EQ(LHTTP->GetResponseCode(), 200);
    // Were "oops" still unread, it would be taken for the start of this reply's status line.
    EXPECT_EQ(LHTTP->Get(Url(LServer)), "second");
  }
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  // One accepted connection proves that the second request reused the first one; a reconnect would
  // also have returned "second" to the client's side of the test unnoticed.
  EXPECT_EQ(LServer.AcceptedCount(), 1);
}

// Clearing VContinue in the handler ends the request without an error and without a body. The ten
// announced bytes stay unread, so the connection cannot be kept.
TEST(HTTPResponse, HeadersAvailableCanStopTheReading) {
  bool LCalled = false;
  const TOutcome LOutcome = Exchange(Ok("never read"), false, [&](TIdHTTP* H) {
    H->OnHeadersAvailable = [&](TObject*, TIdHeaderList* AHeaders, bool& VContinue) {
      // True only if the headers are already parsed when the handler runs; "never read" is ten
      // bytes long.
      LCalled = AHeaders->Values("Content-Length") == "10";
      VContinue = false;
    };
  });
  EXPECT_TRUE(LCalled);
  EXPECT_EQ(LOutcome.Error, "");
  EXPECT_EQ(LOutcome.Body, "");
  EXPECT_FALSE(LOutcome.Connected);
}

// ------------------------------------------------------ faults of the peer

TEST(HTTPResponse, FaultyLengthsChunksAndClosesRaise) {
  // A fixed head, written out by hand, so that each case controls the bytes of the chunk framing
  // that follow it.
  const std::string LChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Where Close is false the server keeps the connection open, so the error must come from the
  // bytes themselves. Where it is true, the close is the fault.
  const struct {
    const char* Name;
    std::string Reply;
    bool Close;
    // The full text, including the offending value. The size 7FFFFFFFFFFFFFFF still fits 63 bits
    // and is accepted, so that case fails later, at the close. A close before the first byte of a
    // reply has a message of its own, different from a reply that broke off.
    std::string Message;
  } LCases[] = {
      {"chunk size beyond 63 bits", LChunked + "FFFFFFFFFFFFFFFFF\r\n", false,
       "Invalid chunk size in reply: FFFFFFFFFFFFFFFFF"},
      {"chunk size of 2^63", LChunked + "8000000000000000\r\n", false,
       "Invalid chunk size in reply: 8000000000000000"},
      {"negative chunk size", LChunked + "-5\r\nhello\r\n", false, "Invalid chunk size in reply: -5"},
      {"prefixed chunk size", LChunked + "0x5\r\nhello\r\n", false, "Invalid chunk size in reply: 0x5"},
      {"empty chunk size line", LChunked + "\r\nhello\r\n", false, "Invalid chunk size in reply: "},
      {"over-long chunk size line", LChunked + "5;" + std::string(5000, 'a') + "\r\nhello\r\n", false,
       "Chunk size line in reply too long"},
      {"chunk longer than its size", LChunked + "3\r\nabcdef\r\n0\r\n\r\n", false,
       "Chunk data in reply not followed by a line end"},
      {"huge chunk size, then a close", LChunked + "7FFFFFFFFFFFFFFF\r\nabc", true,
       "Connection closed before the end of the chunked reply body"},
      {"close mid-chunk", LChunked + "5\r\nhel", true,
       "Connection closed before the end of the chunked reply body"},
      {"close between chunks", LChunked + "5\r\nhello\r\n", true,
       "Connection closed before the end of the chunked reply body"},
      {"negative length", Reply("200 OK", {"Content-Length: -1"}, "x"), false,
       "Invalid Content-Length in reply: -1"},
      {"length beyond 63 bits", Reply("200 OK", {"Content-Length: 99999999999999999999"}, "x"), false,
       "Invalid Content-Length in reply: 99999999999999999999"},
      {"hexadecimal length", Reply("200 OK", {"Content-Length: 0x10"}, "x"), false,
       "Invalid Content-Length in reply: 0x10"},
      {"empty length", Reply("200 OK", {"Content-Length:"}, "x"), false, "Invalid Content-Length in reply: "},
      {"two different lengths", Reply("200 OK", {"Content-Length: 5", "Content-Length: 6"}, "hello!"), false,
       "Conflicting Content-Length values in reply: 5, 6"},
      {"different lengths in a list", Reply("200 OK", {"Content-Length: 5, 6"}, "hello!"), false,
       "Conflicting Content-Length values in reply: 5, 6"},
      {"close mid-headers", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Le", true,
       "Connection closed before the end of the reply headers"},
      {"close after the status line", "HTTP/1.1 200 OK\r\n", true,
       "Connection closed before the end of the reply headers"},
      {"close before the status line", "", true, "Connection Closed Gracefully."},
      {"close mid-body", Reply("200 OK", {"Content-Length: 10"}, "abc"), true,
       "Connection closed before the end of the reply body (3 of 10 bytes)"},
  };
  // Each case gets its own server and client, so a connection spoiled by one fault cannot
  // influence the next.
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.Name);
    const TOutcome LOutcome = Exchange(C.Reply, C.Close);
    EXPECT_EQ(LOutcome.Error, C.Message);
    // The bytes after a fault cannot start the next reply.
    EXPECT_FALSE(LOutcome.Connected);
  }
}

// Three of ten announced bytes arrive before the close. The exception has its own class, so
// callers can tell a cut reply from other failures without comparing messages.
TEST(HTTPResponse, IncompleteRepliesRaiseTheirOwnKindOfClose) {
  TLoopbackServer LServer;
  LServer.ReceiveUntil("\r\n\r\n").Send(Reply("200 OK", {"Content-Length: 10"}, "abc")).Close();
  LServer.Start();
  THTTPPtr LHTTP = NewHTTP();
  EXPECT_THROW(LHTTP->Get(Url(LServer)), EIdHTTPIncompleteReply);
  EXPECT_FALSE(LHTTP->Connected());
}

// A reply whose status line has no number is treated as a protocol error: the whole line becomes
// the message, and -1 stands in for the code.
TEST(HTTPResponse, AStatusLineWithoutACodeRaisesWithCodeMinusOne) {
  TLoopbackServer LServer;
  LServer.ReceiveUntil("\r\n\r\n").Send("HTTP/1.1 OK\r\nContent-Length: 0\r\n\r\n").ReceiveToEnd();
  LServer.Start();
  THTTPPtr LHTTP = NewHTTP();
  try {
    LHTTP->Get(Url(LServer));
    // Reached only if Get returned normally; without it the test would pass when nothing is
    // raised.
    ADD_FAILURE() << "no exception";
  } catch (const EIdHTTPProtocolException& E) {
    EXPECT_EQ(E.Message(), "HTTP/1.1 OK");
    EXPECT_EQ(E.GetErrorCode(), -1);
  }
}

// Parses status lines without a connection by setting the response text directly. The code is the
// run of digits after the version: "200.5" stops at the dot and gives 200, while "0x1F" and "-200"
// are rejected as a whole and give -1.
TEST(HTTPResponse, StatusCodeParsing) {
  const struct {
    const char* Line;
    int Code;
    // The protocol name is matched without regard to case. An empty line and "HTTP/2" both give
    // pv1_0, so a version the client does not know counts as the oldest one here.
    TIdHTTPProtocolVersion Version;
  } LCases[] = {
      {"HTTP/1.1 404 Not Found", 404, pv1_1},
      {"HTTP/1.1 200.5 OK", 200, pv1_1},
      {"HTTP/1.0 302", 302, pv1_0},
      {"http/1.1   201   Created", 201, pv1_1},
      {"HTTP/1.1 0x1F OK", -1, pv1_1},
      {"HTTP/1.1 -200 OK", -1, pv1_1},
      {"HTTP/1.1", -1, pv1_1},
      {"", -1, pv1_0},
      {"HTTP/2 200", 200, pv1_0},
      // Far too many digits for a status, summed up they would overflow.
      {"HTTP/1.1 999999999 Big", 999999999, pv1_1},
      {"HTTP/1.1 3000000000000002 Found", -1, pv1_1},
      {"HTTP/1.1 99999999999999999999999999", -1, pv1_1},
  };
  // One client serves all the cases, so each new text must fully replace the code and version left
  // by the one before.
  THTTPPtr LHTTP = NewHTTP();
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.Line);
    LHTTP->GetResponse()->SetResponseText(C.Line);
    EXPECT_EQ(LHTTP->GetResponseCode(), C.Code);
    EXPECT_EQ(LHTTP->GetResponse()->GetResponseVersion(), C.Version);
  }
}

// Four header lines against a limit of three raise, and the connection goes because the rest of
// the head is still in it.
TEST(HTTPResponse, TooManyHeaderLinesRaise) {
  const TOutcome LOutcome = Exchange(Reply("200 OK", {"A: 1", "B: 2", "C: 3", "D: 4"}, ""), false,
                                     [](TIdHTTP* H) { H->SetMaxHeaderLines(3); });
  EXPECT_EQ(LOutcome.Error, "Too many header lines in reply (more than 3)");
  EXPECT_FALSE(LOutcome.Connected);
  // A limit of 0 switches the check off, so four header lines pass and the body is read as usual.
  const TOutcome LUnlimited = Exchange(Reply("200 OK", {"A: 1", "B: 2", "C: 3", "Content-Length: 1"}, "x"),
                                       false, [](TIdHTTP* H) { H->SetMaxHeaderLines(0); });
  EXPECT_EQ(LUnlimited.Body, "x");
}

// A body cap: exactly the limit passes in every body mode; one byte more is
// refused with the limit in the message, before the bytes past the limit
// reach the body's stream (a Content-Length or a chunk size over it before
// any of its bytes), and the connection, which still holds the rest, goes.
TEST(HTTPResponse, MaxBodySizeRefusesALargerBodyBeforeReadingPastIt) {
  // Every body below is built around this number: LAtLimit has 1000 bytes and LOver has 1001.
  constexpr std::int64_t KLimit = 1000;
  const std::string KRefused = "Reply body larger than the limit of 1000 bytes";
  // A marker in the Body column, compared with as text. It contains characters no body in the
  // table has, so it cannot be mistaken for real content.
  const std::string KNoMoreThanTheLimit = "(no more than the limit)";
  const std::string LAtLimit(KLimit, 'a');
  const std::string LOver(KLimit + 1, 'b');
  // A thousand chunks of 300 bytes without a closing zero chunk. Three of them make 900 bytes and
  // are written; the fourth would make 1200, so it is refused by its size line and the stream
  // stays at 900.
  const std::vector<std::string> LEndless(1000, std::string(300, 'c'));
  std::string LEndlessChunks;
  // 12c is 300 in hexadecimal.
  for (const std::string& C : LEndless) LEndlessChunks += "12c\r\n" + C + "\r\n";
  // The 2 GiB length is 2147483648, one more than a signed 32-bit number can hold, so the
  // comparison with the limit has to be made in 64 bits. In the case of 1000 bytes and then "b",
  // the first chunk is kept whole and the second is refused.
  const struct {
    const char* Name;
    std::string Reply;
    bool Close;
    std::string Error;  // empty: the body is read whole
    // What reached the body's stream; for a body read until the byte past
    // the limit, KNoMoreThanTheLimit: any part of it up to the limit.
    std::string Body;
  } LCases[] = {
      {"length at the limit", Ok(LAtLimit), false, "", LAtLimit},
      {"length over the limit", Ok(LOver), false, KRefused, ""},
      {"length of 2 GiB", Reply("200 OK", {"Content-Length: 2147483648"}, LOver), false, KRefused, ""},
      {"chunked at the limit",
       Reply("200 OK", {"Transfer-Encoding: chunked"}, Chunked({"aaaa", LAtLimit.substr(4)})), false, "",
       LAtLimit},
      {"chunked over the limit", Reply("200 OK", {"Transfer-Encoding: chunked"}, Chunked({LAtLimit, "b"})),
       false, KRefused, LAtLimit},
      {"a chunk size over the limit", Reply("200 OK", {"Transfer-Encoding: chunked"}, "7fffffff\r\n" + LOver),
       false, KRefused, ""},
      {"endless chunks", Reply("200 OK", {"Transfer-Encoding: chunked"}, LEndlessChunks), false, KRefused,
       std::string(900, 'c')},
      {"until close at the limit", Reply("200 OK", {}, LAtLimit), true, "", LAtLimit},
      {"until close over the limit", Reply("200 OK", {}, LOver), true, KRefused, KNoMoreThanTheLimit},
      {"until close, endless", Reply("200 OK", {}, std::string(300000, 'c')), false, KRefused,
       KNoMoreThanTheLimit},
  };
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.Name);
    const TOutcome LOutcome = Exchange(C.Reply, C.Close, [](TIdHTTP* H) { H->SetMaxBodySize(KLimit); });
    EXPECT_EQ(LOutcome.Error, C.Error);
    // How much of an unframed body was written before the refusal depends on how the bytes
    // arrived, so these cases check only a bound and the content.
    if (C.Body == KNoMoreThanTheLimit) {
      EXPECT_LE(LOutcome.Body.size(), static_cast<std::size_t>(KLimit));
      // The last character of the reply is the one its body is filled with. Finding no other
      // character shows that nothing but body bytes were written; an empty body passes too.
      EXPECT_EQ(LOutcome.Body.find_first_not_of(C.Reply.back()), std::string::npos);
    } else {
      EXPECT_EQ(LOutcome.Body, C.Body);
    }
    // A body that ends with the server's close leaves no connection even when it was within the
    // limit.
    EXPECT_EQ(LOutcome.Connected, C.Error.empty() && !C.Close);
  }
}

TEST(HTTPResponse, MaxBodySizeAlsoBoundsTheInflatedBody) {
  // A few hundred bytes on the wire, 200,000 once inflated.
  const std::string LBomb = Compress(std::string(200000, 'a'), 31);
  // The bytes on the wire must stay below the limit, or the refusal could come from the
  // Content-Length and would prove nothing about the inflated size.
  ASSERT_LT(LBomb.size(), 1000u);
  const TOutcome LOutcome = Exchange(Ok(LBomb, {"Content-Encoding: gzip"}), false, [](TIdHTTP* H) {
    H->SetCompressor(TComponent::Create<TIdZLibCompressorBase>(H));
    H->SetMaxBodySize(1000);
  });
  EXPECT_EQ(LOutcome.Error, "Reply body larger than the limit of 1000 bytes");
  // Part of the inflated text may already have been written when the limit was passed, so only the
  // upper bound is certain.
  EXPECT_LE(LOutcome.Body.size(), 1000u);
  EXPECT_FALSE(LOutcome.Connected);
}

TEST(HTTPResponse, WithoutMaxBodySizeABodyIsReadWhole) {
  // Zero and negative limits both mean that there is none.
  for (const std::int64_t LLimit : {std::int64_t{0}, std::int64_t{-1}}) {
    SCOPED_TRACE(LLimit);
    const std::string LBody(300000, 'd');
    const TOutcome LOutcome = Exchange(Ok(LBody), false, [LLimit](TIdHTTP* H) { H->SetMaxBodySize(LLimit); });
    EXPECT_EQ(LOutcome.Error, "");
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing 300,000 characters
    // twice.
    EXPECT_TRUE(LOutcome.Body == LBody);
  }
  // A new client has no limit until one is set.
  EXPECT_EQ(NewHTTP()->GetMaxBodySize(), 0);
}

// A flood of interim replies is refused once it passes the bound (10 by
// default); up to the bound they are skipped and the final reply is read.
TEST(HTTPResponse, InterimRepliesAreBounded) {
  // Alternates the two interim replies, starting with 100: a count of 3 gives 100, 102, 100. Each
  // consists of a status line and an empty line, without headers or a body.
  const auto LInterims = [](int ACount) {
    std::string LResult;
    for (int i = 0; i < ACount; ++i)
      LResult += i % 2 ? "HTTP/1.1 102 Processing\r\n\r\n" : "HTTP/1.1 100 Continue\r\n\r\n";
    return LResult;
  };
  const struct {
    const char* Name;
    // A limit of 0 means no bound, so it cannot also stand for "leave the default"; hence the
    // separate value.
    int Limit;  // -2: the default
    int Count;
    std::string Error;
  } LCases[] = {
      {"the default bound", -2, 10, ""},
      {"past the default bound", -2, 11,
       "Too many interim (1xx) replies before the final reply (more than 10)"},
      {"a bound of 2", 2, 2, ""},
      {"past a bound of 2", 2, 3, "Too many interim (1xx) replies before the final reply (more than 2)"},
      {"no bound", 0, 50, ""},
  };
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.Name);
    // The interim replies and the final one go out in a single send, so the client must find the
    // borders between them inside data it has already received.
    const TOutcome LOutcome = Exchange(LInterims(C.Count) + Ok("final"), false, [&C](TIdHTTP* H) {
      // For -2 the setter is not called at all, so the client's built-in bound is what the case
      // exercises.
      if (C.Limit != -2) H->SetMaxInterimReplies(C.Limit);
    });
    EXPECT_EQ(LOutcome.Error, C.Error);
    EXPECT_EQ(LOutcome.Body, C.Error.empty() ? "final" : "");
    // After a refusal the final reply is still unread in the connection, which therefore has to
    // go.
    EXPECT_EQ(LOutcome.Connected, C.Error.empty());
  }
  EXPECT_EQ(NewHTTP()->GetMaxInterimReplies(), 10);
}

// The I/O handler's deadline bounds the whole reply: a server that drips
// its head or its body (a byte every 300 ms, within every read's own
// time-out) ends at the deadline with the deadline's error.
TEST(HTTPResponse, ADrippingServerEndsAtTheHandlersDeadline) {
  // Each case places the drip in another part of the reply, so the deadline has to hold in each
  // reading loop and not just in one of them.
  const struct {
    const char* Name;
    std::string Sent;     // at once
    std::string Dripped;  // then a byte at a time
  } LCases[] = {
      {"the status line", "", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"the header lines", "HTTP/1.1 200 OK\r\n", "X-Slow: 1234567890\r\nContent-Length: 2\r\n\r\nok"},
      {"the body", Reply("200 OK", {"Content-Length: 20"}), std::string(20, 'b')},
      {"a chunked body", Reply("200 OK", {"Transfer-Encoding: chunked"}), "14\r\n" + std::string(20, 'b')},
  };
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.Name);
    TLoopbackServer LServer;
    LServer.ReceiveUntil("\r\n\r\n");
    if (!C.Sent.empty()) LServer.Send(C.Sent);
    // Even the shortest drip, twenty bytes, takes 6 seconds. At the deadline of one second only
    // about four bytes have been sent, so no case can finish in time.
    for (char B : C.Dripped) LServer.Send(std::string(1, B)).Sleep(300);
    LServer.Start();
    // Declared before the client, so it is destroyed after it; the client is handed only a raw
    // pointer.
    TOwnedPtr<TIdIOHandlerStack> LHandler(TComponent::Create<TIdIOHandlerStack>());
    THTTPPtr LHTTP = NewHTTP();
    LHTTP->SetIOHandler(LHandler.get());
    // Far longer than the 300 ms between two bytes, so no single read times out and the deadline
    // is the only thing that can end the request.
    LHTTP->SetReadTimeout(5000);
    const auto LStart = std::chrono::steady_clock::now();
    // The deadline is a point in time, not a duration. It is set right before the request, because
    // time spent on the setup would count against it.
    LHandler->SetDeadline(Ticks64() + 1000);
    EXPECT_EQ(MessageOf<EIdDeadlinePassed>([&] { LHTTP->Get(Url(LServer)); }),
              "The deadline for the whole exchange has passed.");
    const auto LElapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - LStart)
            .count();
    // The 50 ms below the full second allow for the difference between the two clocks.
    EXPECT_GE(LElapsed, 950);
    // Stays well under both the 5-second read time-out and the 6 seconds of dripping, so a pass
    // shows that the deadline ended the request.
    EXPECT_LE(LElapsed, 2500);
    EXPECT_FALSE(LHTTP->Connected());
  }
}

// --------------------------------------------------------- protocol errors

TEST(HTTPResponse, ErrorStatusRaisesWithStatusLineCodeAndBody) {
  // An error status raises only after its body has been read: the status line becomes the message,
  // and the body is available separately from the exception.
  TLoopbackServer LServer;
  LServer.ReceiveUntil("\r\n\r\n")
      .Send(Reply("404 Not Found", {"Content-Type: text/plain", "Content-Length: 7"}, "missing"))
      .ReceiveUntil("\r\n\r\n")
      .Send(Ok("after"))
      .ReceiveToEnd();
  LServer.Start();
  {
    THTTPPtr LHTTP = NewHTTP();
    TMemoryStream LStream;
    try {
      LHTTP->Get(Url(LServer), &LStream);
      ADD_FAILURE() << "no exception";
    } catch (const EIdHTTPProtocolException& E) {
      EXPECT_EQ(E.Message(), "HTTP/1.1 404 Not Found");
      EXPECT_EQ(E.GetErrorCode(), 404);
      EXPECT_EQ(E.GetErrorMessage(), "missing");
    }
    // The error body went to the exception, not to the caller's stream, and
    // the connection, read to its end, serves the next request.
    EXPECT_EQ(LStream.GetSize(), 0);
    EXPECT_TRUE(LHTTP->Connected());
    EXPECT_EQ(LHTTP->Get(Url(LServer)), "after");
  }
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  // The request after the error went over the same connection, which would have failed had any
  // part of "missing" been left in it.
  EXPECT_EQ(LServer.AcceptedCount(), 1);
}

TEST(HTTPResponse, IgnoredAndSilencedErrors) {
  const std::string LReply = Reply("404 Not Found", {"Content-Length: 7"}, "missing");
  // Ignore suppresses the exception for the listed codes only, while hoNoProtocolErrorException
  // does so for any error status. Neither lets the error body into the caller's stream; that takes
  // hoWantProtocolErrorContent as well.
  const struct {
    const char* Name;
    TIdHTTPOptions Options;
    TIdHTTPIgnoreReplies Ignore;
    // Empty where no exception is expected; the comparison below turns that into the text
    // MessageOf gives when nothing was thrown.
    std::string Error;
    std::string Body;
  } LCases[] = {
      {"raised", {}, {}, "HTTP/1.1 404 Not Found", ""},
      {"ignored", {}, {404}, "", ""},
      {"another code ignored", {}, {403}, "HTTP/1.1 404 Not Found", ""},
      {"silenced", {hoNoProtocolErrorException}, {}, "", ""},
      {"silenced with content", {hoNoProtocolErrorException, hoWantProtocolErrorContent}, {}, "", "missing"},
  };
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.Name);
    TLoopbackServer LServer;
    LServer.ReceiveUntil("\r\n\r\n").Send(LReply).ReceiveToEnd();
    LServer.Start();
    THTTPPtr LHTTP = NewHTTP();
    LHTTP->SetHTTPOptions(C.Options);
    TMemoryStream LStream;
    EXPECT_EQ(MessageOf([&] { LHTTP->Get(Url(LServer), &LStream, C.Ignore); }),
              C.Error.empty() ? "(no exception)" : C.Error);
    EXPECT_EQ(LStream.DataString(), C.Body);
    // The code is kept whether or not an exception was raised, so a caller who silenced the errors
    // can still check it.
    EXPECT_EQ(LHTTP->GetResponseCode(), 404);
  }
}

// 304 counts as a protocol error by default, so a caller making conditional requests has to list
// it as ignored.
TEST(HTTPResponse, NotModifiedRaisesUnlessIgnored) {
  EXPECT_EQ(Exchange(Reply("304 Not Modified", {"Content-Length: 0"})).Error, "HTTP/1.1 304 Not Modified");
  TLoopbackServer LServer;
  // Has no Content-Length and is not followed by a close. Get must know that a 304 has no body;
  // reading until the close would wait for a server that is itself waiting for the client.
  LServer.ReceiveUntil("\r\n\r\n").Send(Reply("304 Not Modified")).ReceiveToEnd();
  LServer.Start();
  THTTPPtr LHTTP = NewHTTP();
  EXPECT_EQ(LHTTP->Get(Url(LServer), TIdHTTPIgnoreReplies{304}), "");
}

// Two faults meet here: an error status, and a body cut after three of ten bytes. The status wins
// because it tells the caller more, but the connection is given up all the same.
TEST(HTTPResponse, ATruncatedErrorBodyStillRaisesTheProtocolError) {
  const TOutcome LOutcome = Exchange(Reply("500 Internal Server Error", {"Content-Length: 10"}, "abc"), true);
  EXPECT_EQ(LOutcome.Error, "HTTP/1.1 500 Internal Server Error");
  EXPECT_FALSE(LOutcome.Connected);
}

// An error body goes through the same chunk decoding as any other, so the message is the joined
// "try later" without the size lines.
TEST(HTTPResponse, ChunkedErrorBodyBecomesTheErrorMessage) {
  TLoopbackServer LServer;
  LServer.ReceiveUntil("\r\n\r\n")
      .Send(Reply("503 Service Unavailable", {"Transfer-Encoding: chunked"}, Chunked({"try ", "later"})))
      .ReceiveToEnd();
  LServer.Start();
  THTTPPtr LHTTP = NewHTTP();
  try {
    LHTTP->Get(Url(LServer));
    ADD_FAILURE() << "no exception";
  } catch (const EIdHTTPProtocolException& E) {
    EXPECT_EQ(E.GetErrorCode(), 503);
    EXPECT_EQ(E.GetErrorMessage(), "try later");
  }
}

// ------------------------------------------------------ text and charsets

TEST(HTTPResponse, BodyTextIsDecodedByItsCharset) {
  // The charset comes from the header if it names one. Otherwise an HTML body is searched for a
  // meta tag and an XML body for its declaration. With no charset, or one that is not known, each
  // byte is taken as one character, so FC becomes C3 BC in the UTF-8 result.
  const struct {
    const char* Name;
    std::string Reply;
    std::string Text;
    // The name as the reply spelled it. An unknown name is still reported, although it was not
    // used for the conversion.
    std::string CharSet;
  } LCases[] = {
      {"Latin-1 by header", Ok("Z\xFCrich", {"Content-Type: text/plain; charset=ISO-8859-1"}),
       "Z\xC3\xBCrich", "ISO-8859-1"},
      {"UTF-8 by header", Ok("Z\xC3\xBCrich", {"Content-Type: application/json; charset=utf-8"}),
       "Z\xC3\xBCrich", "utf-8"},
      {"no charset: 8-bit", Ok("Z\xFC", {"Content-Type: application/octet-stream"}), "Z\xC3\xBC", ""},
      {"unknown charset: 8-bit", Ok("Z\xFC", {"Content-Type: text/plain; charset=x-unheard-of"}), "Z\xC3\xBC",
       "x-unheard-of"},
      {"HTML meta charset",
       Ok("<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"></head>"
          "<body>Z\xC3\xBCrich</body></html>",
          {"Content-Type: text/html"}),
       "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"></head>"
       "<body>Z\xC3\xBCrich</body></html>",
       "utf-8"},
      {"XML declaration",
       Ok("<?xml version='1.0' encoding='ISO-8859-1'?><a>\xFC</a>", {"Content-Type: application/xml"}),
       "<?xml version='1.0' encoding='ISO-8859-1'?><a>\xC3\xBC</a>", "ISO-8859-1"},
  };
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.Name);
    TLoopbackServer LServer;
    LServer.ReceiveUntil("\r\n\r\n").Send(C.Reply).ReceiveToEnd();
    LServer.Start();
    THTTPPtr LHTTP = NewHTTP();
    // The second argument is the encoding of the returned string, not that of the body, which is
    // why the expected texts are all UTF-8.
    EXPECT_EQ(LHTTP->Get(Url(LServer), IdTextEncoding_UTF8()), C.Text);
    EXPECT_EQ(LHTTP->GetResponse()->GetCharSet(), C.CharSet);
  }
}

// Get without an encoding returns ASCII, whatever charset the body was read in.
TEST(HTTPResponse, BodyTextInTheDefaultEncodingIsAscii) {
  // Each character beyond ASCII comes back as "?", also from a body that
  // claims to be ASCII itself (then no conversion would seem needed).
  const struct {
    const char* CharSet;
    std::string Text;
  } LCases[] = {{"utf-8", "Z?rich"}, {"us-ascii", "Z??rich"}, {"ISO-8859-1", "Z??rich"}};
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.CharSet);
    TLoopbackServer LServer;
    LServer.ReceiveUntil("\r\n\r\n")
        .Send(Ok("Z\xC3\xBCrich", {std::string("Content-Type: application/json; charset=") + C.CharSet}))
        .ReceiveToEnd();
    LServer.Start();
    THTTPPtr LHTTP = NewHTTP();
    EXPECT_EQ(LHTTP->Get(Url(LServer)), C.Text);
  }
}

// Meta tags are merged into the headers, which could let a page overrule how its own connection is
// handled. The "close" here must have no effect, while the harmless X-Meta shows that the tags
// were read at all.
TEST(HTTPResponse, MetaTagsCannotChangeTheFramingOfTheirOwnReply) {
  const TOutcome LOutcome =
      Exchange(Ok("<html><head><meta http-equiv=\"Connection\" content=\"close\">"
                  "<meta http-equiv=\"X-Meta\" content=\"seen\"></head></html>",
                  {"Content-Type: text/html"}));
  EXPECT_TRUE(LOutcome.Connected);
  EXPECT_NE(LOutcome.Headers.find("X-Meta: seen"), std::string::npos) << LOutcome.Headers;
}

TEST(HTTPResponse, DetectXmlCharset) {
  // Puts a zero byte before each character, which is UTF-16BE for ASCII text: "<" becomes 00 3C.
  // The zero has to be built with a count, since a "\0" literal would convert to an empty string.
  auto U16BE = [](const std::string& A) {
    std::string R;
    for (char C : A) R += std::string(1, '\0') + C;
    return R;
  };
  // The same with the zero byte after the character: "<" becomes 3C 00.
  auto U16LE = [](const std::string& A) {
    std::string R;
    for (char C : A) R += std::string(1, C) + '\0';
    return R;
  };
  // Translates the characters an XML declaration uses into EBCDIC, where the letters lie in three
  // separate runs per case. "IBM037" becomes C9 C2 D4 F0 F3 F7.
  auto Ebcdic = [](const std::string& A) {
    std::string R;
    for (char C : A) {
      // Left in place for a character that has no mapping below; the declaration used in the table
      // contains none.
      unsigned char E = '?';
      if (C >= 'a' && C <= 'i') E = 0x81 + (C - 'a');
      if (C >= 'j' && C <= 'r') E = 0x91 + (C - 'j');
      if (C >= 's' && C <= 'z') E = 0xA2 + (C - 's');
      if (C >= 'A' && C <= 'I') E = 0xC1 + (C - 'A');
      if (C >= 'J' && C <= 'R') E = 0xD1 + (C - 'J');
      if (C >= 'S' && C <= 'Z') E = 0xE2 + (C - 'S');
      if (C >= '0' && C <= '9') E = 0xF0 + (C - '0');
      if (C == ' ') E = 0x40;
      if (C == '<') E = 0x4C;
      if (C == '>') E = 0x6E;
      if (C == '?') E = 0x6F;
      if (C == '=') E = 0x7E;
      if (C == '"') E = 0x7F;
      if (C == '-') E = 0x60;
      if (C == '.') E = 0x4B;
      R += static_cast<char>(E);
    }
    return R;
  };
  // A byte order mark decides by itself, even against a declaration that names another charset, as
  // the latin1 case shows. Without a mark or a usable declaration the answer is UTF-8. A name from
  // a declaration comes back in its own spelling, with the blanks around it removed.
  const struct {
    const char* Name;
    // Entries with a zero byte near the start are built with an explicit length, since a plain
    // literal would end at that zero.
    std::string Data;
    std::string CharSet;
  } LCases[] = {
      {"no declaration", "<a/>", "UTF-8"},
      {"too short", "<a", "UTF-8"},
      {"double quotes", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><a/>", "windows-1252"},
      {"single quotes and blanks", "<?xml version='1.0' encoding = ' ISO-8859-2 ' ?>", "ISO-8859-2"},
      {"declaration without encoding", "<?xml version=\"1.0\"?><a/>", "UTF-8"},
      {"UTF-8 mark", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"latin1\"?>", "UTF-8"},
      {"UTF-16LE mark", "\xFF\xFE<\0?\0", "UTF-16LE"},
      {"UTF-16BE mark", std::string("\xFE\xFF\0<", 4), "UTF-16BE"},
      {"UCS-4BE mark", std::string("\0\0\xFE\xFF", 4), "UCS-4BE"},
      {"UTF-16BE declaration", U16BE("<?xml version=\"1.0\" encoding=\"UTF-16BE\"?>"), "UTF-16BE"},
      {"UTF-16LE declaration", U16LE("<?xml version=\"1.0\" encoding=\"utf-16le\"?>"), "utf-16le"},
      {"EBCDIC declaration", Ebcdic("<?xml version=\"1.0\" encoding=\"IBM037\"?>"), "IBM037"},
  };
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.Name);
    TStringStream LStream(C.Data);
    // Starts the stream off its beginning on purpose: the detection has to look at the data from
    // the first byte wherever the caller left the position.
    LStream.SetPosition(1);
    EXPECT_EQ(DetectXmlCharset(&LStream), C.CharSet);
  }
  // The position comes back, moved past a byte order mark.
  TStringStream LMarked("\xEF\xBB\xBF<a/>");
  EXPECT_EQ(DetectXmlCharset(&LMarked), "UTF-8");
  // The three bytes of the mark are skipped, so a reader that goes on from here begins at "<".
  EXPECT_EQ(LMarked.GetPosition(), 3);
  TStringStream LPlain("<?xml version='1.0' encoding='a'?>");
  LPlain.SetPosition(5);
  // The result does not matter here, only that the position is still 5 afterwards, as there is no
  // mark to skip.
  DetectXmlCharset(&LPlain);
  EXPECT_EQ(LPlain.GetPosition(), 5);
}

// The HTML and XML checks are independent, and application/xhtml+xml passes both. Longer names
// with the same beginning count as well, such as text/html-sandboxed and application/xml-dtd, and
// so does a +xml ending. text/xml is not among the types accepted as XML.
TEST(HTTPResponse, ContentTypeKinds) {
  const struct {
    const char* Type;
    bool Html;
    bool Xml;
  } LCases[] = {
      {"text/html", true, false},
      {"text/html-sandboxed", true, false},
      {"application/xhtml+xml", true, true},
      {"application/xml", false, true},
      {"application/xml-dtd", false, true},
      {"image/svg+xml", false, true},
      {"text/xml", false, false},
      {"text/plain", false, false},
      {"application/json", false, false},
  };
  THTTPPtr LHTTP = NewHTTP();
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.Type);
    LHTTP->GetResponse()->SetContentType(C.Type);
    EXPECT_EQ(IsContentTypeHtml(LHTTP->GetResponse()), C.Html);
    EXPECT_EQ(IsContentTypeAppXml(LHTTP->GetResponse()), C.Xml);
  }
}

// ----------------------------------------------------------- compression

TEST(HTTPResponse, CompressedBodiesAreInflatedWithACompressor) {
  std::string LText;
  // The running number keeps the lines different from each other, so lost, doubled or swapped
  // pieces of the inflated text would show.
  for (int i = 0; i < 2000; ++i) LText += "line " + std::to_string(i) + " of a compressible body\n";
  const struct {
    const char* Name;
    // Both deflate forms are announced by the same name, so the client has to recognise from the
    // data whether the zlib wrapper is there.
    std::string Coding;
    std::string Data;
    bool Chunked;
  } LCases[] = {
      {"gzip", "gzip", Compress(LText, 31), false},
      {"deflate, zlib-wrapped", "deflate", Compress(LText, 15), false},
      {"deflate, raw", "deflate", Compress(LText, -15), false},
      {"gzip, chunked", "gzip", Compress(LText, 31), true},
  };
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.Name);
    std::string LReply;
    if (C.Chunked) {
      std::vector<std::string> LChunks;
      // Cuts the compressed data at fixed places that have nothing to do with its structure, so
      // inflating must carry on across chunk borders. The last piece is simply shorter.
      for (std::size_t P = 0; P < C.Data.size(); P += 1000) LChunks.push_back(C.Data.substr(P, 1000));
      LReply =
          Reply("200 OK", {"Content-Encoding: " + C.Coding, "Transfer-Encoding: chunked"}, Chunked(LChunks));
    } else {
      LReply = Ok(C.Data, {"Content-Encoding: " + C.Coding});
    }
    const TOutcome LOutcome = Exchange(
        LReply, false, [](TIdHTTP* H) { H->SetCompressor(TComponent::Create<TIdZLibCompressorBase>(H)); });
    EXPECT_EQ(LOutcome.Error, "");
    // Compares the sizes first because a failure then prints two numbers; the full comparison
    // after it would only say that the texts differ.
    EXPECT_EQ(LOutcome.Body.size(), LText.size());
    EXPECT_TRUE(LOutcome.Body == LText);
  }
  // Without a compressor the bytes arrive as they were sent.
  const std::string LGzip = Compress(LText, 31);
  EXPECT_TRUE(Exchange(Ok(LGzip, {"Content-Encoding: gzip"})).Body == LGzip);
}

TEST(HTTPResponse, CorruptCompressedBodyRaises) {
  std::string LData = Compress("some text that is long enough to corrupt in the middle", 31);
  // Flips bits in two neighbouring bytes in the middle of the data, so the gzip header at the
  // front stays valid and inflating gets under way before the fault is met.
  LData[LData.size() / 2] ^= 0x55;
  LData[LData.size() / 2 + 1] ^= 0x55;
  const TOutcome LOutcome = Exchange(Ok(LData, {"Content-Encoding: gzip"}), false, [](TIdHTTP* H) {
    H->SetCompressor(TComponent::Create<TIdZLibCompressorBase>(H));
  });
  // Checks only that the message starts with these words, as the rest may depend on how the damage
  // was noticed.
  EXPECT_EQ(LOutcome.Error.rfind("Compressed body", 0), 0u) << LOutcome.Error;
  EXPECT_FALSE(LOutcome.Connected);
}

}  // namespace
