/*
 * Moves text, numbers, lists, streams and files between a caller and a byte transport that is
 * reached through WriteDataToTarget and ReadDataFromSource. Output goes through an optional write
 * buffer to WriteDirect, which lets an intercept change the bytes and then sends until nothing is
 * left. Input is received by ReadFromSourceBlock into FInputBuffer, and the typed, line, capture
 * and stream reads take their bytes from there. FOpened and FClosedGracefully tie both directions
 * together: a lost connection sets the second, yet bytes that arrived earlier stay readable. A
 * registry of handler classes at the top decides which concrete handler gets made.
 */
#include "IdIOHandler.h"

#include <cxxabi.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>

#include "IdResourceStrings.h"
#include "IdResourceStringsCore.h"
#include "IdStack.h"

namespace {

// The code that a timed-out transfer reports; it is not a connection loss.
constexpr int IdTimedOutCode = Id_WSAETIMEDOUT;

// Kept as a 64-bit value so that stream sizes are compared without being narrowed first. It bounds
// a 4-byte length prefix and the count of one buffer removal.
constexpr std::int64_t IdMaxInt32 = std::numeric_limits<std::int32_t>::max();

// The most that ReadStream reserves in the stream before the bytes arrive. A
// count comes from the peer (a length prefix, a Content-Length), so sizing
// for all of it up front would let a lying peer claim any amount of memory;
// beyond this the stream grows with what really arrives.
constexpr std::int64_t IdReadStreamPreSizeLimit = std::int64_t{1} << 20;

// One receive of a bulk read (a stream, a discard): large blocks cut the
// system calls per byte, and beyond this size loopback measurements gained
// nothing more.
constexpr int IdBulkRecvBlockSize = 256 * 1024;

// An alias, not a copy: ReadLn first compares the address of its terminator with this one, and a
// copy would not match by address.
const std::string& GLineFeed = detail::GLineFeedTerminator;

// FClasses keeps the order of registration, which TryMakeIOHandler searches from the back.
// FDefault is held apart from it and may be empty.
struct TIdIOHandlerRegistry {
  std::vector<TIdIOHandlerClass> FClasses;
  TIdIOHandlerClass FDefault;
};

// Created on first use, freed at process end.
TIdIOHandlerRegistry& Registry() {
  static TIdIOHandlerRegistry LRegistry;
  return LRegistry;
}

// A clean-up for a TScopeGuard. While an exception is already on its way out
// of the scope, a failure of the clean-up itself (a user's OnWorkEnd, a
// stream that cannot be written) is dropped: the first failure travels on,
// instead of a second one ending the process during the unwinding.
template <class F>
auto UnwindSafe(F AFunc) {
  // The count is remembered when the guard is built. An equal count at the end means a normal
  // exit, where a failure of AFunc may travel on; a different one means this scope is being
  // unwound. Comparing with 0 instead would go wrong for a scope that is itself entered during an
  // unwinding.
  return [AFunc = std::move(AFunc), LUncaught = std::uncaught_exceptions()]() mutable {
    if (std::uncaught_exceptions() == LUncaught) {
      AFunc();
      return;
    }
    try {
      AFunc();
    } catch (...) {
    }
  };
}

// Marks a line whose first dot was added by the sender. Once the caller drops one dot, ".."
// becomes "." and "..a" becomes ".a"; a lone "." is not matched.
bool StartsWithDoubleDot(const std::string& ALine) {
  return ALine.size() >= 2 && ALine[0] == '.' && ALine[1] == '.';
}

}  // namespace

const std::string detail::GLineFeedTerminator(1, LF);

// ------------------------------------------------------------ handler classes

std::string detail::DemangledClassName(const char* AMangled) {
  int LStatus = 0;
  // The result is allocated with malloc, hence std::free below. On failure it is null, which free
  // accepts, and the mangled name is used as it is.
  char* LDemangled = abi::__cxa_demangle(AMangled, nullptr, nullptr, &LStatus);
  std::string LName = (LStatus == 0 && LDemangled) ? LDemangled : AMangled;
  std::free(LDemangled);
  // Cuts the namespace: in "ns::TIdFoo" the colons are found at 2, four characters are erased and
  // "TIdFoo" remains.
  size_t LColons = LName.rfind("::");
  if (LColons != std::string::npos) LName.erase(0, LColons + 2);
  return LName;
}

// An empty class on either side gives false, even when both are empty. The same info record
// answers at once; otherwise the base's FCatchesAsSelf is asked about this class's FThrowSelf.
bool TIdIOHandlerClass::InheritsFrom(const TIdIOHandlerClass& ABase) const {
  if (!FInfo || !ABase.FInfo) return false;
  if (FInfo == ABase.FInfo) return true;
  return ABase.FInfo->FCatchesAsSelf(FInfo->FThrowSelf);
}

// An abstract class gives null, not an exception, so callers test IsAbstract first or must be
// ready for null.
TIdIOHandler* TIdIOHandlerClass::Create(TComponent* AOwner) const {
  if (IsAbstract()) return nullptr;
  return FInfo->FCreate(AOwner);
}

// An empty class is ignored. Registering a class again leaves it at its old position, so a repeat
// does not make it the newest one that TryMakeIOHandler prefers.
void TIdIOHandler::RegisterIOHandler(const TIdIOHandlerClass& AClass) {
  if (!AClass) return;
  auto& LClasses = Registry().FClasses;
  if (std::find(LClasses.begin(), LClasses.end(), AClass) == LClasses.end()) {
    LClasses.push_back(AClass);
  }
}

// The default is replaced even by an empty class, while RegisterIOHandler ignores such a class:
// passing one clears the default and leaves the list alone.
void TIdIOHandler::SetDefaultClass(const TIdIOHandlerClass& AClass) {
  Registry().FDefault = AClass;
  RegisterIOHandler(AClass);
}

// Returns a copy, so later registrations do not show in it and changing it does not touch the
// registry.
std::vector<TIdIOHandlerClass> TIdIOHandler::RegisteredIOHandlers() {
  return Registry().FClasses;
}

// The default goes together with the list; otherwise MakeDefaultIOHandler would still create a
// class that is no longer registered.
void TIdIOHandler::UnregisterIOHandlers() {
  Registry().FClasses.clear();
  Registry().FDefault = TIdIOHandlerClass();
}

TIdIOHandlerClass TIdIOHandler::DefaultClass() {
  return Registry().FDefault;
}

TIdIOHandler* TIdIOHandler::MakeDefaultIOHandler(TComponent* AOwner) {
  const TIdIOHandlerClass& LDefault = Registry().FDefault;
  // Without a default there is nothing to make; say so instead of failing
  // obscurely in the caller.
  if (!LDefault || LDefault.IsAbstract()) {
    throw EIdException(FormatArgs(RSIOHandlerTypeNotInstalled, IOHandlerClass<TIdIOHandler>().ClassName()));
  }
  return LDefault.Create(AOwner);
}

// Null means that no registered class fits; MakeIOHandler turns that into an exception. The
// handler is made without an owner whatever AOwner was passed, so the caller has to free it.
TIdIOHandler* TIdIOHandler::TryMakeIOHandler(const TIdIOHandlerClass& ABaseType, TComponent* /*AOwner*/) {
  const auto& LClasses = Registry().FClasses;
  // The newest registration wins, so a program can override a library's.
  for (auto it = LClasses.rbegin(); it != LClasses.rend(); ++it) {
    if (!it->IsAbstract() && it->InheritsFrom(ABaseType)) return it->Create(nullptr);
  }
  return nullptr;
}

TIdIOHandler* TIdIOHandler::MakeIOHandler(const TIdIOHandlerClass& ABaseType, TComponent* AOwner) {
  TIdIOHandler* LResult = TryMakeIOHandler(ABaseType, AOwner);
  if (!LResult) {
    throw EIdException(FormatArgs(RSIOHandlerTypeNotInstalled, ABaseType.ClassName()));
  }
  return LResult;
}

// ---------------------------------------------------------------- life cycle

void TIdIOHandler::InitComponent() {
  TIdComponent::InitComponent();
  FLargeStream = false;
  FClosedGracefully = false;
  FConnectTimeout = 0;
  FMaxCapturedLines = Id_IOHandler_MaxCapturedLines;
  FMaxLineAction = maException;
  FMaxLineLength = IdMaxLineLengthDefault;
  FOpened = false;
  FPort = 0;
  FReadTimeout = IdTimeoutDefault;
  FRecvBufferSize = GRecvBufferSizeDefault;
  FSendBufferSize = GSendBufferSizeDefault;
  // A threshold of 0 or less never sends by size: buffered output then waits for an explicit flush
  // or close.
  FWriteBufferThreshold = 0;
  FDefStringEncoding = IdTextEncoding_ASCII();
  FDefAnsiEncoding = IdTextEncoding_OSDefault();
  // The handler owns this buffer until its destructor, and the reads use it without a null check.
  // The event captures this, so the buffer must not outlive the handler.
  FInputBuffer =
      new TIdBuffer([this](TIdBuffer* ASender, int AByteCount) { BufferRemoveNotify(ASender, AByteCount); });
  // Receives go straight into the buffer's tail; its block is reused.
  FInputBuffer->SetRetainStorage(true);
  // Outside a unit of work DoWork counts nothing: the removal event is then
  // left out of every line read.
  FInputBuffer->SetReadProgressOwner(this);
}

