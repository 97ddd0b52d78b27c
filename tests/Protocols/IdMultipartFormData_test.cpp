// The multipart/form-data body: its exact bytes, names that could break out
// of their quotes, the boundary and its check against every part, the
// refusals, reading a large file without holding it, and the POST that
// sends it.
#include "IdMultipartFormData.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "HTTPFixture.h"
#include "IdException.h"
#include "IdHTTP.h"
#include "LoopbackServer.h"
#include "ProcInfo.h"
#include "TestBytes.h"

using namespace httptest;

namespace {

// A file of its own in /tmp, removed with the object.
class TTempFile {
 public:
  // mkstemp writes the chosen name over the X's, so LName has to be a writable array. ASparseSize
  // above zero then sets the file's length: with "start" and 128 MiB, the bytes after the first
  // five read as zeros. The default of 0 leaves the length at that of AContent.
  explicit TTempFile(const std::string& AContent, std::int64_t ASparseSize = 0) {
    char LName[] = "/tmp/exitwatch-form-XXXXXX";
    const int LFd = ::mkstemp(LName);
    if (LFd < 0) throw std::runtime_error("mkstemp failed");
    FPath = LName;
    // A short write counts as a failure too. The outcome is kept in LOk instead of thrown here, so
    // that the descriptor is closed first.
    bool LOk = ::write(LFd, AContent.data(), AContent.size()) == static_cast<ssize_t>(AContent.size());
    if (ASparseSize > 0) LOk = LOk && ::ftruncate(LFd, ASparseSize) == 0;
    ::close(LFd);
    if (!LOk) throw std::runtime_error("writing the file failed");
  }
  ~TTempFile() { ::unlink(FPath.c_str()); }
  const std::string& Path() const { return FPath; }
  // The part after the last slash, which is what AddFile is expected to send as the file name; the
  // directory must not show up in the form.
  std::string Name() const { return FPath.substr(FPath.rfind('/') + 1); }

 private:
  std::string FPath;
};

// All of a stream from its start, read in blocks of ABlock bytes.
std::string ReadAll(TStream* AStream, std::int64_t ABlock) {
  // Rewinding first lets a test read the same form several times; the position the caller had is
  // lost.
  AStream->SetPosition(0);
  std::string LResult;
  std::vector<char> LBuffer(static_cast<std::size_t>(ABlock));
  while (true) {
    // A read may return fewer bytes than asked for, so just N bytes are appended, and zero or less
    // ends the loop.
    const std::int64_t N = AStream->Read(LBuffer.data(), ABlock);
    if (N <= 0) break;
    LResult.append(LBuffer.data(), static_cast<std::size_t>(N));
  }
  return LResult;
}

// Adds the quotes and escapes nothing; expected values have to be passed in their percent-encoded
// form already.
std::string Quoted(const std::string& AText) {
  return "\"" + AText + "\"";
}

// A stream that claims more than it gives.
class TShortStream : public TStringStream {
 public:
  // AData is what can really be read, AClaimed what GetSize reports. With 50 and 100, a reader
  // that trusts the size runs dry half way.
  TShortStream(const std::string& AData, std::int64_t AClaimed) : TStringStream(AData), FClaimed(AClaimed) {}
  std::int64_t GetSize() override { return FClaimed; }

 private:
  std::int64_t FClaimed;
};

// A form whose random boundaries are the test's, in order.
class TScriptedForm : public TIdMultiPartFormDataStream {
 public:
  // The list must not be empty, since NewBoundary takes a remainder by its size.
  explicit TScriptedForm(std::vector<std::string> ABoundaries) : FBoundaries(std::move(ABoundaries)) {}
  int FAsked = 0;

 protected:
  std::string NewBoundary() override {
    // The index wraps around, so a list of one entry hands out the same boundary at each call,
    // while FAsked goes on counting the calls.
    const std::string LResult = FBoundaries[static_cast<std::size_t>(FAsked) % FBoundaries.size()];
    ++FAsked;
    return LResult;
  }

