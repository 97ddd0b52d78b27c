// The buffered byte channel under every connection: an input buffer that
// receives in blocks and serves lines, counts, numbers and streams from its
// head; an optional write buffer that gathers small writes into one send;
// text conversion through encodings; the intercept chain. A concrete handler
// (the socket handler) supplies the raw transfers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "Classes.h"
#include "IdAntiFreezeBase.h"
#include "IdBuffer.h"
#include "IdComponent.h"
#include "IdExceptionCore.h"
#include "IdGlobal.h"
#include "IdIntercept.h"
#include "Streams.h"

class TIdIOHandler;

inline constexpr int IdMaxLineLengthDefault = 16384;
inline constexpr int Id_IOHandler_MaxCapturedLines = -1;
inline constexpr int GRecvBufferSizeDefault = 32768;
inline constexpr int GSendBufferSizeDefault = 32768;
// What a receive that does not wait returns when nothing has arrived.
inline constexpr int IdReceiveNothingYet = -2147483647 - 1;

enum TIdMaxLineAction { maException = 0, maSplit = 1 };

class EIdIOHandler : public EIdException {
 public:
  using EIdException::EIdException;
};
class EIdIOHandlerRequiresLargeStream : public EIdIOHandler {
 public:
  using EIdIOHandler::EIdIOHandler;
};
class EIdIOHandlerStreamDataTooLarge : public EIdIOHandler {
 public:
  using EIdIOHandler::EIdIOHandler;
};

namespace detail {
// What the registry knows of one handler class. Derivation between classes
// is tested without making an instance: the candidate throws a null pointer
// of its own type and the base tries to catch it as a pointer to itself,
// which the language allows exactly for public, unambiguous bases.
struct TIdIOHandlerClassInfo {
  std::string (*FName)();
  TIdIOHandler* (*FCreate)(TComponent* AOwner);  // null for abstract classes
  void (*FThrowSelf)();
  bool (*FCatchesAsSelf)(void (*AThrow)());
};

std::string DemangledClassName(const char* AMangled);

// The terminator of line reads given none: LF. Made while the program
// starts; line reads run only later.
extern const std::string GLineFeedTerminator;

template <class T>
const TIdIOHandlerClassInfo* IOHandlerClassInfo();
}  // namespace detail

// A handler class as a value: the C++ stand-in for a class reference of the
// handler family. Obtain one with IOHandlerClass<T>(); two values are equal
// exactly when they describe the same class.
class TIdIOHandlerClass {
 public:
  TIdIOHandlerClass() = default;
  explicit TIdIOHandlerClass(const detail::TIdIOHandlerClassInfo* AInfo) : FInfo(AInfo) {}

  explicit operator bool() const { return FInfo != nullptr; }
  bool operator==(const TIdIOHandlerClass& AOther) const { return FInfo == AOther.FInfo; }

  std::string ClassName() const { return FInfo ? FInfo->FName() : std::string(); }
  bool IsAbstract() const { return !FInfo || !FInfo->FCreate; }
  // True when this class is ABase or derives from it.
  bool InheritsFrom(const TIdIOHandlerClass& ABase) const;
  // A new instance (construction, then InitComponent) owned by AOwner.
  TIdIOHandler* Create(TComponent* AOwner = nullptr) const;

 private:
  const detail::TIdIOHandlerClassInfo* FInfo = nullptr;
};

template <class T>
TIdIOHandlerClass IOHandlerClass() {
  static_assert(std::is_base_of_v<TIdIOHandler, T>, "not a handler class");
  return TIdIOHandlerClass(detail::IOHandlerClassInfo<T>());
}

class TIdIOHandler : public TIdComponent {
 public:
  ~TIdIOHandler() override;