void TIdIOHandler::BeforeDestruction() {
  if (!IsDestroying()) {
    // A failing intercept must not stop the destruction.
    try {
      Close();
    } catch (const std::exception&) {
    }
  }
  TIdComponent::BeforeDestruction();
}

TIdIOHandler::~TIdIOHandler() {
  delete FWriteBuffer;
  FWriteBuffer = nullptr;
  delete FInputBuffer;
  FInputBuffer = nullptr;
}

// The intercept is not owned here. When it is destroyed elsewhere the pointer is dropped, so later
// reads and writes simply skip it.
void TIdIOHandler::Notification(TComponent* AComponent, TOperation AOperation) {
  if (AOperation == opRemove && AComponent == FIntercept) FIntercept = nullptr;
  TIdComponent::Notification(AComponent, AOperation);
}

// Starts a connection with empty buffers: unread input of the previous one, which Close leaves in
// place, is dropped here. FOpened turns true last, after the old state is gone.
void TIdIOHandler::Open() {
  FOpened = false;
  FClosedGracefully = false;
  WriteBufferClear();
  FInputBuffer->Clear();
  FOpened = true;
}

// Output still waiting in the write buffer is dropped, not sent, so WriteBufferClose has to come
// first if it matters. The guard runs after Disconnect, also when that raises: the intercept still
// sees FOpened as true, and the handler ends up closed either way.
void TIdIOHandler::Close() {
  // The input buffer is kept: bytes that arrived before the close can still
  // be read.
  TScopeGuard LFinally([this] {
    FOpened = false;
    WriteBufferClear();
  });
  if (FIntercept) FIntercept->Disconnect();
}

// Only notes that the connection is over; nothing is closed or cleared. Connected stays true until
// the input buffer is empty.
void TIdIOHandler::CloseGracefully() {
  FClosedGracefully = true;
}

// The base has no source to wait on, so it reports no data at once; ReadFromSourceBlock takes that
// as a time-out.
bool TIdIOHandler::Readable(int /*AMSec*/) {
  return false;
}

// Unread input keeps an ended connection alive for its reader: with 5 bytes buffered after the
// peer's close the result is still true, and false once they are taken. After Close it is false in
// any case, because FOpened is.
bool TIdIOHandler::Connected() {
  CheckForDisconnect(false);
  return FOpened && (!FClosedGracefully || FInputBuffer->GetSize() > 0);
}

void TIdIOHandler::RaiseConnClosedGracefully() {
  throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
}

// Shortens a wait so that it ends no later than FDeadline, where 0 means no deadline. With 100 ms
// left, a time-out of 50 stays 50, while 500 or a negative one becomes 100 and VByDeadline is set.
// The caller needs that flag to tell the deadline from its own time-out.
int TIdIOHandler::DeadlineWait(int ATimeout, bool& VByDeadline) const {
  VByDeadline = false;
  if (FDeadline == 0) return ATimeout;
  const std::uint64_t LNow = Ticks64();
  if (LNow >= FDeadline) RaiseDeadlinePassed();
  const std::uint64_t LLeft = FDeadline - LNow;
  if (ATimeout >= 0 && static_cast<std::uint64_t>(ATimeout) <= LLeft) return ATimeout;
  VByDeadline = true;
  // The remaining time is 64 bits wide, so it is capped before it is cut to int; a far deadline
  // would otherwise turn into a wrong or negative wait.
  return static_cast<int>(std::min<std::uint64_t>(LLeft, std::numeric_limits<int>::max()));
}

void TIdIOHandler::RaiseDeadlinePassed() const {
  throw EIdDeadlinePassed(RSDeadlinePassed);
}

// Bytes count as read work when they leave the input buffer, not when they arrive, so progress
// follows what the caller has really consumed.
void TIdIOHandler::BufferRemoveNotify(TIdBuffer* /*ASender*/, int AByteCount) {
  DoWork(wmRead, AByteCount);
}

// ---------------------------------------------------------------- properties

std::string TIdIOHandler::GetDestination() const {
  return FDestination;
}

void TIdIOHandler::SetDestination(const std::string& AValue) {
  FDestination = AValue;
}

void TIdIOHandler::SetHost(const std::string& AValue) {
  FHost = AValue;
}

void TIdIOHandler::SetPort(int AValue) {
  FPort = AValue;
}

// The free notification is moved along with the pointer, because Notification relies on it to
// clear FIntercept. Ownership does not change: the old intercept is not freed.
void TIdIOHandler::SetIntercept(TIdConnectionIntercept* AValue) {
  if (AValue == FIntercept) return;
  if (FIntercept) RemoveFreeNotification(FIntercept);
  FIntercept = AValue;
  if (FIntercept) FreeNotification(FIntercept);
}

// Null selects the default encoding, so the field is not emptied by this call once it holds one.
void TIdIOHandler::SetDefStringEncoding(const IIdTextEncodingPtr& AValue) {
  if (AValue == FDefStringEncoding) return;
  FDefStringEncoding = AValue ? AValue : IdTextEncoding(encIdDefault);
}

void TIdIOHandler::SetDefAnsiEncoding(const IIdTextEncodingPtr& AValue) {
  if (AValue == FDefAnsiEncoding) return;
  FDefAnsiEncoding = AValue ? AValue : IdTextEncoding(encOSDefault);
}

// The order of choice is the argument, then the handler's setting, then ASCII. AnsiEncoding does
// the same for the text side and ends at the encoding of the system.
IIdTextEncodingPtr TIdIOHandler::ByteEncoding(const IIdTextEncodingPtr& AEncoding) const {
  if (AEncoding) return AEncoding;
  if (FDefStringEncoding) return FDefStringEncoding;
  return IdTextEncoding_ASCII();
}

IIdTextEncodingPtr TIdIOHandler::AnsiEncoding(const IIdTextEncodingPtr& AEncoding) const {
  if (AEncoding) return AEncoding;
  if (FDefAnsiEncoding) return FDefAnsiEncoding;
  return IdTextEncoding_OSDefault();
}

// ------------------------------------------------------------------- writing

void TIdIOHandler::Write(const TIdBytes& ABuffer, int ALength, int AOffset) {
  // The count below would reach back before the array.
  if (AOffset < 0) throw EIdException(RSBufferIndexOutOfBounds);
  // A write of no bytes ends here, before the connection is even checked.
  int LCount = IdLength(ABuffer, ALength, AOffset);
  if (LCount <= 0) return;
  // Without an open write buffer the bytes are sent before this returns. With one they are only
  // stored, and a broken connection shows up at a later flush.
  if (!FWriteBuffer) {
    WriteDirect(ABuffer, LCount, AOffset);
    return;
  }
  FWriteBuffer->Write(ABuffer, LCount, AOffset);
  if (FWriteBufferThreshold > 0) {
    // Sends whole threshold-sized pieces and keeps the rest: at a threshold of 100, 250 buffered
    // bytes leave as 100 and 100, and 50 stay. The pointer is tested on each round because it can
    // become null while the flush runs code from outside.
    while (FWriteBuffer && FWriteBuffer->GetSize() >= FWriteBufferThreshold) {
      WriteBufferFlush(FWriteBufferThreshold);
    }
  }
}