 private:
  std::vector<std::string> FBoundaries;
};

// Five parts cover the different heads: a plain field, a field with a charset, a field with raw
// UTF-8, a stream with a content type and a file. A field gets a Content-Type line just when a
// charset is named, and a file without a type goes as application/octet-stream.
TEST(MultipartFormData, ASmallFormIsExactlyTheseBytes) {
  TTempFile LFile("file!");
  TStringStream LHello("hello\r\n");
  TIdMultiPartFormDataStream LForm;
  LForm.SetBoundary("XyZzy");
  LForm.AddFormField("a", "1");
  // The value is given in UTF-8 and converted to the named charset: the two bytes C3 BC must
  // arrive as the single byte FC.
  LForm.AddFormField("city", "Z\xC3\xBCrich", "iso-8859-1");
  // The literal is cut in two because a hex escape takes in the hex digits that follow it; joined,
  // the last escape would swallow the "e".
  LForm.AddFormField("note",
                     "Gr\xC3\xBC\xC3\x9F"
                     "e");
  // No ownership flag is passed, so LHello stays the test's own; declared before LForm, it
  // outlives it. Its data ends in a line break, and the form adds another before the next
  // boundary, hence the two in the expected text.
  LForm.AddStream("up", &LHello, "hello.txt", "text/plain");
  LForm.AddFile("doc", LFile.Path());
  EXPECT_EQ(LForm.PartCount(), 5);

  const std::string LExpected =
      "--XyZzy\r\n"
      "Content-Disposition: form-data; name=\"a\"\r\n"
      "\r\n"
      "1\r\n"
      "--XyZzy\r\n"
      "Content-Disposition: form-data; name=\"city\"\r\n"
      "Content-Type: text/plain; charset=iso-8859-1\r\n"
      "\r\n"
      "Z\xFCrich\r\n"
      "--XyZzy\r\n"
      "Content-Disposition: form-data; name=\"note\"\r\n"
      "\r\n"
      "Gr\xC3\xBC\xC3\x9F"
      "e\r\n"
      "--XyZzy\r\n"
      "Content-Disposition: form-data; name=\"up\"; filename=\"hello.txt\"\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "hello\r\n\r\n"
      "--XyZzy\r\n"
      "Content-Disposition: form-data; name=\"doc\"; filename=\"" +
      LFile.Name() +
      "\"\r\n"
      "Content-Type: application/octet-stream\r\n"
      "\r\n"
      "file!\r\n"
      "--XyZzy--\r\n";
  // Asking for the content type puts the form in use, after which parts are refused; that is why
  // it comes after the last Add call.
  EXPECT_EQ(LForm.GetRequestContentType(), "multipart/form-data; boundary=XyZzy");
  EXPECT_EQ(LForm.GetSize(), static_cast<std::int64_t>(LExpected.size()));
  // Any block size gives the same bytes, and a second reading too.
  for (std::int64_t LBlock : {1, 7, 64, 4096}) {
    SCOPED_TRACE("blocks of " + std::to_string(LBlock));
    EXPECT_EQ(testbytes::Hex(ReadAll(&LForm, LBlock)), testbytes::Hex(LExpected));
  }
  // A seek into the middle of a stream part reads on from there.
  const std::int64_t LMiddle = static_cast<std::int64_t>(LExpected.find("llo\r\n\r\n"));
  // The text searched for is found once: "hello.txt" in the head has a dot after "llo", so the
  // match lies in the stream's data.
  EXPECT_EQ(LForm.Seek(LMiddle, soBeginning), LMiddle);
  std::string LTail(LExpected.size() - static_cast<std::size_t>(LMiddle), '\0');
  // Asks for 10 bytes more than are left. The form has to stop at its end and return the true
  // count, which also keeps the read within LTail.
  EXPECT_EQ(LForm.Read(LTail.data(), static_cast<std::int64_t>(LTail.size()) + 10),
            static_cast<std::int64_t>(LTail.size()));
  EXPECT_EQ(LTail, LExpected.substr(static_cast<std::size_t>(LMiddle)));
  // The end is a valid position; a read from there returns 0 and raises nothing.
  EXPECT_EQ(LForm.Seek(0, soEnd), LForm.GetSize());
  char LByte;
  EXPECT_EQ(LForm.Read(&LByte, 1), 0);
}

TEST(MultipartFormData, AnEmptyFormIsOnlyItsClosingLine) {
  TIdMultiPartFormDataStream LForm;
  LForm.SetBoundary("b");
  // Seven bytes: two hyphens, the boundary, two hyphens and the line break. With no part before
  // it, no line break comes first.
  EXPECT_EQ(ReadAll(&LForm, 100), "--b--\r\n");
}

TEST(MultipartFormData, NamesCannotLeaveTheirQuotes) {
  // A quote, CR or LF would end the value or the header line; they go
  // percent-encoded, as browsers send them. Everything else stays.
  const struct {
    const char* What;
    std::string Name;
    // Left empty, the head must have no filename parameter at all, as in the first two cases.
    std::string FileName;
    std::string Disposition;
  } LCases[] = {
      {"quote in the name", "a\"b", "", "name=" + Quoted("a%22b")},
      {"line break in the name", "x\r\ny", "", "name=" + Quoted("x%0D%0Ay")},
      {"header smuggled in a file name", "f", "evil\".txt\r\nContent-Type: text/html",
       "name=" + Quoted("f") + "; filename=" + Quoted("evil%22.txt%0D%0AContent-Type: text/html")},
      {"NUL in a file name", "f", std::string("a\0b", 3),
       "name=" + Quoted("f") + "; filename=" + Quoted("a%00b")},
      {"UTF-8 and a backslash stay",
       "Gr\xC3\xBC\xC3\x9F"
       "e",
       "C:\\dir\\f.txt",
       "name=" +
           Quoted("Gr\xC3\xBC\xC3\x9F"
                  "e") +
           "; filename=" + Quoted("C:\\dir\\f.txt")},
  };
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.What);
    TStringStream LContent("x");
    TIdMultiPartFormDataStream LForm;
    LForm.SetBoundary("B");
    // No content type is passed, so the expected part has no Content-Type line; AddStream fills in
    // no default here, unlike AddFile.
    LForm.AddStream(C.Name, &LContent, C.FileName);
    EXPECT_EQ(ReadAll(&LForm, 4096),
              "--B\r\nContent-Disposition: form-data; " + C.Disposition + "\r\n\r\nx\r\n--B--\r\n");
  }
}