  // ---- Handler classes registry (process-wide)
  // Classes are named by IOHandlerClass<T>() or by the template forms, e.g.
  // SetDefaultClass<TIdIOHandlerStack>() at start-up and
  // MakeIOHandler<TIdIOHandlerSocket>() to get the newest class fitting a
  // base. The library's start-up (IdCoreInitialize) fills it, its shut-down
  // empties it.
  // Adds AClass to the list of handler classes unless it is listed already.
  static void RegisterIOHandler(const TIdIOHandlerClass& AClass);
  template <class T>
  static void RegisterIOHandler() {
    RegisterIOHandler(IOHandlerClass<T>());
  }
  // Makes AClass the default handler class and registers it.
  static void SetDefaultClass(const TIdIOHandlerClass& AClass);
  template <class T>
  static void SetDefaultClass() {
    SetDefaultClass(IOHandlerClass<T>());
  }
  static TIdIOHandler* MakeDefaultIOHandler(TComponent* AOwner = nullptr);
  // The newest registered class that is ABaseType or derives from it, made
  // without an owner (AOwner is not used); none when nothing fits.
  static TIdIOHandler* TryMakeIOHandler(const TIdIOHandlerClass& ABaseType, TComponent* AOwner = nullptr);
  template <class T>
  static T* TryMakeIOHandler(TComponent* AOwner = nullptr) {
    return static_cast<T*>(TryMakeIOHandler(IOHandlerClass<T>(), AOwner));
  }
  // As TryMakeIOHandler, but raises when nothing fits.
  static TIdIOHandler* MakeIOHandler(const TIdIOHandlerClass& ABaseType, TComponent* AOwner = nullptr);
  template <class T>
  static T* MakeIOHandler(TComponent* AOwner = nullptr) {
    return static_cast<T*>(MakeIOHandler(IOHandlerClass<T>(), AOwner));
  }
  // The registered classes, oldest first, and the default (none if unset).
  static std::vector<TIdIOHandlerClass> RegisteredIOHandlers();
  static TIdIOHandlerClass DefaultClass();
  // Empties the list and the default, at shut-down.
  static void UnregisterIOHandlers();

  // ---- Properties
  bool GetLargeStream() const { return FLargeStream; }
  void SetLargeStream(bool AValue) { FLargeStream = AValue; }
  bool GetClosedGracefully() const { return FClosedGracefully; }
  int GetConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(int AValue) { FConnectTimeout = AValue; }
  const std::string& GetHost() const { return FHost; }
  int GetPort() const { return FPort; }
  TIdBuffer* GetInputBuffer() const { return FInputBuffer; }
  TIdConnectionIntercept* GetIntercept() const { return FIntercept; }
  int GetMaxCapturedLines() const { return FMaxCapturedLines; }
  void SetMaxCapturedLines(int AValue) { FMaxCapturedLines = AValue; }
  TIdMaxLineAction GetMaxLineAction() const { return FMaxLineAction; }
  void SetMaxLineAction(TIdMaxLineAction AValue) { FMaxLineAction = AValue; }
  int GetMaxLineLength() const { return FMaxLineLength; }
  void SetMaxLineLength(int AValue) { FMaxLineLength = AValue; }
  bool GetOpened() const { return FOpened; }
  bool GetReadLnTimedOut() const { return FReadLnTimedOut; }
  int GetReadTimeout() const { return FReadTimeout; }
  void SetReadTimeout(int AValue) { FReadTimeout = AValue; }
  int GetRecvBufferSize() const { return FRecvBufferSize; }
  void SetRecvBufferSize(int AValue) { FRecvBufferSize = AValue; }
  int GetSendBufferSize() const { return FSendBufferSize; }
  void SetSendBufferSize(int AValue) { FSendBufferSize = AValue; }
  // The deadline of the whole exchange: a time of the Ticks64 clock after
  // which every wait of the handler (the connect, each read and write, and
  // so a proxy's negotiation over the handler) raises EIdDeadlinePassed.
  // Each wait lasts at most the smaller of its own time-out and the time
  // left. 0, the default: none.
  std::uint64_t GetDeadline() const { return FDeadline; }
  void SetDeadline(std::uint64_t AValue) { FDeadline = AValue; }
  int GetWriteBufferThreshold() const { return FWriteBufferThreshold; }
  void SetWriteBufferThreshold(int AValue) { FWriteBufferThreshold = AValue; }
  IIdTextEncodingPtr GetDefStringEncoding() const { return FDefStringEncoding; }
  // None stores the process default encoding.
  void SetDefStringEncoding(const IIdTextEncodingPtr& AValue);
  IIdTextEncodingPtr GetDefAnsiEncoding() const { return FDefAnsiEncoding; }
  // None stores the OS-default encoding.
  void SetDefAnsiEncoding(const IIdTextEncodingPtr& AValue);