// The path to the transport that bypasses the write buffer. Unbuffered writes come here directly,
// buffered ones through WriteBufferFlush, which could not empty its buffer if it went through
// Write again.
void TIdIOHandler::WriteDirect(const TIdBytes& ABuffer, int ALength, int AOffset) {
  // A handler whose peer has gone refuses before sending anything.
  CheckForDisconnect(true, true);

  if (AOffset < 0) throw EIdException(RSBufferIndexOutOfBounds);
  int LCount = IdLength(ABuffer, ALength, AOffset);
  if (LCount <= 0) return;
  const TIdBytes* LData = &ABuffer;
  int LPos = AOffset;
  TIdBytes LIntercepted;
  // Only an intercept forces a copy: it may change or replace the bytes.
  if (FIntercept) {
    LIntercepted.assign(ABuffer.begin() + AOffset, ABuffer.begin() + AOffset + LCount);
    FIntercept->Send(LIntercepted);
    LData = &LIntercepted;
    LPos = 0;
    // The length is taken anew because the intercept may have made the data longer or shorter. If
    // it leaves nothing, nothing is sent.
    LCount = static_cast<int>(LIntercepted.size());
  }

  // A target may take less than it was offered: of 1000 bytes with 600 accepted, the next round
  // starts at position 600 with 400 left.
  while (LCount > 0) {
    int LSent = WriteDataToTarget(*LData, LPos, LCount);
    if (LSent < 0) {
      int LError = CheckForError(LSent);
      // A timed-out send leaves the connection open, so the caller may go on with it. Any other
      // error marks it as ended and closes it before the error is raised.
      if (LError != IdTimedOutCode) {
        FClosedGracefully = true;
        Close();
      }
      RaiseError(LError);
      // RaiseError always raises; a subclass that returns gets the loss.
      RaiseConnClosedGracefully();
    }
    TIdAntiFreezeBase::DoProcess(false, false);
    if (LSent == 0) FClosedGracefully = true;
    CheckForDisconnect(true, false);
    // A target that takes nothing would otherwise be asked again forever
    // while unread input keeps the check above from raising.
    if (LSent == 0) RaiseConnClosedGracefully();
    // Counts what was really sent, so with an intercept the progress follows its output and not
    // the length the caller passed.
    DoWork(wmWrite, LSent);
    LPos += LSent;
    LCount -= LSent;
  }
}

void TIdIOHandler::Write(const std::string& AOut, const IIdTextEncodingPtr& AByteEncoding,
                         const IIdTextEncodingPtr& ASrcEncoding) {
  if (AOut.empty()) return;
  Write(ToBytes(AOut, -1, 1, ByteEncoding(AByteEncoding), AnsiEncoding(ASrcEncoding)));
}

void TIdIOHandler::WriteLn(const std::string& AOut, const IIdTextEncodingPtr& AByteEncoding,
                           const IIdTextEncodingPtr& ASrcEncoding) {
  Write(AOut + EOL, AByteEncoding, ASrcEncoding);
}

void TIdIOHandler::WriteLn(const IIdTextEncodingPtr& AEncoding) {
  WriteLn(std::string(), AEncoding);
}

// A leading dot is doubled, so a text line "." leaves as ".." and cannot be taken for the end
// mark. ReadLnRFC undoes this on the other side.
void TIdIOHandler::WriteLnRFC(const std::string& AOut, const IIdTextEncodingPtr& AByteEncoding,
                              const IIdTextEncodingPtr& ASrcEncoding) {
  if (!AOut.empty() && AOut[0] == '.') {
    WriteLn("." + AOut, AByteEncoding, ASrcEncoding);
  } else {
    WriteLn(AOut, AByteEncoding, ASrcEncoding);
  }
}

// A null list writes no lines, but the closing "." is still sent when asked for, which makes a
// valid empty message.
void TIdIOHandler::WriteRFCStrings(TStrings* AStrings, bool AWriteTerminator,
                                   const IIdTextEncodingPtr& AByteEncoding,
                                   const IIdTextEncodingPtr& ASrcEncoding) {
  if (AStrings) {
    for (int i = 0; i < AStrings->Count(); ++i) {
      WriteLnRFC(AStrings->Get(i), AByteEncoding, ASrcEncoding);
    }
  }
  if (AWriteTerminator) WriteLn(".", AByteEncoding, ASrcEncoding);
}

void TIdIOHandler::Write(TStrings* AValue, bool AWriteLinesCount, const IIdTextEncodingPtr& AByteEncoding,
                         const IIdTextEncodingPtr& ASrcEncoding) {
  // Both encodings are settled once for the whole list, so each line is converted in the same way.
  IIdTextEncodingPtr LByte = ByteEncoding(AByteEncoding);
  IIdTextEncodingPtr LSrc = AnsiEncoding(ASrcEncoding);
  bool LOpenedHere = false;
  // A buffer that the caller already opened is joined, not reopened, since WriteBufferOpen would
  // clear what it holds. In that case sending, or dropping after a failure, stays with the caller.
  if (!WriteBufferingActive()) {
    WriteBufferOpen(-1);
    LOpenedHere = true;
  }
  // The list leaves in one send, or not at all.
  TScopeGuard LCancel([this, LOpenedHere] {
    if (LOpenedHere) WriteBufferCancel();
  });
  int LCount = AValue ? AValue->Count() : 0;
  // The count goes first as 32 bits, the form that ReadStrings reads when it is given a negative
  // line count.
  if (AWriteLinesCount) Write(static_cast<std::int32_t>(LCount));
  for (int i = 0; i < LCount; ++i) WriteLn(AValue->Get(i), LByte, LSrc);
  if (LOpenedHere) WriteBufferClose();
  // Reached after a successful close only. If the close raises, the guard still runs but finds no
  // buffer left, which both of its steps accept.
  LCancel.Dismiss();
}

void TIdIOHandler::Write(char AValue, const IIdTextEncodingPtr& AByteEncoding,
                         const IIdTextEncodingPtr& ASrcEncoding) {
  Write(ToBytes(AValue, ByteEncoding(AByteEncoding), AnsiEncoding(ASrcEncoding)));
}

void TIdIOHandler::Write(std::uint8_t AValue) {
  Write(TIdBytes{AValue});
}

void TIdIOHandler::Write(std::uint16_t AValue, bool AConvert) {
  // The conversion goes through GStack, which must exist by then. Network order puts the high byte
  // first: 0x0102 is sent as 01 02.
  if (AConvert) AValue = GStack->HostToNetwork(AValue);
  Write(ToBytes(AValue));
}

// The cast keeps the bit pattern, so -2 in network order is sent as FF FE; ReadInt16 casts back in
// the same way.
void TIdIOHandler::Write(std::int16_t AValue, bool AConvert) {
  Write(static_cast<std::uint16_t>(AValue), AConvert);
}

void TIdIOHandler::Write(std::uint32_t AValue, bool AConvert) {
  if (AConvert) AValue = GStack->HostToNetwork(AValue);
  Write(ToBytes(AValue));
}

void TIdIOHandler::Write(std::int32_t AValue, bool AConvert) {
  Write(static_cast<std::uint32_t>(AValue), AConvert);
}

void TIdIOHandler::Write(std::uint64_t AValue, bool AConvert) {
  if (AConvert) AValue = GStack->HostToNetwork(AValue);
  Write(ToBytes(AValue));
}

void TIdIOHandler::Write(std::int64_t AValue, bool AConvert) {
  Write(static_cast<std::uint64_t>(AValue), AConvert);
}

// A negative ASize sends from the current position to the end, 0 sends the whole stream from its
// start, and a positive one sends that many bytes from the current position. A null stream sends
// nothing, not even a count.
void TIdIOHandler::Write(TStream* AStream, std::int64_t ASize, bool AWriteByteCount) {
  if (!AStream) return;
  std::int64_t LSize;
  if (ASize < 0) {
    std::int64_t LPos = AStream->GetPosition();
    LSize = AStream->GetSize() - LPos;
    AStream->SetPosition(LPos);
  } else if (ASize == 0) {
    LSize = AStream->GetSize();
    AStream->SetPosition(0);
  } else {
    LSize = ASize;
  }

  // The prefix is 8 bytes wide with FLargeStream and 4 without. ReadStream picks its width by the
  // same setting, so both ends must agree on it. A size over 2147483647 is refused before any byte
  // is sent.
  if (AWriteByteCount) {
    if (FLargeStream) {
      Write(static_cast<std::int64_t>(LSize));
    } else if (LSize > IdMaxInt32) {
      throw EIdIOHandlerRequiresLargeStream(RSRequiresLargeStream);
    } else {
      Write(static_cast<std::int32_t>(LSize));
    }
  }

  BeginWork(wmWrite, LSize);
  TScopeGuard LEndWork(UnwindSafe([this] { EndWork(wmWrite); }));
  // One chunk, reused, so memory does not grow with the stream.
  int LChunkSize = FSendBufferSize > 0 ? FSendBufferSize : GSendBufferSizeDefault;
  // The chunk is no larger than the data, and at least one byte so that the array is not empty.
  // With a send size of 1000, a stream of 2500 bytes goes out as 1000, 1000 and 500 when each Read
  // is full.
  TIdBytes LChunk(static_cast<size_t>(std::min<std::int64_t>(LChunkSize, std::max<std::int64_t>(LSize, 1))));
  while (LSize > 0) {
    std::int64_t LWanted = std::min<std::int64_t>(LSize, static_cast<std::int64_t>(LChunk.size()));
    std::int64_t LRead = AStream->Read(LChunk.data(), LWanted);
    // The size may have been announced to the peer already, so a stream that ends early is an
    // error and not a quiet short send.
    if (LRead <= 0) throw EIdNoDataToRead(RSNoDataToRead);
    Write(LChunk, static_cast<int>(LRead));
    LSize -= LRead;
  }
}