TEST(MultipartFormData, Refusals) {
  // Declared outside the table because the first case captures it by reference and hands the form
  // its address; it has to outlive the forms made in the loop.
  TStringStream LContent("x");
  const struct {
    const char* What;
    std::function<void(TIdMultiPartFormDataStream&)> Call;
    std::string Message;
  } LCases[] = {
      {"content type with a line break",
       [&](TIdMultiPartFormDataStream& F) {
         // Let through, this value would end the header line and start one of its own in the
         // part's head, so AddStream refuses it before the form is used.
         F.AddStream("f", &LContent, "f.txt", "text/plain\r\nX-Evil: 1");
       },
       "The form part's content type contains a CR, LF or NUL character"},
      // An owned stream is freed although its part is refused (the leak
      // check of the sanitizer build sees it otherwise).
      {"owned stream with a bad content type",
       [](TIdMultiPartFormDataStream& F) { F.AddStream("f", new TStringStream("x"), "f.txt", "a\nb", true); },
       "The form part's content type contains a CR, LF or NUL character"},
      {"charset that is no token",
       [](TIdMultiPartFormDataStream& F) { F.AddFormField("f", "v", "utf-8\r\nX: y"); },
       "Invalid charset name for a form field: utf-8\r\nX: y"},
      {"no stream", [](TIdMultiPartFormDataStream& F) { F.AddStream("f", nullptr, "f.txt"); },
       "A form part needs a stream"},
      {"empty boundary", [](TIdMultiPartFormDataStream& F) { F.SetBoundary(""); },
       "Invalid multipart boundary: "},
      {"boundary of 71 characters",
       [](TIdMultiPartFormDataStream& F) { F.SetBoundary(std::string(71, 'a')); },
       "Invalid multipart boundary: " + std::string(71, 'a')},
      {"boundary ending in a space", [](TIdMultiPartFormDataStream& F) { F.SetBoundary("ab "); },
       "Invalid multipart boundary: ab "},
      {"boundary with a quote", [](TIdMultiPartFormDataStream& F) { F.SetBoundary("a\"b"); },
       "Invalid multipart boundary: a\"b"},
      {"boundary with a line break", [](TIdMultiPartFormDataStream& F) { F.SetBoundary("a\r\nb"); },
       "Invalid multipart boundary: a\r\nb"},
      {"a part added once the form is in use",
       [](TIdMultiPartFormDataStream& F) {
         // The first use fixes the form: the Content-Type given out names the boundary, so a later
         // change of parts or boundary could contradict it. GetSize in the next case has the same
         // effect.
         F.GetRequestContentType();
         F.AddFormField("late", "v");
       },
       "Parts cannot be added or the boundary changed once the form is in use"},
      {"a boundary set once the form is in use",
       [](TIdMultiPartFormDataStream& F) {
         F.GetSize();
         F.SetBoundary("late");
       },
       "Parts cannot be added or the boundary changed once the form is in use"},
      {"writing", [](TIdMultiPartFormDataStream& F) { F.Write("x", 1); },
       "A multipart form stream can only be read"},
      {"setting the size", [](TIdMultiPartFormDataStream& F) { F.SetSize(0); },
       "A multipart form stream can only be read"},
      {"a stream shorter than its size",
       [](TIdMultiPartFormDataStream& F) {
         // LShort ends with this lambda, so the error has to come up inside it. GetSize is enough
         // for that; no Read of the form is needed to notice the 50 missing bytes.
         TShortStream LShort(std::string(50, 'x'), 100);
         F.AddStream("f", &LShort, "f.bin");
         F.GetSize();
       },
       "A part of the form ended before its size (50 of 100 bytes)"},
  };
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.What);
    // A new form for each case, since some cases leave theirs in use and would make the next one
    // fail for the wrong reason.
    TIdMultiPartFormDataStream LForm;
    EXPECT_EQ(MessageOf<EIdException>([&] { C.Call(LForm); }), C.Message);
  }
  // A file that is not there fails when it is added.
  TIdMultiPartFormDataStream LForm;
  // The file is opened by AddFile itself, not at the first read, and a failed call must leave no
  // half-made part behind, hence the count of 0.
  EXPECT_THROW(LForm.AddFile("f", "/nonexistent/exitwatch-form-test"), EFOpenError);
  EXPECT_EQ(LForm.PartCount(), 0);
}