  // ---- Virtual operations, in slot order
  // Note for subclasses: an override of one overload hides the others of the
  // same name; bring them back with a using-declaration.
  virtual std::string GetDestination() const;
  virtual void SetDestination(const std::string& AValue);
  virtual void SetHost(const std::string& AValue);
  virtual void SetPort(int AValue);
  virtual void SetIntercept(TIdConnectionIntercept* AValue);
  virtual void AfterAccept() {}
  // Open, and not closed by the peer or still holding unread input.
  virtual bool Connected();
  // When the handler counts as disconnected and ARaiseExceptionIfDisconnected
  // is set, raises EIdConnClosedGracefully if the input buffer is empty or
  // AIgnoreBuffer is set.
  virtual void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false) = 0;
  // Whether bytes are, or become within ATimeout, available in the input
  // buffer.
  virtual bool CheckForDataOnSource(int ATimeout = 0);
  virtual void Close();
  virtual void CloseGracefully();
  virtual void Write(const TIdBytes& ABuffer, int ALength = -1, int AOffset = 0);
  virtual void Open();
  // Whether the source becomes readable within AMSec; false in the base.
  virtual bool Readable(int AMSec = IdTimeoutDefault);
  virtual void Write(const std::string& AOut, const IIdTextEncodingPtr& AByteEncoding = nullptr,
                     const IIdTextEncodingPtr& ASrcEncoding = nullptr);
  virtual void WriteLn(const std::string& AOut = std::string(),
                       const IIdTextEncodingPtr& AByteEncoding = nullptr,
                       const IIdTextEncodingPtr& ASrcEncoding = nullptr);
  virtual void WriteLnRFC(const std::string& AOut = std::string(),
                          const IIdTextEncodingPtr& AByteEncoding = nullptr,
                          const IIdTextEncodingPtr& ASrcEncoding = nullptr);
  virtual void Write(TStrings* AValue, bool AWriteLinesCount = false,
                     const IIdTextEncodingPtr& AByteEncoding = nullptr,
                     const IIdTextEncodingPtr& ASrcEncoding = nullptr);
  // ASize < 0: from the position to the end; 0: the whole stream from its
  // start; > 0: that many bytes from the position.
  virtual void Write(TStream* AStream, std::int64_t ASize = 0, bool AWriteByteCount = false);
  virtual std::int64_t WriteFile(const std::string& AFile, bool AEnableTransferFile = false);
  virtual std::string AllData(const IIdTextEncodingPtr& AByteEncoding = nullptr,
                              const IIdTextEncodingPtr& ADestEncoding = nullptr);
  virtual std::string InputLn(const std::string& AMask = std::string(), bool AEcho = true, int ATabWidth = 8,
                              int AMaxLineLength = -1, const IIdTextEncodingPtr& AByteEncoding = nullptr,
                              const IIdTextEncodingPtr& AAnsiEncoding = nullptr);
  // Extracts AByteCount bytes (all buffered bytes when negative) after
  // making sure they are there; appended to VBuffer or copied to its start.
  virtual void ReadBytes(TIdBytes& VBuffer, int AByteCount, bool AAppend = true);
  virtual std::string ReadLn(const std::string& ATerminator, int ATimeout = IdTimeoutDefault,
                             int AMaxLineLength = -1, const IIdTextEncodingPtr& AByteEncoding = nullptr,
                             const IIdTextEncodingPtr& ADestEncoding = nullptr);
  virtual std::string ReadLnWait(int AFailCount = 2147483647,
                                 const IIdTextEncodingPtr& AByteEncoding = nullptr,
                                 const IIdTextEncodingPtr& ADestEncoding = nullptr);
  // ADest may be none: the bytes are then dropped.
  virtual void ReadStream(TStream* AStream, std::int64_t AByteCount = -1, bool AReadUntilDisconnect = false);
  virtual void WriteBufferCancel();
  virtual void WriteBufferClear();
  virtual void WriteBufferClose();
  // -1 sends everything buffered.
  virtual void WriteBufferFlush(int AByteCount = -1);
  // A threshold of 0 or less keeps everything until a flush or close.
  virtual void WriteBufferOpen(int AThreshold = -1);

  // ---- Writing
  // Sends at once, bypassing the write buffer.
  void WriteDirect(const TIdBytes& ABuffer, int ALength = -1, int AOffset = 0);
  // Only CR LF.
  void WriteLn(const IIdTextEncodingPtr& AEncoding);
  void WriteRFCStrings(TStrings* AStrings, bool AWriteTerminator = true,
                       const IIdTextEncodingPtr& AByteEncoding = nullptr,
                       const IIdTextEncodingPtr& ASrcEncoding = nullptr);
  void Write(char AValue, const IIdTextEncodingPtr& AByteEncoding = nullptr,
             const IIdTextEncodingPtr& ASrcEncoding = nullptr);
  void Write(std::uint8_t AValue);
  void Write(std::uint16_t AValue, bool AConvert = true);
  void Write(std::int16_t AValue, bool AConvert = true);
  void Write(std::uint32_t AValue, bool AConvert = true);
  void Write(std::int32_t AValue, bool AConvert = true);
  void Write(std::int64_t AValue, bool AConvert = true);
  void Write(std::uint64_t AValue, bool AConvert = true);
  bool WriteBufferingActive() const { return FWriteBuffer != nullptr; }

  // ---- Reading: low level
  // Receives once into the input buffer. Returns the bytes added, 0 when the
  // connection is closed, -1 on a time-out that does not raise.
  int ReadFromSource(bool ARaiseExceptionIfDisconnected = true, int ATimeout = IdTimeoutDefault,
                     bool ARaiseExceptionOnTimeout = true);
  // Positive: wait until that many bytes are buffered; negative: receive
  // once if the buffer is empty.
  void EnsureInputBytes(int AByteCount);
  bool InputBufferIsEmpty() const;
  std::string InputBufferAsString(const IIdTextEncodingPtr& AByteEncoding = nullptr,
                                  const IIdTextEncodingPtr& ADestEncoding = nullptr);
  void InputBufferToStream(TStream* AStream, int AByteCount = -1);

  // ---- Reading: numbers and strings (AConvert: from network order)
  std::uint8_t ReadByte();
  std::uint16_t ReadUInt16(bool AConvert = true);
  std::int16_t ReadInt16(bool AConvert = true);
  std::uint16_t ReadWord(bool AConvert = true) { return ReadUInt16(AConvert); }
  std::int16_t ReadSmallInt(bool AConvert = true) { return ReadInt16(AConvert); }
  std::uint32_t ReadUInt32(bool AConvert = true);
  std::int32_t ReadInt32(bool AConvert = true);
  std::uint32_t ReadLongWord(bool AConvert = true) { return ReadUInt32(AConvert); }
  std::int32_t ReadLongInt(bool AConvert = true) { return ReadInt32(AConvert); }
  std::uint64_t ReadUInt64(bool AConvert = true);
  std::int64_t ReadInt64(bool AConvert = true);
  std::string ReadString(int ABytes, const IIdTextEncodingPtr& AByteEncoding = nullptr,
                         const IIdTextEncodingPtr& ADestEncoding = nullptr);
  char ReadChar(const IIdTextEncodingPtr& AByteEncoding = nullptr,
                const IIdTextEncodingPtr& ADestEncoding = nullptr);
  // A negative count is read first as a 4-byte network-order number.
  void ReadStrings(TStrings* ADest, int AReadLinesCount = -1,
                   const IIdTextEncodingPtr& AByteEncoding = nullptr,
                   const IIdTextEncodingPtr& ADestEncoding = nullptr);

  // ---- Reading: lines
  std::string ReadLn(const IIdTextEncodingPtr& AByteEncoding = nullptr,
                     const IIdTextEncodingPtr& ADestEncoding = nullptr) {
    return ReadLn(detail::GLineFeedTerminator, IdTimeoutDefault, -1, AByteEncoding, ADestEncoding);
  }
  // The byte encoding has no default here so that ReadLn(terminator) picks
  // the form with the time-out.
  std::string ReadLn(const std::string& ATerminator, const IIdTextEncodingPtr& AByteEncoding,
                     const IIdTextEncodingPtr& ADestEncoding = nullptr);
  std::string ReadLnSplit(bool& AWasSplit, const std::string& ATerminator = std::string("\n"),
                          int ATimeout = IdTimeoutDefault, int AMaxLineLength = -1,
                          const IIdTextEncodingPtr& AByteEncoding = nullptr,
                          const IIdTextEncodingPtr& ADestEncoding = nullptr);
  std::string ReadLnRFC(bool& VMsgEnd, const IIdTextEncodingPtr& AByteEncoding = nullptr,
                        const IIdTextEncodingPtr& ADestEncoding = nullptr);
  std::string ReadLnRFC(bool& VMsgEnd, const std::string& ALineTerminator,
                        const std::string& ADelim = std::string("."),
                        const IIdTextEncodingPtr& AByteEncoding = nullptr,
                        const IIdTextEncodingPtr& ADestEncoding = nullptr);
  std::string WaitFor(const std::string& AString, bool ARemoveFromBuffer = true, bool AInclusive = false,
                      const IIdTextEncodingPtr& AByteEncoding = nullptr, int ATimeout = IdTimeoutDefault,
                      const IIdTextEncodingPtr& AAnsiEncoding = nullptr);
  // True when the last line read returned a split line.
  bool ReadLnSplit() const { return FReadLnSplit; }

  // ---- Reading: bulk
  void Discard(std::int64_t AByteCount);
  void DiscardAll();
  void Capture(TStream* ADest, const IIdTextEncodingPtr& AByteEncoding = nullptr,
               const IIdTextEncodingPtr& ADestEncoding = nullptr);
  void Capture(TStream* ADest, const std::string& ADelim, bool AUsesDotTransparency = true,
               const IIdTextEncodingPtr& AByteEncoding = nullptr,
               const IIdTextEncodingPtr& ADestEncoding = nullptr);
  void Capture(TStream* ADest, int& VLineCount, const std::string& ADelim = std::string("."),
               bool AUsesDotTransparency = true, const IIdTextEncodingPtr& AByteEncoding = nullptr,
               const IIdTextEncodingPtr& ADestEncoding = nullptr);
  void Capture(TStrings* ADest, const IIdTextEncodingPtr& AByteEncoding = nullptr,
               const IIdTextEncodingPtr& ADestEncoding = nullptr);
  void Capture(TStrings* ADest, const std::string& ADelim, bool AUsesDotTransparency = true,
               const IIdTextEncodingPtr& AByteEncoding = nullptr,
               const IIdTextEncodingPtr& ADestEncoding = nullptr);
  void Capture(TStrings* ADest, int& VLineCount, const std::string& ADelim = std::string("."),
               bool AUsesDotTransparency = true, const IIdTextEncodingPtr& AByteEncoding = nullptr,
               const IIdTextEncodingPtr& ADestEncoding = nullptr);

  void InitComponent() override;
  // Closes through the most-derived Close while the object is whole.
  void BeforeDestruction() override;

 protected:
  // ---- Raw transfers, supplied by the concrete handler
  // Receive at most VBuffer.size() bytes into its start: the count, 0 when
  // the peer closed in order, negative on failure.
  virtual int ReadDataFromSource(TIdBytes& VBuffer) = 0;
  // The same receive into memory the caller provides (the input buffer's
  // free tail). With ADontWait it returns IdReceiveNothingYet at once when
  // nothing has arrived. The base asks Readable(0) for that, receives into a
  // kept block and copies; a handler that can receive in place overrides it.
  virtual int ReadDataFromSourceInto(std::uint8_t* ADest, int ACount, bool ADontWait = false);
  // True when the receive itself can stand in for Readable(ATimeout), with
  // nothing else to run meanwhile: for a wait without limit a blocking
  // receive, for a time-out of 0 one that does not wait. The separate wait
  // (a system call of its own) is then left out. False in the base.
  virtual bool ReceiveWaitsForData(int ATimeout);
  // Send at most ALength bytes from AOffset: the count, negative on failure.
  virtual int WriteDataToTarget(const TIdBytes& ABuffer, int AOffset, int ALength) = 0;
  // True while the underlying source exists.
  virtual bool SourceIsAvailable() = 0;
  // Turns a failed transfer result into the system error code.
  virtual int CheckForError(int ALastResult) = 0;
  virtual void RaiseError(int AError) = 0;

  // The capture engine; ADest is a TStrings or a TStream.
  virtual void PerformCapture(TObject* ADest, int& VLineCount, const std::string& ADelim,
                              bool AUsesDotTransparency, const IIdTextEncodingPtr& AByteEncoding = nullptr,
                              const IIdTextEncodingPtr& ADestEncoding = nullptr);

  void Notification(TComponent* AComponent, TOperation AOperation) override;
  // Raises EIdConnClosedGracefully "Connection Closed Gracefully.".
  [[noreturn]] void RaiseConnClosedGracefully();
  // The time a wait of ATimeout ms (IdTimeoutInfinite: without limit) may
  // take under the Deadline; VByDeadline tells whether the deadline, not
  // ATimeout, bounds it. Raises EIdDeadlinePassed once no time is left.
  // Without a deadline ATimeout itself.
  int DeadlineWait(int ATimeout, bool& VByDeadline) const;
  [[noreturn]] void RaiseDeadlinePassed() const;
  // Reports consumed input as read progress.
  void BufferRemoveNotify(TIdBuffer* ASender, int AByteCount);

  bool FLargeStream = false;
  bool FClosedGracefully = false;
  int FConnectTimeout = 0;
  std::uint64_t FDeadline = 0;
  std::string FDestination;
  std::string FHost;
  TIdBuffer* FInputBuffer = nullptr;
  TIdConnectionIntercept* FIntercept = nullptr;
  int FMaxCapturedLines = Id_IOHandler_MaxCapturedLines;
  TIdMaxLineAction FMaxLineAction = maException;
  int FMaxLineLength = IdMaxLineLengthDefault;
  bool FOpened = false;
  int FPort = 0;
  bool FReadLnSplit = false;
  bool FReadLnTimedOut = false;
  int FReadTimeout = IdTimeoutDefault;
  int FRecvBufferSize = GRecvBufferSizeDefault;
  int FSendBufferSize = GSendBufferSizeDefault;
  TIdBuffer* FWriteBuffer = nullptr;
  int FWriteBufferThreshold = 0;
  IIdTextEncodingPtr FDefStringEncoding;
  IIdTextEncodingPtr FDefAnsiEncoding;

 private:
  // Moves buffered bytes to AStream (none: drops them), at most ALimit when
  // ALimit >= 0; returns how many.
  std::int64_t MoveInputToStream(TStream* AStream, std::int64_t ALimit);

  // ReadFromSource with receives of ABlockSize bytes.
  int ReadFromSourceBlock(bool ARaiseExceptionIfDisconnected, int ATimeout, bool ARaiseExceptionOnTimeout,
                          int ABlockSize);
  // One receive as RecvBufferSize asks for.
  int RecvBlockSize() const;
  // One receive of a bulk read (a stream, a discard). It is not cut to the
  // bytes still wanted: what comes beyond them stays buffered for the next
  // read, as a line read's does, and a chunked body then takes one receive
  // per several chunks instead of one or two per chunk.
  int BulkBlockSize() const;

  // ReadLn beyond its inline case (in the source).
  [[gnu::noinline]] std::string ReadLnGeneral(const std::string& ATerminator, int ATimeout,
                                              int AMaxLineLength, const IIdTextEncodingPtr& AByteEncoding,
                                              const IIdTextEncodingPtr& ADestEncoding);
  // ReadLn once its encodings and terminator are known and the line is not
  // wholly buffered: searches from AStartPos, waits and receives.
  std::string ReadLnFromSource(const TIdBytes& ATermBytes, bool ALineFeed, int ATimeout, int AMaxLength,
                               int AStartPos, const IIdTextEncodingPtr& AByteEncoding,
                               const IIdTextEncodingPtr& ADestEncoding);

  // The encodings a text operation uses when given none.
  IIdTextEncodingPtr ByteEncoding(const IIdTextEncodingPtr& AEncoding) const;
  IIdTextEncodingPtr AnsiEncoding(const IIdTextEncodingPtr& AEncoding) const;

  // The receive block of handlers that cannot receive in place and of the
  // intercept path, kept between calls so that reading does not allocate
  // per receive.
  TIdBytes FRecvBlock;
  // The last receive filled its whole block: more is likely waiting.
  bool FLastReceiveFilled = false;

  // The bytes of the last line terminator, for the encodings and converter
  // flags they were made with: every ReadLn needs them, and converting the
  // same text again would give the same bytes.
  const TIdBytes& TerminatorBytes(const std::string& ATerminator, const IIdTextEncodingPtr& AByteEncoding,
                                  const IIdTextEncodingPtr& ASrcEncoding) {
    const TTerminatorCache& C = FTerminatorCache;
    if (C.FByteEncoding && C.FByteEncoding == AByteEncoding && C.FSrcEncoding == ASrcEncoding &&
        C.FIgnoreIllegal == GIdIconvIgnoreIllegalChars && C.FTransliterate == GIdIconvUseTransliteration &&
        C.FText.size() == ATerminator.size() &&
        (ATerminator.size() == 1 ? C.FText[0] == ATerminator[0] : C.FText == ATerminator))
      return C.FBytes;
    return MakeTerminatorBytes(ATerminator, AByteEncoding, ASrcEncoding);
  }
  const TIdBytes& MakeTerminatorBytes(const std::string& ATerminator, const IIdTextEncodingPtr& AByteEncoding,
                                      const IIdTextEncodingPtr& ASrcEncoding);
  struct TTerminatorCache {
    std::string FText;
    IIdTextEncodingPtr FByteEncoding;
    IIdTextEncodingPtr FSrcEncoding;
    bool FIgnoreIllegal = false;
    bool FTransliterate = false;
    TIdBytes FBytes;
    // FBytes is one byte; FText is LF.
    bool FOneByte = false;
    bool FLineFeed = false;
  } FTerminatorCache;
};

namespace detail {
// No factory for an abstract class: there is nothing to make.
template <class T>
constexpr auto IOHandlerFactory() -> TIdIOHandler* (*)(TComponent*) {
  if constexpr (std::is_abstract_v<T>) {
    return nullptr;
  } else {
    return [](TComponent* AOwner) -> TIdIOHandler* { return TComponent::Create<T>(AOwner); };
  }
}

template <class T>
std::string IOHandlerClassName() {
  return DemangledClassName(typeid(T).name());
}

template <class T>
[[noreturn]] void ThrowIOHandlerPointer() {
  throw static_cast<T*>(nullptr);
}

template <class T>
bool CatchesAsIOHandlerPointer(void (*AThrow)()) {
  try {
    AThrow();
  } catch (T*) {
    return true;
  } catch (...) {
    return false;
  }
  return false;
}

template <class T>
const TIdIOHandlerClassInfo* IOHandlerClassInfo() {
  static const TIdIOHandlerClassInfo LInfo{&IOHandlerClassName<T>, IOHandlerFactory<T>(),
                                           &ThrowIOHandlerPointer<T>, &CatchesAsIOHandlerPointer<T>};
  return &LInfo;
}
}  // namespace detail