// Tests the path before opening, because opening a directory would not give a clear error. The
// result is the file's size as taken before the transfer; a failed send raises and returns
// nothing.
std::int64_t TIdIOHandler::WriteFile(const std::string& AFile, bool /*AEnableTransferFile*/) {
  struct stat LStat {};
  if (AFile.empty() || ::stat(AFile.c_str(), &LStat) != 0 || S_ISDIR(LStat.st_mode)) {
    throw EIdFileNotFound(FormatArgs(RSFileNotFound, AFile));
  }
  TOwnedPtr<TFileStream> LStream(new TFileStream(AFile, fmOpenRead));
  std::int64_t LSize = LStream->GetSize();
  // A size of 0 means the whole file. No byte count is put in front of it.
  Write(LStream.get(), 0, false);
  return LSize;
}

// Opening again does not nest: pending bytes are dropped and the new threshold applies. The
// existing buffer object is reused.
void TIdIOHandler::WriteBufferOpen(int AThreshold) {
  if (FWriteBuffer) {
    FWriteBuffer->Clear();
  } else {
    FWriteBuffer = new TIdBuffer();
  }
  FWriteBufferThreshold = AThreshold;
}

void TIdIOHandler::WriteBufferFlush(int AByteCount) {
  if (!FWriteBuffer || FWriteBuffer->GetSize() <= 0) return;
  int LSize = FWriteBuffer->GetSize();
  // Asking for more than is buffered sends what there is.
  int LCount = (AByteCount < 0 || AByteCount > LSize) ? LSize : AByteCount;
  // The bytes are moved into an array of their own before the send, because a failing send closes
  // the handler and Close clears the write buffer.
  TIdBytes LBytes;
  FWriteBuffer->ExtractToBytes(LBytes, LCount, false);
  WriteDirect(LBytes);
}

// Sends what is left and returns to unbuffered writing. The guard frees the buffer even when that
// send raises, so the next write does not land in a buffer that nobody flushes.
void TIdIOHandler::WriteBufferClose() {
  if (!FWriteBuffer) return;
  TScopeGuard LFree([this] {
    delete FWriteBuffer;
    FWriteBuffer = nullptr;
  });
  WriteBufferFlush(-1);
}

void TIdIOHandler::WriteBufferClear() {
  if (FWriteBuffer) FWriteBuffer->Clear();
}

// Clearing first leaves the flush inside WriteBufferClose nothing to send, so this only ends the
// buffering. Without an open buffer both calls do nothing.
void TIdIOHandler::WriteBufferCancel() {
  WriteBufferClear();
  WriteBufferClose();
}

// ------------------------------------------------------------------- reading

int TIdIOHandler::ReadFromSource(bool ARaiseExceptionIfDisconnected, int ATimeout,
                                 bool ARaiseExceptionOnTimeout) {
  return ReadFromSourceBlock(ARaiseExceptionIfDisconnected, ATimeout, ARaiseExceptionOnTimeout,
                             RecvBlockSize());
}

int TIdIOHandler::RecvBlockSize() const {
  return FRecvBufferSize > 0 ? FRecvBufferSize : GRecvBufferSizeDefault;
}

// A receive size from the default up to 256 KiB is raised to 256 KiB for bulk reads, while one of
// 1 MiB is kept.
int TIdIOHandler::BulkBlockSize() const {
  const int LBlock = RecvBlockSize();
  // A receive size set below the default is taken as meant.
  if (LBlock < GRecvBufferSizeDefault || LBlock >= IdBulkRecvBlockSize) return LBlock;
  return IdBulkRecvBlockSize;
}

// Fallback for sources that can only fill an array: it receives into FRecvBlock and copies from
// there. Results of 0 and below pass through unchanged, since the caller tells a close, an error
// and "nothing yet" apart by them.
int TIdIOHandler::ReadDataFromSourceInto(std::uint8_t* ADest, int ACount, bool ADontWait) {
  if (ADontWait && !Readable(0)) return IdReceiveNothingYet;
  // With an intercept the caller passes FRecvBlock itself, already sized to ACount, so the data is
  // received in place and the copy is left out.
  if (ADest == FRecvBlock.data() && FRecvBlock.size() == static_cast<size_t>(ACount)) {
    return ReadDataFromSource(FRecvBlock);
  }
  if (FRecvBlock.size() != static_cast<size_t>(ACount)) FRecvBlock.resize(static_cast<size_t>(ACount));
  int LCount = ReadDataFromSource(FRecvBlock);
  if (LCount > 0) std::memcpy(ADest, FRecvBlock.data(), static_cast<size_t>(std::min(LCount, ACount)));
  return std::min(LCount, ACount);
}

// The base promises nothing about its receive, so ReadFromSourceBlock calls Readable before it. A
// handler whose receive does its own waiting answers true and saves that call.
bool TIdIOHandler::ReceiveWaitsForData(int /*ATimeout*/) {
  return false;
}

// Makes one receive into FInputBuffer. The result is the number of bytes added, 0 when the
// connection has ended, or -1 for a time-out that was not to be raised. A passed deadline raises
// whatever the two flags say.
int TIdIOHandler::ReadFromSourceBlock(bool ARaiseExceptionIfDisconnected, int ATimeout,
                                      bool ARaiseExceptionOnTimeout, int ABlockSize) {
  // The default time-out stands for FReadTimeout, and there both "not set" and 0 mean to wait
  // without limit. A 0 passed by the caller is kept and means a look without waiting.
  if (ATimeout == IdTimeoutDefault) {
    ATimeout = (FReadTimeout == IdTimeoutDefault || FReadTimeout == 0) ? IdTimeoutInfinite : FReadTimeout;
  }
  // A look that does not wait (a time-out of 0) is no wait the deadline
  // bounds; every other one ends with it at the latest.
  bool LByDeadline = false;
  if (ATimeout != 0) ATimeout = DeadlineWait(ATimeout, LByDeadline);
  int LResult = 0;
  // This side may have closed the connection.
  CheckForDisconnect(ARaiseExceptionIfDisconnected);
  if (!SourceIsAvailable()) {
    if (ARaiseExceptionIfDisconnected) throw EIdNotConnected(RSNotConnected);
    return 0;
  }
  // One receive into the input buffer; the intercept works on an array of
  // its own, which it may change or replace.
  auto LReceive = [this, ABlockSize](bool ADontWait) {
    int LGot;
    if (FIntercept) {
      if (FRecvBlock.size() != static_cast<size_t>(ABlockSize))
        FRecvBlock.resize(static_cast<size_t>(ABlockSize));
      LGot = ReadDataFromSourceInto(FRecvBlock.data(), ABlockSize, ADontWait);
      if (LGot > 0) {
        // The intercept gets a copy that it may resize; FRecvBlock keeps its length and can be
        // reused for the next receive.
        TIdBytes LData(FRecvBlock.begin(), FRecvBlock.begin() + std::min(LGot, ABlockSize));
        FIntercept->Receive(LData);
        LGot = static_cast<int>(LData.size());
        FInputBuffer->Write(LData);
      }
    } else {
      // Received straight into the buffer's free tail: no block to copy.
      std::uint8_t* LTail = FInputBuffer->PrepareWrite(ABlockSize);
      LGot = ReadDataFromSourceInto(LTail, ABlockSize, ADontWait);
      if (LGot > 0) FInputBuffer->CommitWrite(LGot);
    }
    // A full block hints that more is waiting, which lets the next timed read try a receive before
    // it waits.
    FLastReceiveFilled = LGot >= ABlockSize;
    return LGot;
  };
  int LCount;
  do {
    LCount = IdReceiveNothingYet;
    // A receive that blocks until data comes, or one that does not wait at
    // all, is the wait itself; a separate one would only cost a system call.
    const bool LAvailable = FOpened && SourceIsAvailable();
    // LDontWait is set only for a zero time-out on a source whose own receive takes the place of
    // the wait. In the other cases Readable has already waited when the receive starts.
    const bool LReceiveWaits = LAvailable && ReceiveWaitsForData(ATimeout);
    const bool LDontWait = LReceiveWaits && ATimeout == 0;
    // Under a time-out, while the last receive filled its block more is
    // most likely there already: it is taken without the wait.
    bool LReceived = false;
    if (!LReceiveWaits && LAvailable && FLastReceiveFilled && ATimeout > 0 && ReceiveWaitsForData(0)) {
      LCount = LReceive(true);
      LReceived = LCount != IdReceiveNothingYet;
    }
    if (!LReceived) {
      LCount = 0;
      if (!LReceiveWaits && !Readable(ATimeout)) {
        if (LByDeadline) RaiseDeadlinePassed();
        if (ARaiseExceptionOnTimeout) throw EIdReadTimeout(RSReadTimeout);
        return -1;
      }
      // The handler can be closed while it waits, so its state is tested again before the source
      // is touched.
      if (!FOpened) {
        if (ARaiseExceptionIfDisconnected) throw EIdNotConnected(RSNotConnected);
      } else if (!SourceIsAvailable()) {
        if (ARaiseExceptionIfDisconnected) throw EIdClosedSocket(RSStatusDisconnected);
      } else {
        LCount = LReceive(LDontWait);
        LReceived = true;
      }
    }
    if (LReceived) {
      if (LCount == IdReceiveNothingYet) {
        if (ARaiseExceptionOnTimeout) throw EIdReadTimeout(RSReadTimeout);
        return -1;
      }
      if (LCount < 0) {
        int LError = CheckForError(LCount);
        // A time-out reported by the receive itself is treated like one of the wait: the
        // connection stays open.
        if (LError == IdTimedOutCode) {
          if (ARaiseExceptionOnTimeout) throw EIdReadTimeout(RSReadTimeout);
          return -1;
        }
        FClosedGracefully = true;
        Close();
        // Unread bytes hold the error back, so that the caller can first take what arrived before
        // the loss.
        if (FInputBuffer->GetSize() == 0 && ARaiseExceptionIfDisconnected) RaiseError(LError);
        LCount = 0;
      }
    }
    // An empty receive is how a source reports the peer's orderly close. Noting it here is what
    // lets the check below and Connected see the end.
    if (LCount == 0) FClosedGracefully = true;
    // The peer may have closed.
    CheckForDisconnect(ARaiseExceptionIfDisconnected);
    LResult = LCount;
    // Once the close is noted a source gives nothing more; asking again
    // would spin.
  } while (LCount == 0 && SourceIsAvailable() && !FClosedGracefully);
  return LResult;
}