TEST(MultipartFormData, ABoundaryOfOnesOwnThatOccursInAPartIsRefused) {
  // In a value, in a file name, and in a stream across the border of the
  // blocks it is scanned in.
  std::string LLarge(70000, 'z');
  // Covers offsets 65533 to 65537, so "--o" lies before 65536 and "wn" after it. Five characters
  // replace five, and the length stays 70000. A scan that forgot the end of the previous block
  // would miss it.
  LLarge.replace(65533, 5, "--own");
  const struct {
    const char* What;
    // Two hyphens and the boundary anywhere in a part are enough for a refusal, even in the middle
    // of a line as in "a--ownb". The file name case shows that the heads are searched along with
    // the contents.
    std::function<void(TIdMultiPartFormDataStream&)> Add;
  } LCases[] = {
      {"value", [](TIdMultiPartFormDataStream& F) { F.AddFormField("v", "x\r\n--own\r\n"); }},
      {"value without a line break", [](TIdMultiPartFormDataStream& F) { F.AddFormField("v", "a--ownb"); }},
      {"file name",
       [](TIdMultiPartFormDataStream& F) { F.AddStream("f", new TStringStream("x"), "--own", "", true); }},
      {"stream across blocks",
       [&](TIdMultiPartFormDataStream& F) {
         F.AddStream("f", new TStringStream(LLarge), "big.txt", "", true);
       }},
  };
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.What);
    TIdMultiPartFormDataStream LForm;
    LForm.SetBoundary("own");
    // A harmless part in front makes sure that the search goes on past the first part.
    LForm.AddFormField("first", "plain");
    C.Add(LForm);
    // SetBoundary and the Add calls raise nothing; the check runs at the first use, when the parts
    // are complete.
    EXPECT_EQ(MessageOf<EIdException>([&] { LForm.GetRequestContentType(); }),
              "The multipart boundary occurs in a part of the form");
  }
  // Without an occurrence the same large stream passes.
  std::string LClean(70000, 'z');
  TIdMultiPartFormDataStream LForm;
  LForm.SetBoundary("own");
  LForm.AddStream("f", new TStringStream(LClean), "big.txt", "", true);
  EXPECT_EQ(LForm.GetBoundary(), "own");
}