// Tells whether new bytes arrived, not whether unread ones exist: input that was already buffered
// gives no true by itself. Time-outs and a closed connection give false.
bool TIdIOHandler::CheckForDataOnSource(int ATimeout) {
  int LSizeBefore = FInputBuffer->GetSize();
  if (!Connected()) return false;
  // The connected check itself may have received.
  if (FInputBuffer->GetSize() > LSizeBefore) return true;
  return ReadFromSource(false, ATimeout, false) > 0;
}

// With a positive count it receives until that many bytes are buffered; with a negative one it
// wants any data and makes one receive if the buffer is empty; 0 does nothing. Wanting 4 bytes
// with 1 buffered, a receive of 2 gives 3, so it goes round again.
void TIdIOHandler::EnsureInputBytes(int AByteCount) {
  if (AByteCount > 0) {
    while (FInputBuffer->GetSize() < AByteCount) {
      int LRead = ReadFromSource(false, IdTimeoutDefault, true);
      // Leaves before the disconnect check, so a last block that completes the count is delivered
      // even if the peer closed right after it.
      if (LRead > 0 && FInputBuffer->GetSize() >= AByteCount) break;
      CheckForDisconnect(true, true);
    }
  } else if (AByteCount < 0) {
    if (FInputBuffer->GetSize() == 0) {
      // IdTimeoutDefault, not ReadTimeout itself, so that a ReadTimeout of
      // 0 waits without limit here as everywhere else.
      ReadFromSource(false, IdTimeoutDefault, false);
      // A time-out does not raise here, so a read of "whatever there is" may come back with
      // nothing from a connection that is still open.
      CheckForDisconnect(true, true);
    }
  }
}

bool TIdIOHandler::InputBufferIsEmpty() const {
  return FInputBuffer->GetSize() == 0;
}

std::string TIdIOHandler::InputBufferAsString(const IIdTextEncodingPtr& AByteEncoding,
                                              const IIdTextEncodingPtr& ADestEncoding) {
  return FInputBuffer->ExtractToString(-1, ByteEncoding(AByteEncoding), AnsiEncoding(ADestEncoding));
}

// Takes what is already buffered and does not wait for more.
void TIdIOHandler::InputBufferToStream(TStream* AStream, int AByteCount) {
  FInputBuffer->ExtractToStream(AStream, AByteCount);
}

// The wait comes first and the removal last: when the wait raises, the bytes that did arrive stay
// buffered and VBuffer is unchanged.
void TIdIOHandler::ReadBytes(TIdBytes& VBuffer, int AByteCount, bool AAppend) {
  EnsureInputBytes(AByteCount);
  if (AByteCount == 0) return;
  FInputBuffer->ExtractToBytes(VBuffer, AByteCount < 0 ? -1 : AByteCount, AAppend);
}

std::uint8_t TIdIOHandler::ReadByte() {
  EnsureInputBytes(1);
  return FInputBuffer->ExtractToUInt8(-1);
}

std::uint16_t TIdIOHandler::ReadUInt16(bool AConvert) {
  EnsureInputBytes(2);
  return FInputBuffer->ExtractToUInt16(-1, AConvert);
}

// Reads the unsigned form and reinterprets its bits: FF FE in network order is 0xFFFE, which gives
// -2.
std::int16_t TIdIOHandler::ReadInt16(bool AConvert) {
  return static_cast<std::int16_t>(ReadUInt16(AConvert));
}

std::uint32_t TIdIOHandler::ReadUInt32(bool AConvert) {
  EnsureInputBytes(4);
  return FInputBuffer->ExtractToUInt32(-1, AConvert);
}

std::int32_t TIdIOHandler::ReadInt32(bool AConvert) {
  return static_cast<std::int32_t>(ReadUInt32(AConvert));
}

std::uint64_t TIdIOHandler::ReadUInt64(bool AConvert) {
  EnsureInputBytes(8);
  return FInputBuffer->ExtractToUInt64(-1, AConvert);
}

std::int64_t TIdIOHandler::ReadInt64(bool AConvert) {
  return static_cast<std::int64_t>(ReadUInt64(AConvert));
}

// ABytes counts bytes, not characters. A count of 0 or less gives an empty string without waiting.
std::string TIdIOHandler::ReadString(int ABytes, const IIdTextEncodingPtr& AByteEncoding,
                                     const IIdTextEncodingPtr& ADestEncoding) {
  if (ABytes <= 0) return std::string();
  EnsureInputBytes(ABytes);
  return FInputBuffer->ExtractToString(ABytes, ByteEncoding(AByteEncoding), AnsiEncoding(ADestEncoding));
}

char TIdIOHandler::ReadChar(const IIdTextEncodingPtr& AByteEncoding,
                            const IIdTextEncodingPtr& ADestEncoding) {
  IIdTextEncodingPtr LByte = ByteEncoding(AByteEncoding);
  IIdTextEncodingPtr LDest = AnsiEncoding(ADestEncoding);
  // Bounds the loop, so that bytes which never decode cannot make it read on without end.
  int LMaxBytes = std::max(LByte->GetMaxByteCount(2), 1);
  TIdBytes LBytes;
  std::u16string LChars;
  // Read byte by byte until the bytes decode to whole characters.
  for (int i = 0; i < LMaxBytes; ++i) {
    LBytes.push_back(ReadByte());
    LChars = LByte->GetString(LBytes);
    if (!LChars.empty() && LChars.find(u'\uFFFD') == std::u16string::npos) break;
  }
  TIdBytes LOut = LDest->GetBytes(LChars);
  // Bytes that decode to nothing the destination can hold give NUL.
  return LOut.empty() ? '\0' : static_cast<char>(LOut[0]);
}

void TIdIOHandler::ReadStrings(TStrings* ADest, int AReadLinesCount, const IIdTextEncodingPtr& AByteEncoding,
                               const IIdTextEncodingPtr& ADestEncoding) {
  // The count is taken off the connection even when ADest is null; the lines themselves then stay
  // unread.
  if (AReadLinesCount < 0) AReadLinesCount = ReadInt32();
  if (!ADest) return;
  IIdTextEncodingPtr LByte = ByteEncoding(AByteEncoding);
  IIdTextEncodingPtr LDest = AnsiEncoding(ADestEncoding);
  ADest->BeginUpdate();
  TScopeGuard LEndUpdate(UnwindSafe([ADest] { ADest->EndUpdate(); }));
  for (int i = 0; i < AReadLinesCount; ++i) ADest->Add(ReadLn(LByte, LDest));
}

std::string TIdIOHandler::ReadLn(const std::string& ATerminator, const IIdTextEncodingPtr& AByteEncoding,
                                 const IIdTextEncodingPtr& ADestEncoding) {
  return ReadLn(ATerminator, IdTimeoutDefault, -1, AByteEncoding, ADestEncoding);
}

std::string TIdIOHandler::ReadLn(const std::string& ATerminator, int ATimeout, int AMaxLineLength,
                                 const IIdTextEncodingPtr& AByteEncoding,
                                 const IIdTextEncodingPtr& ADestEncoding) {
  // The usual case, first and in few instructions: the one-byte terminator
  // of the last line read, in the same encodings, and the whole line
  // already buffered. It needs no clock and no wait; line and terminator
  // leave the buffer in one removal, a CR before a bare LF with them. Both
  // encodings are taken by reference: no shared pointer is copied.
  const IIdTextEncodingPtr& LByte = AByteEncoding ? AByteEncoding : FDefStringEncoding;
  const IIdTextEncodingPtr& LDest = ADestEncoding ? ADestEncoding : FDefAnsiEncoding;
  const TTerminatorCache& C = FTerminatorCache;
  // The cached terminator bytes hold only for the encodings and the two global conversion switches
  // they were made with. If one of them differs, the general path makes them anew.
  if (C.FOneByte && LByte && LByte == C.FByteEncoding && LDest == C.FSrcEncoding &&
      C.FIgnoreIllegal == GIdIconvIgnoreIllegalChars && C.FTransliterate == GIdIconvUseTransliteration &&
      ((&ATerminator == &GLineFeed || ATerminator.empty()) ? C.FLineFeed : ATerminator == C.FText)) {
    const int LMaxLength = AMaxLineLength < 0 ? FMaxLineLength : AMaxLineLength;
    const int LTermPos = FInputBuffer->IndexOf(C.FBytes[0], 0);
    // A line that is too long or not yet complete is left to ReadLnGeneral, which finds the buffer
    // unchanged.
    if (LTermPos >= 0 && (LMaxLength <= 0 || LTermPos <= LMaxLength)) {
      FReadLnSplit = false;
      FReadLnTimedOut = false;
      return FInputBuffer->ExtractLine(LTermPos, 1, C.FLineFeed, LByte, LDest);
    }
  }
  return ReadLnGeneral(ATerminator, ATimeout, AMaxLineLength, AByteEncoding, ADestEncoding);
}

std::string TIdIOHandler::ReadLnGeneral(const std::string& ATerminator, int ATimeout, int AMaxLineLength,
                                        const IIdTextEncodingPtr& AByteEncoding,
                                        const IIdTextEncodingPtr& ADestEncoding) {
  // Only a handler whose settings were emptied needs fallbacks.
  const IIdTextEncodingPtr& LByte = AByteEncoding ? AByteEncoding : FDefStringEncoding;
  const IIdTextEncodingPtr& LDest = ADestEncoding ? ADestEncoding : FDefAnsiEncoding;
  if (!LByte || !LDest) {
    // Goes round again with the fallbacks filled in, so that the code below can hold plain
    // references to two existing encodings.
    return ReadLnGeneral(ATerminator, ATimeout, AMaxLineLength, ByteEncoding(AByteEncoding),
                         AnsiEncoding(ADestEncoding));
  }
  const int LMaxLength = AMaxLineLength < 0 ? FMaxLineLength : AMaxLineLength;
  // An empty terminator means LF, and only for LF is a CR in front of it dropped. With any other
  // terminator, "a\r" keeps its CR.
  const bool LLineFeed = ATerminator.empty() || (ATerminator.size() == 1 && ATerminator[0] == LF);
  const TIdBytes& LTermBytes = TerminatorBytes(LLineFeed ? GLineFeed : ATerminator, LByte, LDest);
  FReadLnSplit = false;
  FReadLnTimedOut = false;

  // A one-byte terminator and a line already buffered: no clock, no wait.
  int LStartPos = 0;
  if (LTermBytes.size() == 1) {
    const int LTermPos = FInputBuffer->IndexOf(LTermBytes[0], 0);
    if (LTermPos >= 0 && (LMaxLength <= 0 || LTermPos <= LMaxLength)) {
      return FInputBuffer->ExtractLine(LTermPos, 1, LLineFeed, LByte, LDest);
    }
    // What was searched need not be searched again.
    if (LTermPos < 0) LStartPos = FInputBuffer->GetSize();
  }
  return ReadLnFromSource(LTermBytes, LLineFeed, ATimeout, LMaxLength, LStartPos, LByte, LDest);
}

// Searches what is buffered, then applies the length limit, then receives and starts over. The
// order matters: a complete line is returned before the connection is checked, so the last lines
// of a closed connection are still delivered.
std::string TIdIOHandler::ReadLnFromSource(const TIdBytes& ATermBytes, bool ALineFeed, int ATimeout,
                                           int AMaxLength, int AStartPos,
                                           const IIdTextEncodingPtr& AByteEncoding,
                                           const IIdTextEncodingPtr& ADestEncoding) {
  const int LTermLen = static_cast<int>(ATermBytes.size());
  int LTermPos = -1;
  int LStartPos = AStartPos;
  // The clock is read only before the first wait.
  std::uint64_t LStartTime = 0;
  bool LClockRunning = false;
  bool LDeadlinePassed = false;
  while (true) {
    const int LSize = FInputBuffer->GetSize();
    if (LSize > 0) {
      // After a miss with a one-byte terminator the start equals the size, and IndexOf raises for
      // such a start. Without new bytes there is nothing to search anyway.
      if (LStartPos >= LSize) {
        LTermPos = -1;
      } else if (LTermLen == 1) {
        LTermPos = FInputBuffer->IndexOf(ATermBytes[0], LStartPos);
      } else {
        LTermPos = FInputBuffer->IndexOf(ATermBytes, LStartPos);
      }
      // The next search re-examines only what could hold the start of a
      // terminator cut off by the end of this data.
      LStartPos = std::max(LSize - (LTermLen - 1), 0);
    }
    // Past the deadline only a line that the last receive completed is
    // still returned; anything else is the time-out.
    if (LDeadlinePassed && (LTermPos < 0 || (AMaxLength > 0 && LTermPos > AMaxLength))) {
      FReadLnTimedOut = true;
      // The partial line stays buffered for a later read.
      return std::string();
    }
    // A line of exactly AMaxLength bytes passes. Without a terminator the limit is measured at
    // LStartPos: at a limit of 10 and a two-byte terminator, 11 buffered bytes give 10 and wait
    // on, because the last byte may begin the terminator; 12 give 11 and exceed it.
    if (AMaxLength > 0 && (LTermPos > AMaxLength || (LTermPos == -1 && LStartPos > AMaxLength))) {
      if (FMaxLineAction == maException) {
        throw EIdReadLnMaxLineLengthExceeded(RSReadLnMaxLineLengthExceeded);
      }
      // The first AMaxLength bytes are handed out as a piece and the rest stays buffered, so the
      // next read goes on with the same line. Of 15 bytes at a limit of 10, 5 remain.
      FReadLnSplit = true;
      return FInputBuffer->ExtractToString(AMaxLength, AByteEncoding, ADestEncoding);
    }
    if (LTermPos >= 0)
      return FInputBuffer->ExtractLine(LTermPos, LTermLen, ALineFeed, AByteEncoding, ADestEncoding);

    CheckForDisconnect(true, true);
    if (ATimeout >= 0 && !LClockRunning) {
      LStartTime = Ticks64();
      LClockRunning = true;
    }
    if (ReadFromSource(true, ATimeout, false) == -1) {
      FReadLnTimedOut = true;
      return std::string();
    }
    // The time is measured from the first wait over all receives, so a peer that sends single
    // bytes cannot stretch the read without end.
    if (ATimeout >= 0 && GetElapsedTicks64(LStartTime) >= static_cast<std::uint64_t>(ATimeout)) {
      LDeadlinePassed = true;
    }
  }
}

// The cache holds the encodings themselves, so an equal pointer in the
// check (in the header) is the same living instance.
const TIdBytes& TIdIOHandler::MakeTerminatorBytes(const std::string& ATerminator,
                                                  const IIdTextEncodingPtr& AByteEncoding,
                                                  const IIdTextEncodingPtr& ASrcEncoding) {
  // The result refers to the cache itself and changes with the next terminator that has to be
  // converted.
  TTerminatorCache& C = FTerminatorCache;
  // The conversion comes first: if it raises, the old entry is still complete and matches its own
  // keys.
  C.FBytes = ToBytes(ATerminator, -1, 1, AByteEncoding, ASrcEncoding);
  C.FText = ATerminator;
  C.FByteEncoding = AByteEncoding;
  C.FSrcEncoding = ASrcEncoding;
  C.FIgnoreIllegal = GIdIconvIgnoreIllegalChars;
  C.FTransliterate = GIdIconvUseTransliteration;
  C.FOneByte = C.FBytes.size() == 1;
  C.FLineFeed = ATerminator == GLineFeed;
  return C.FBytes;
}

// Switches the handler to splitting for this one read; the guard restores the old action also when
// the read raises. AWasSplit tells that the line goes on in the next call.
std::string TIdIOHandler::ReadLnSplit(bool& AWasSplit, const std::string& ATerminator, int ATimeout,
                                      int AMaxLineLength, const IIdTextEncodingPtr& AByteEncoding,
                                      const IIdTextEncodingPtr& ADestEncoding) {
  TIdMaxLineAction LOldAction = FMaxLineAction;
  FMaxLineAction = maSplit;
  TScopeGuard LRestore([this, LOldAction] { FMaxLineAction = LOldAction; });
  std::string LResult = ReadLn(ATerminator, ATimeout, AMaxLineLength, AByteEncoding, ADestEncoding);
  AWasSplit = FReadLnSplit;
  return LResult;
}