TEST(MultipartFormData, ARandomBoundaryThatOccursInAPartIsReplaced) {
  std::string LLarge(70000, 'z');
  // Offsets 65534 to 65538: the hyphens end one 64 KiB block and "AAA" begins the next.
  LLarge.replace(65534, 5, "--AAA");
  TScriptedForm LForm({"AAA", "BBB"});
  LForm.AddStream("f", new TStringStream(LLarge), "big.txt", "", true);
  // GetBoundary is the first use here, so it draws "AAA", finds it in the stream and draws again.
  // That makes two requests, and the boundary then stays for the header and the body.
  EXPECT_EQ(LForm.GetBoundary(), "BBB");
  EXPECT_EQ(LForm.FAsked, 2);
  EXPECT_EQ(LForm.GetRequestContentType(), "multipart/form-data; boundary=BBB");
  const std::string LBody = ReadAll(&LForm, 65536);
  EXPECT_EQ(LBody.substr(0, 7), "--BBB\r\n");
  EXPECT_EQ(LBody.substr(LBody.size() - 9), "--BBB--\r\n");
  // A form that every candidate occurs in is given up on, not looped on.
  TScriptedForm LHopeless({"x"});
  LHopeless.AddFormField("v", "--x");
  EXPECT_EQ(MessageOf<EIdException>([&] { LHopeless.GetSize(); }),
            "The multipart boundary occurs in a part of the form");
  // The list of one entry yields "x" again and again, and the value "--x" contains it, so the form
  // gives up after eight tries.
  EXPECT_EQ(LHopeless.FAsked, 8);
}

TEST(MultipartFormData, RandomBoundariesDifferAndAreQuotedOnlyWhenTheyMustBe) {
  TIdMultiPartFormDataStream LFirst, LSecond;
  const std::string LOne = LFirst.GetBoundary();
  const std::string LTwo = LSecond.GetBoundary();
  EXPECT_NE(LOne, LTwo);
  EXPECT_GE(LOne.size(), 32u);
  // 70 characters is the longest boundary SetBoundary takes; the refusals above show 71 being
  // turned down.
  EXPECT_LE(LOne.size(), 70u);
  EXPECT_EQ(LFirst.GetRequestContentType(), "multipart/form-data; boundary=" + LOne);
  // Characters a boundary may hold but a token may not.
  TIdMultiPartFormDataStream LOwn;
  LOwn.SetBoundary("a b:c=d");
  // Space, colon and equals sign are no token characters, so the parameter needs quotes; the
  // random boundary above must do without them.
  EXPECT_EQ(LOwn.GetRequestContentType(), "multipart/form-data; boundary=\"a b:c=d\"");
}