std::string TIdIOHandler::ReadLnRFC(bool& VMsgEnd, const IIdTextEncodingPtr& AByteEncoding,
                                    const IIdTextEncodingPtr& ADestEncoding) {
  return ReadLnRFC(VMsgEnd, std::string(1, LF), ".", AByteEncoding, ADestEncoding);
}

std::string TIdIOHandler::ReadLnRFC(bool& VMsgEnd, const std::string& ALineTerminator,
                                    const std::string& ADelim, const IIdTextEncodingPtr& AByteEncoding,
                                    const IIdTextEncodingPtr& ADestEncoding) {
  std::string LLine = ReadLn(ALineTerminator, IdTimeoutDefault, -1, AByteEncoding, ADestEncoding);
  // The end mark is compared before a dot is removed. A text line "." arrives as "..", does not
  // match and becomes "." below; in the other order it would end the message.
  if (LLine == ADelim) {
    VMsgEnd = true;
    return LLine;
  }
  if (StartsWithDoubleDot(LLine)) LLine.erase(0, 1);
  VMsgEnd = false;
  return LLine;
}

// Blank lines, spaces included, each use up one attempt. A timed-out ReadLn also returns an empty
// string, so its flag is checked to keep a silent peer from being counted as blank lines. With
// AFailCount of 0 nothing is read and the final exception is raised.
std::string TIdIOHandler::ReadLnWait(int AFailCount, const IIdTextEncodingPtr& AByteEncoding,
                                     const IIdTextEncodingPtr& ADestEncoding) {
  for (int LAttempt = 0; LAttempt < AFailCount; ++LAttempt) {
    std::string LLine = Trim(ReadLn(AByteEncoding, ADestEncoding));
    if (!LLine.empty()) return LLine;
    if (FReadLnTimedOut) throw EIdReadTimeout(RSReadTimeout);
  }
  throw EIdReadLnWaitMaxAttemptsExceeded(RSReadLnWaitMaxAttemptsExceeded);
}

// Returns the text in front of AString, with AString itself when AInclusive. Without
// ARemoveFromBuffer that text is still taken out, and only AString stays buffered for the next
// read. ATimeout applies to each receive, not to the whole search.
std::string TIdIOHandler::WaitFor(const std::string& AString, bool ARemoveFromBuffer, bool AInclusive,
                                  const IIdTextEncodingPtr& AByteEncoding, int ATimeout,
                                  const IIdTextEncodingPtr& AAnsiEncoding) {
  IIdTextEncodingPtr LByte = ByteEncoding(AByteEncoding);
  IIdTextEncodingPtr LAnsi = AnsiEncoding(AAnsiEncoding);
  const TIdBytes LBytes = ToBytes(AString, -1, 1, LByte, LAnsi);
  const int LLen = static_cast<int>(LBytes.size());
  int LPos = 0;
  while (true) {
    int LSize = FInputBuffer->GetSize();
    int LFound = (LSize > 0 && LPos < LSize) ? FInputBuffer->IndexOf(LBytes, LPos) : -1;
    if (LFound >= 0) {
      if (ARemoveFromBuffer && AInclusive) {
        return FInputBuffer->ExtractToString(LFound + LLen, LByte, LAnsi);
      }
      std::string LResult = FInputBuffer->ExtractToString(LFound, LByte, LAnsi);
      if (ARemoveFromBuffer) FInputBuffer->Remove(LLen);
      if (AInclusive) LResult += AString;
      return LResult;
    }
    // Keeps a match that is split between two receives: for 4 bytes sought and 10 buffered, the
    // next search starts at 7, as the last 3 bytes may be its beginning.
    LPos = std::max(0, LSize - (LLen - 1));
    ReadFromSource(true, ATimeout, true);
  }
}

// Reads one character at a time, as typed at a terminal, and edits the line on the way. AMask
// replaces the echo of ordinary characters, while tabs and backspaces echo as themselves. LF ends
// the line; CR and code 27 are dropped.
std::string TIdIOHandler::InputLn(const std::string& AMask, bool AEcho, int ATabWidth, int AMaxLineLength,
                                  const IIdTextEncodingPtr& AByteEncoding,
                                  const IIdTextEncodingPtr& AAnsiEncoding) {
  IIdTextEncodingPtr LByte = ByteEncoding(AByteEncoding);
  IIdTextEncodingPtr LAnsi = AnsiEncoding(AAnsiEncoding);
  int LMaxLength = AMaxLineLength < 0 ? FMaxLineLength : AMaxLineLength;
  std::string LResult;
  char LChar;
  do {
    LChar = ReadChar(LByte, LAnsi);
    // In a do loop, continue goes to the condition, so the characters of an overlong line are
    // swallowed while its LF still ends the input.
    if (static_cast<int>(LResult.size()) > LMaxLength) continue;
    switch (LChar) {
      case 8:
        if (!LResult.empty()) {
          LResult.pop_back();
          // Steps back, overwrites the character with a space and steps back again, since a
          // backspace alone would leave it on the screen.
          if (AEcho) Write(std::string("\b \b"), LByte, LAnsi);
        }
        break;
      case 9:
        if (ATabWidth > 0) {
          // Fills up to the next tab stop: with a width of 8 and 3 characters, 5 spaces are added;
          // with 8 characters, a full 8.
          int LSpaces = ATabWidth - static_cast<int>(LResult.size()) % ATabWidth;
          LResult.append(static_cast<size_t>(LSpaces), ' ');
          if (AEcho) Write(std::string(static_cast<size_t>(LSpaces), ' '), LByte, LAnsi);
        } else {
          LResult += LChar;
          if (AEcho) Write(std::string(1, LChar), LByte, LAnsi);
        }
        break;
      case 10:
      case 13:
      case 27:
        break;
      default:
        LResult += LChar;
        if (AEcho) Write(AMask.empty() ? std::string(1, LChar) : AMask, LByte, LAnsi);
        break;
    }
  } while (LChar != LF);
  while (!LResult.empty() && (LResult.back() == CR || LResult.back() == LF)) LResult.pop_back();
  if (AEcho) WriteLn(std::string(), LByte, LAnsi);
  return LResult;
}

// Hands over what is buffered, up to ALimit; a negative limit means all of it. A null stream
// discards the bytes. The casts to int hold because the count never exceeds the buffer's size.
std::int64_t TIdIOHandler::MoveInputToStream(TStream* AStream, std::int64_t ALimit) {
  std::int64_t LCount = FInputBuffer->GetSize();
  if (ALimit >= 0) LCount = std::min(LCount, ALimit);
  if (LCount <= 0) return 0;
  if (AStream) {
    FInputBuffer->ExtractToStream(AStream, static_cast<int>(LCount));
  } else {
    FInputBuffer->Remove(static_cast<int>(LCount));
  }
  return LCount;
}

void TIdIOHandler::ReadStream(TStream* AStream, std::int64_t AByteCount, bool AReadUntilDisconnect) {
  std::int64_t LByteCount = AByteCount;
  if (AByteCount == -1 && !AReadUntilDisconnect) {
    // The width of the prefix follows FLargeStream, as in the stream Write: 8 bytes with it, 4
    // without.
    LByteCount = FLargeStream ? ReadInt64() : static_cast<std::int64_t>(ReadInt32());
  }
  if (AStream && LByteCount >= 0) {
    std::int64_t LPos = AStream->GetPosition();
    // Written as a subtraction because LPos + LByteCount could itself overflow.
    if (LPos > std::numeric_limits<std::int64_t>::max() - LByteCount) {
      throw EIdIOHandlerStreamDataTooLarge(RSDataTooLarge);
    }
    // Sized once, so the stream does not grow in steps while data arrives.
    AStream->SetSize(LPos + std::min(LByteCount, IdReadStreamPreSizeLimit));
    AStream->SetPosition(LPos);
  }
  // A negative size, whether passed in or read from the prefix, means that the length is unknown,
  // so the data runs until the connection ends.
  if (LByteCount <= -1) AReadUntilDisconnect = true;

  if (AReadUntilDisconnect) {
    BeginWork(wmRead, 0);
  } else {
    BeginWork(wmRead, LByteCount);
  }
  // EndWork first, then the stream cut to what it got; the cut is made also
  // when a listener of the end raises.
  TScopeGuard LTrim(UnwindSafe([AStream] {
    if (AStream && AStream->GetSize() > AStream->GetPosition()) AStream->SetSize(AStream->GetPosition());
  }));
  TScopeGuard LEndWork(UnwindSafe([this] { EndWork(wmRead); }));

  auto LMoveBuffered = [&] {
    // With a known length the limit keeps later data in the buffer: of 150 bytes buffered and 100
    // wanted, 50 stay for the next read.
    std::int64_t LMoved = MoveInputToStream(AStream, AReadUntilDisconnect ? -1 : LByteCount);
    if (!AReadUntilDisconnect) LByteCount -= LMoved;
  };

  LMoveBuffered();
  while (AReadUntilDisconnect || LByteCount > 0) {
    bool LStop = false;
    {
      // What arrived reaches the stream after every pass, also when the
      // pass failed.
      TScopeGuard LMoveAfterPass(UnwindSafe([&LMoveBuffered] { LMoveBuffered(); }));
      // Whole blocks, received straight into the buffer and handed on as
      // they are.
      const int LBlock = BulkBlockSize();
      // With a known length an early close raises; when reading until disconnect it is the normal
      // end. A time-out raises in both cases.
      if (ReadFromSourceBlock(!AReadUntilDisconnect, IdTimeoutDefault, true, LBlock) > 0) {
        TIdAntiFreezeBase::DoProcess(true, false);
      } else {
        CheckForDisconnect(false);
        LStop = true;
      }
    }
    if (LStop) break;
  }
}