TEST(MultipartFormData, ALargeFileIsReadFromDiskNotHeldInMemory) {
  constexpr std::int64_t LSize = 128LL * 1024 * 1024;
  TTempFile LFile("start", LSize);  // the rest is a hole: zeros, no disk
  TIdMultiPartFormDataStream LForm;
  LForm.SetBoundary("big");
  LForm.AddFormField("name", "value");
  LForm.AddFile("file", LFile.Path(), "application/x-zeros");
  // Reset before GetSize, because that first use already searches the whole file for the boundary.
  // The measured growth thus covers the search as well as the reading.
  ResetPeakRss();
  const long LBefore = PeakRssKiB();
  const std::int64_t LTotal = LForm.GetSize();
  std::vector<char> LBuffer(65536);
  std::int64_t LRead = 0;
  std::int64_t LNonZero = 0;
  std::string LHead, LTail;
  while (true) {
    const std::int64_t N = LForm.Read(LBuffer.data(), static_cast<std::int64_t>(LBuffer.size()));
    if (N <= 0) break;
    // Takes 200 bytes whatever N is, so the first read must bring at least that many. The text
    // looked for below ends at byte 189: 61 bytes of the field part, 123 of the file's head and
    // the 5 of "start".
    if (LRead == 0) LHead.assign(LBuffer.data(), 200);
    for (std::int64_t i = 0; i < N; ++i) LNonZero += LBuffer[static_cast<std::size_t>(i)] != 0;
    // Overwritten by each read, so the last block's end is what remains. A last block of fewer
    // than 20 bytes is taken whole; the check below needs 9.
    LTail.assign(LBuffer.data() + (N > 20 ? N - 20 : 0), LBuffer.data() + N);
    LRead += N;
  }
  const long LGrowth = PeakRssKiB() - LBefore;
  EXPECT_EQ(LRead, LTotal);
  EXPECT_GT(LTotal, LSize);
  EXPECT_NE(LHead.find("filename=\"" + LFile.Name() + "\"\r\nContent-Type: application/x-zeros\r\n\r\nstart"),
            std::string::npos)
      << LHead;
  EXPECT_EQ(LTail.substr(LTail.size() - 9), "--big--\r\n");
  // The non-zero bytes are the heads, the field, "start" and the closing
  // line: the hole arrived as zeros.
  EXPECT_LT(LNonZero, 400);
  // -1 means that the peak could not be read, and then there is nothing to compare. The limit of
  // 16 MiB is an eighth of the file, so holding the file in memory would go well past it.
  if (LBefore > 0) {
    EXPECT_LT(LGrowth, 16 * 1024) << "peak resident set grew by " << LGrowth << " KiB";
  }
}

// ----------------------------------------------------------- through POST

TEST(MultipartFormData, PostSendsTheFormWithItsOwnContentType) {
  TLoopbackServer LServer;
  // The script for the first connection. ReceiveToEnd takes in what is still to come of the
  // request until the client closes; the second request is expected on a connection of its own.
  LServer.ReceiveUntil("\r\n\r\n").Send(Ok("one")).ReceiveToEnd();
  LServer.Accept().ReceiveUntil("\r\n\r\n");
  TIdMultiPartFormDataStream LForm;
  LForm.SetBoundary("q1");
  LForm.AddFormField("k", "v");
  TStringStream LData("data");
  LForm.AddStream("f", &LData, "d.bin");
  // Read before the POST because the script needs the exact body length. It also leaves the form
  // at its end, so Post has to rewind it for the bodies to match.
  const std::string LBody = ReadAll(&LForm, 4096);
  LServer.Receive(LBody.size()).Send(Ok("two")).ReceiveToEnd();
  LServer.Start();
  {
    // LHTTP lives in an inner block so that it is gone, and its connection with it, before Wait;
    // the server's script ends by reading until the close.
    THTTPPtr LHTTP = NewHTTP();
    // A charset left from an earlier request does not join the boundary.
    LHTTP->GetRequest()->SetContentType("text/plain; charset=utf-8");
    TStringStream LText("plain");
    EXPECT_EQ(LHTTP->Post(Url(LServer, "/text"), &LText), "one");
    TMemoryStream LReply;
    LHTTP->Post(Url(LServer, "/form"), &LForm, &LReply);
    EXPECT_EQ(LReply.DataString(), "two");
    // The form's own type replaces the one set on the request, and remains there after the call.
    EXPECT_EQ(LHTTP->GetRequest()->GetContentType(), "multipart/form-data; boundary=q1");
  }
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  const std::vector<TRequestHead> LHeads = SplitRequests(LServer.Received());
  // An assertion that ends the test, as the lines below index the second request.
  ASSERT_EQ(LHeads.size(), 2u);
  EXPECT_EQ(LHeads[1].FRequestLine, "POST /form HTTP/1.0");
  EXPECT_EQ(LHeads[1].Header("Content-Type"), "multipart/form-data; boundary=q1");
  EXPECT_EQ(LHeads[1].Header("Content-Length"), std::to_string(LBody.size()));
  EXPECT_EQ(LHeads[1].FBody, LBody);
}

}  // namespace