// Counts the bytes as read work but stores them nowhere. What follows them stays buffered for the
// next read.
void TIdIOHandler::Discard(std::int64_t AByteCount) {
  if (AByteCount <= 0) return;
  BeginWork(wmRead, AByteCount);
  TScopeGuard LEndWork(UnwindSafe([this] { EndWork(wmRead); }));
  std::int64_t LRemaining = AByteCount;
  while (true) {
    std::int64_t LCount =
        std::min({LRemaining, IdMaxInt32, static_cast<std::int64_t>(FInputBuffer->GetSize())});
    if (LCount > 0) {
      FInputBuffer->Remove(static_cast<int>(LCount));
      LRemaining -= LCount;
    }
    if (LRemaining == 0) break;
    // Bytes are still missing here, so an ended connection is an error, unlike in DiscardAll.
    if (ReadFromSourceBlock(false, IdTimeoutDefault, true, BulkBlockSize()) <= 0) {
      CheckForDisconnect(true, true);
    }
  }
}

void TIdIOHandler::DiscardAll() {
  BeginWork(wmRead, 0);
  TScopeGuard LEndWork(UnwindSafe([this] { EndWork(wmRead); }));
  auto LEmpty = [this] {
    int LSize = FInputBuffer->GetSize();
    if (LSize > 0) FInputBuffer->Remove(LSize);
  };
  // However the loop ends, nothing of the connection stays buffered.
  TScopeGuard LEmptyAtEnd(UnwindSafe(LEmpty));
  LEmpty();
  while (true) {
    try {
      if (ReadFromSourceBlock(false, IdTimeoutDefault, true, BulkBlockSize()) > 0) {
        LEmpty();
      } else {
        // Raising on the close is intended: the catch below turns that exception into the way out
        // of the loop. A time-out is not caught there and reaches the caller.
        CheckForDisconnect(true, true);
      }
    } catch (const EIdConnClosedGracefully&) {
      // The close is the normal end of this read.
      break;
    }
    TIdAntiFreezeBase::DoProcess(true, false);
  }
}

std::string TIdIOHandler::AllData(const IIdTextEncodingPtr& AByteEncoding,
                                  const IIdTextEncodingPtr& ADestEncoding) {
  std::string LResult;
  BeginWork(wmRead, 0);
  TScopeGuard LEndWork(UnwindSafe([this] { EndWork(wmRead); }));
  // Whatever arrived before a failure is still returned.
  try {
    if (Connected()) {
      // A quiet spell of 250 ms gives -1, which does not stop the loop; only 0, the end of the
      // connection, or an exception does.
      while (ReadFromSource(false, 250, false) != 0) {
      }
    }
  } catch (const std::exception&) {
  }
  try {
    if (FInputBuffer->GetSize() > 0) {
      LResult = FInputBuffer->ExtractToString(-1, ByteEncoding(AByteEncoding), AnsiEncoding(ADestEncoding));
    }
  } catch (const std::exception&) {
  }
  return LResult;
}

// ------------------------------------------------------------------- capture

void TIdIOHandler::Capture(TStream* ADest, const IIdTextEncodingPtr& AByteEncoding,
                           const IIdTextEncodingPtr& ADestEncoding) {
  int LLineCount;
  PerformCapture(ADest, LLineCount, ".", true, AByteEncoding, ADestEncoding);
}

void TIdIOHandler::Capture(TStream* ADest, const std::string& ADelim, bool AUsesDotTransparency,
                           const IIdTextEncodingPtr& AByteEncoding, const IIdTextEncodingPtr& ADestEncoding) {
  int LLineCount;
  PerformCapture(ADest, LLineCount, ADelim, AUsesDotTransparency, AByteEncoding, ADestEncoding);
}

void TIdIOHandler::Capture(TStream* ADest, int& VLineCount, const std::string& ADelim,
                           bool AUsesDotTransparency, const IIdTextEncodingPtr& AByteEncoding,
                           const IIdTextEncodingPtr& ADestEncoding) {
  PerformCapture(ADest, VLineCount, ADelim, AUsesDotTransparency, AByteEncoding, ADestEncoding);
}

void TIdIOHandler::Capture(TStrings* ADest, const IIdTextEncodingPtr& AByteEncoding,
                           const IIdTextEncodingPtr& ADestEncoding) {
  int LLineCount;
  PerformCapture(ADest, LLineCount, ".", true, AByteEncoding, ADestEncoding);
}

void TIdIOHandler::Capture(TStrings* ADest, const std::string& ADelim, bool AUsesDotTransparency,
                           const IIdTextEncodingPtr& AByteEncoding, const IIdTextEncodingPtr& ADestEncoding) {
  int LLineCount;
  PerformCapture(ADest, LLineCount, ADelim, AUsesDotTransparency, AByteEncoding, ADestEncoding);
}

void TIdIOHandler::Capture(TStrings* ADest, int& VLineCount, const std::string& ADelim,
                           bool AUsesDotTransparency, const IIdTextEncodingPtr& AByteEncoding,
                           const IIdTextEncodingPtr& ADestEncoding) {
  PerformCapture(ADest, VLineCount, ADelim, AUsesDotTransparency, AByteEncoding, ADestEncoding);
}

// The shared body of the Capture overloads: it reads lines up to ADelim and adds them to a list or
// a stream, found out by the casts below. The end mark itself is neither stored nor counted.
void TIdIOHandler::PerformCapture(TObject* ADest, int& VLineCount, const std::string& ADelim,
                                  bool AUsesDotTransparency, const IIdTextEncodingPtr& AByteEncoding,
                                  const IIdTextEncodingPtr& ADestEncoding) {
  // Set before anything can raise, so the caller finds a valid count after a failure as well.
  VLineCount = 0;
  IIdTextEncodingPtr LByte = ByteEncoding(AByteEncoding);
  IIdTextEncodingPtr LDest = AnsiEncoding(ADestEncoding);
  auto* LStrings = dynamic_cast<TStrings*>(ADest);
  auto* LStream = dynamic_cast<TStream*>(ADest);
  if (!LStrings && !LStream) throw EIdObjectTypeNotSupported(RSObjectTypeNotSupported);

  // The list's update ends first, then the unit of work, each also when the
  // other raises.
  BeginWork(wmRead, 0);
  TScopeGuard LEndWork(UnwindSafe([this] { EndWork(wmRead); }));
  if (LStrings) LStrings->BeginUpdate();
  TScopeGuard LEndUpdate(UnwindSafe([LStrings] {
    if (LStrings) LStrings->EndUpdate();
  }));
  while (true) {
    std::string LLine = ReadLn(LByte, LDest);
    // A stalled peer would otherwise feed empty lines without end.
    if (FReadLnTimedOut) throw EIdReadTimeout(RSReadTimeout);
    // Compared before dots are removed, so a text line that was sent as ".." is not taken for the
    // "." that ends the capture.
    if (LLine == ADelim) break;
    if (FMaxCapturedLines > 0 && VLineCount > FMaxCapturedLines) {
      throw EIdMaxCaptureLineExceeded(RSMaximumNumberOfCaptureLineExceeded);
    }
    if (AUsesDotTransparency && StartsWithDoubleDot(LLine)) LLine.erase(0, 1);
    ++VLineCount;
    if (LStrings) {
      LStrings->Add(LLine);
    } else {
      // ReadLn has removed the terminator, so a line end is written back for the stream: whatever
      // ended the line before, EOL ends it now.
      TIdBytes LBytes = ToBytes(LLine + EOL, -1, 1, LByte, LDest);
      if (!LBytes.empty()) LStream->WriteBuffer(LBytes.data(), static_cast<std::int64_t>(LBytes.size()));
    }
  }
}
