/*
 * Keeps one socket stack object alive while the process has registered users, and holds the parts
 * of TIdStack that its implementations share. IncUsage and DecUsage create and destroy GStack
 * through a factory under one lock, so a user registers before touching GStack and deregisters
 * afterwards. ResolveHost tries the numeric address parsers first and reaches the virtual
 * HostByName only for real names. Failed socket calls pass through CheckForSocketError, which
 * reads the last error number and turns it into an exception with a text from a table.
 */
#include "IdStack.h"

#include <atomic>

#include "IdResourceStrings.h"

// Start-up state: the lock exists, but no stack is made before the first
// user registers; IdSystemInitialize sets the classes (a program's own, set
// before, stay). All are constant-initialised, so no other unit's start-up
// code can see them half set.
TIdStack* GStack = nullptr;
TIdStackClass GStackClass = nullptr;
std::uint32_t GInstanceCount = 0;
TIdSocketListClass GSocketListClass = nullptr;

namespace {
std::mutex GStackLock;
std::atomic<std::uint64_t> GHostByNameCount{0};
}  // namespace

std::mutex* GStackCriticalSection = &GStackLock;

// ---------------------------------------------------------------- life cycle

TIdStack::~TIdStack() {
  FreeAndNil(FLocalAddresses);
}

void TIdStack::IncUsage() {
  // The pointer is copied once, so the null test and the locking concern the same mutex even if
  // the global is changed in between.
  std::mutex* LLock = GStackCriticalSection;
  if (!LLock) throw EIdStackError(RSStackCriticalSectionNilIncUsage);
  std::lock_guard<std::mutex> LGuard(*LLock);
  if (GInstanceCount == 0) {
    // A stack that exists while the count is 0 was not made here; replacing it would lose that
    // object, so this is an error.
    if (GStack) throw EIdStackError(RSStackAlreadyCreated);
    if (!GStackClass) throw EIdStackError(RSStackClassUndefined);
    // The factory runs with the lock held, so it must not call IncUsage or DecUsage itself: the
    // mutex is not recursive. The count goes up only afterwards, so a factory that raises leaves
    // it at 0 and the next caller tries again.
    GStack = GStackClass();
  }
  ++GInstanceCount;
}

void TIdStack::DecUsage() {
  std::mutex* LLock = GStackCriticalSection;
  if (!LLock) throw EIdStackError(RSStackCriticalSectionNilDecUsage);
  std::lock_guard<std::mutex> LGuard(*LLock);
  if (GInstanceCount == 0) return;
  if (--GInstanceCount == 0) {
    TIdStack* LStack = GStack;
    // Cleared before the object is destroyed, so GStack does not point at a stack that is being
    // torn down.
    GStack = nullptr;
    FreeObject(LStack);
  }
}

// Takes effect the next time the count rises from 0; a stack that already exists stays as it is.
// The lock is not taken here.
void TIdStack::SetStackClass(TIdStackClass AStackClass) {
  GStackClass = AStackClass;
}

std::uint64_t TIdStack::HostByNameCount() {
  return GHostByNameCount.load();
}

// HostByName is purely virtual, so an implementation has to call this itself for its run to be
// counted.
void TIdStack::CountHostByName() {
  GHostByNameCount.fetch_add(1);
}

// ------------------------------------------------------------- address forms

namespace {

// A number of an address text: trimmed, in the integer text syntax, -1 when
// it is not an integer.
int AddressNumber(const std::string& APart) {
  // The callers reject every negative value, so -1 for "no integer" and a negative number in the
  // text end the same way.
  return IdStrToInt(Trim(APart), -1);
}

bool IsHexDigit(char C) {
  // Without the cast, a byte above 0x7F would be a negative number where char is signed.
  return HexDigitValue(static_cast<unsigned char>(C)) >= 0;
}

}  // namespace

bool detail::TryIPv4Octets(const std::string& AIP, std::array<std::uint8_t, 4>& VOctets) {
  std::string LRest = AIP;
  std::array<std::uint8_t, 4> LOctets{};
  for (int i = 0; i < 4; ++i) {
    int LValue = AddressNumber(Fetch(LRest, "."));
    if (LValue < 0 || LValue > 255) return false;
    LOctets[static_cast<size_t>(i)] = static_cast<std::uint8_t>(LValue);
  }
  // Text left after the fourth number, as in 1.2.3.4.5, makes the address invalid.
  if (!LRest.empty()) return false;
  // Assigned only on success: a rejected text leaves the caller's array untouched.
  VOctets = LOctets;
  return true;
}

bool TIdStack::IsIP(const std::string& AIP) {
  std::array<std::uint8_t, 4> LOctets;
  return detail::TryIPv4Octets(AIP, LOctets);
}

std::string TIdStack::MakeCanonicalIPv6Address(const std::string& AAddr) {
  // Must come first: front() and back() are undefined on an empty string.
  if (AAddr.empty()) return std::string();
  std::string LAddr = AAddr;
  // Gives every colon a group on both sides, so the parsing below needs no special case at the
  // ends: "::1" becomes "0::1" and "1::" becomes "1::0".
  if (LAddr.front() == ':') LAddr.insert(LAddr.begin(), '0');
  if (LAddr.back() == ':') LAddr.push_back('0');

  // Positions are 0-based indexes into LAddr.
  int LDots = 0, LColons = 0;
  int LDotPos[3] = {0, 0, 0};
  int LColonPos[7] = {0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < static_cast<int>(LAddr.size()); ++i) {
    char C = LAddr[static_cast<size_t>(i)];
    if (C == '.') {
      // Tested before the position is stored, which keeps the index inside the array; the colon
      // test below does the same.
      if (LDots == 3) return std::string();
      LDotPos[LDots++] = i;
    } else if (C == ':') {
      if (LColons == 7) return std::string();
      LColonPos[LColons++] = i;
    } else if (C >= '0' && C <= '9') {
      // always allowed
    } else if (IsHexDigit(C)) {
      // Once a dot has been seen, the text can only be in its decimal IPv4 tail.
      if (LDots > 0) return std::string();
    } else {
      return std::string();
    }
  }

  const bool LHasIPv4Tail = LDots == 3;
  if (LDots != 0 && !LHasIPv4Tail) return std::string();
  if (LHasIPv4Tail) {
    // The tail fills two of the eight groups, hence at most six colons, all of them before the
    // first dot.
    if (LColons < 2 || LColons > 6 || LColonPos[LColons - 1] > LDotPos[0]) return std::string();
  } else if (LColons < 2 || LColons > 7) {
    return std::string();
  }

  std::string LResult;
  LResult.reserve(40);
  int LGroups = 0;
  auto AddGroup = [&](const std::string& AText) -> bool {
    // The "$" makes the number parser read the group as hexadecimal. Writing it back with a
    // minimum of one digit drops leading zeros, so 00ff becomes FF.
    int LValue = AddressNumber("$" + AText);
    if (LValue < 0 || LValue > 65535) return false;
    LResult += IntToHex(static_cast<std::uint64_t>(LValue), 1);
    LResult += ':';
    ++LGroups;
    return true;
  };

  if (!AddGroup(LAddr.substr(0, static_cast<size_t>(LColonPos[0])))) return std::string();
  bool LHadDoubleColon = false;
  for (int k = 1; k < LColons; ++k) {
    if (LColonPos[k] == LColonPos[k - 1] + 1) {
      // With two "::" it would be undecidable how many zero groups each stands for.
      if (LHadDoubleColon) return std::string();
      LHadDoubleColon = true;
      int LZeros = 8 - LColons - (LHasIPv4Tail ? 1 : 0);
      for (int z = 0; z < LZeros; ++z) {
        LResult += "0:";
        ++LGroups;
      }
    } else {
      int LStart = LColonPos[k - 1] + 1;
      if (!AddGroup(LAddr.substr(static_cast<size_t>(LStart), static_cast<size_t>(LColonPos[k] - LStart))))
        return std::string();
    }
  }

  const int LLast = LColonPos[LColons - 1] + 1;
  if (!LHasIPv4Tail) {
    if (!AddGroup(LAddr.substr(static_cast<size_t>(LLast)))) return std::string();
  } else {
    std::string LParts[4] = {
        LAddr.substr(static_cast<size_t>(LLast), static_cast<size_t>(LDotPos[0] - LLast)),
        LAddr.substr(static_cast<size_t>(LDotPos[0] + 1), static_cast<size_t>(LDotPos[1] - LDotPos[0] - 1)),
        LAddr.substr(static_cast<size_t>(LDotPos[1] + 1), static_cast<size_t>(LDotPos[2] - LDotPos[1] - 1)),
        LAddr.substr(static_cast<size_t>(LDotPos[2] + 1), 3)};
    for (int i = 0; i < 4; ++i) {
      int LValue = AddressNumber(LParts[i]);
      if (LValue < 0 || LValue > 255) return std::string();
      // Two octets of two hexadecimal digits each make one group, so 127 and 0 give 7F00; the
      // colon follows each second octet.
      LResult += IntToHex(static_cast<std::uint64_t>(LValue), 2);
      if (i % 2 == 1) {
        LResult += ':';
        ++LGroups;
      }
    }
  }

  // Without a "::" a text of fewer than eight groups (such as 1:2:3) is not
  // an address; taking it for one would let callers treat a short text as a
  // literal with the missing groups silently zero.
  if (LGroups != 8) return std::string();
  // Each group was written with a colon after it, so the last one has to go.
  LResult.pop_back();
  return LResult;
}

// --------------------------------------------------------------- resolution

std::string TIdStack::ResolveHost(const std::string& AHost, TIdIPVersion AIPVersion) {
  switch (AIPVersion) {
    case Id_IPv4:
      if (TextIsSame(AHost, "LOCALHOST")) return "127.0.0.1";
      // An IPv4 literal comes back exactly as written, whereas an IPv6 literal comes back in
      // canonical form.
      if (IsIP(AHost)) return AHost;
      return HostByName(AHost, Id_IPv4);
    case Id_IPv6: {
      if (TextIsSame(AHost, "LOCALHOST")) return "::1";
      std::string LCanonical = MakeCanonicalIPv6Address(AHost);
      if (!LCanonical.empty()) return LCanonical;
      return HostByName(AHost, Id_IPv6);
    }
  }
  // Reached only when AIPVersion holds a value outside the enumeration.
  throw EIdIPVersionUnsupported(RSIPVersionUnsupported);
}

// ------------------------------------------------------------------- errors

namespace {

// One row of the table that WSTranslateSocketErrorMsg searches from the top. Each number occurs
// once, so the order of the rows does not matter.
struct TIdErrorText {
  int FError;
  const char* FText;
};

// Linux numbering.
constexpr TIdErrorText GErrorTexts[] = {
    {4, RSStackEINTR},
    {9, RSStackEBADF},
    {11, RSStackEWOULDBLOCK},
    {13, RSStackEACCES},
    {14, RSStackEFAULT},
    {22, RSStackEINVAL},
    {24, RSStackEMFILE},
    {36, RSStackENAMETOOLONG},
    {39, RSStackENOTEMPTY},
    {40, RSStackELOOP},
    {88, RSStackENOTSOCK},
    {89, RSStackEDESTADDRREQ},
    {90, RSStackEMSGSIZE},
    {91, RSStackEPROTOTYPE},
    {92, RSStackENOPROTOOPT},
    {93, RSStackEPROTONOSUPPORT},
    {94, RSStackESOCKTNOSUPPORT},
    {95, RSStackEOPNOTSUPP},
    {96, RSStackEPFNOSUPPORT},
    {97, RSStackEAFNOSUPPORT},
    {98, RSStackEADDRINUSE},
    {99, RSStackEADDRNOTAVAIL},
    {100, RSStackENETDOWN},
    {101, RSStackENETUNREACH},
    {102, RSStackENETRESET},
    {103, RSStackECONNABORTED},
    {104, RSStackECONNRESET},
    {105, RSStackENOBUFS},
    {106, RSStackEISCONN},
    {107, RSStackENOTCONN},
    {108, RSStackESHUTDOWN},
    {109, RSStackETOOMANYREFS},
    {110, RSStackETIMEDOUT},
    {111, RSStackECONNREFUSED},
    {112, RSStackEHOSTDOWN},
    {113, RSStackEHOSTUNREACH},
    {114, RSStackEALREADY},
    {115, RSStackEINPROGRESS},
};

}  // namespace

std::string TIdStack::WSTranslateSocketErrorMsg(int AErr) {
  const char* LText = "";
  for (const TIdErrorText& LEntry : GErrorTexts) {
    if (LEntry.FError == AErr) {
      LText = LEntry.FText;
      break;
    }
  }
  return FormatArgs(RSStackError, AErr, LText);
}

void TIdStack::RaiseSocketError(int AErr) {
  std::string LMessage = WSTranslateSocketErrorMsg(AErr);
  // EIdNotASocket derives from EIdSocketError, so a handler for the latter catches both.
  if (AErr == Id_WSAENOTSOCK) throw EIdNotASocket(AErr, LMessage);
  throw EIdSocketError(AErr, LMessage);
}

namespace {
// For the callers that must not return: an override of RaiseSocketError
// that forgot to raise still ends the operation with the error.
[[noreturn]] void RaiseAndEnd(TIdStack* AStack, int AErr) {
  AStack->RaiseSocketError(AErr);
  throw EIdSocketError(AErr, AStack->WSTranslateSocketErrorMsg(AErr));
}
}  // namespace

void TIdStack::RaiseLastSocketError() {
  RaiseAndEnd(this, WSGetLastError());
}

int TIdStack::CheckForSocketError(int AResult) {
  if (AResult == Id_SOCKET_ERROR) RaiseLastSocketError();
  return AResult;
}

int TIdStack::CheckForSocketError(int AResult, const std::vector<int>& AIgnore) {
  if (AResult != Id_SOCKET_ERROR) return AResult;
  // Read once and kept, so that the number compared with AIgnore is also the one raised.
  int LErr = WSGetLastError();
  for (int LIgnored : AIgnore) {
    // The result is then the positive error number, 11 for Id_WSAEWOULDBLOCK for example, and a
    // caller has to tell it apart from an ordinary result such as a byte count.
    if (LIgnored == LErr) return LErr;
  }
  RaiseAndEnd(this, LErr);
}

// ---------------------------------------------------------------- utilities

std::uint16_t TIdStack::CalcCheckSum(const TIdBytes& AData) {
  // 64 bits: a 32-bit sum would drop carries past 128 KiB of data, before
  // the folding below could add them back.
  std::uint64_t LSum = 0;
  const size_t LLen = AData.size();
  size_t i = 0;
  // Bytes pair up with the high byte first, whatever the machine's byte order.
  for (; i + 1 < LLen; i += 2) LSum += static_cast<std::uint32_t>((AData[i] << 8) | AData[i + 1]);
  // An odd last byte counts as the high half of a word whose low half is zero: 01 02 03 sums to
  // 0x0102 + 0x0300 = 0x0402, and the result is 0xFBFD.
  if (i < LLen) LSum += static_cast<std::uint32_t>(AData[i] << 8);
  while (LSum >> 16) LSum = (LSum & 0xFFFF) + (LSum >> 16);
  // Folding had to loop because adding the carry can carry again: 0x1FFFF gives 0x10000, then 1.
  // Empty data gives 0xFFFF.
  return static_cast<std::uint16_t>(~LSum & 0xFFFF);
}

std::string TIdStack::GetLocalAddress() {
  TStrings* LList = GetLocalAddresses();
  return LList->Count() > 0 ? LList->Get(0) : std::string();
}

TStrings* TIdStack::GetLocalAddresses() {
  if (!FLocalAddresses) FLocalAddresses = new TStringList();
  // The same list object is refilled at each call, so a caller still holding the pointer sees its
  // contents replaced. No lock guards this, and the destructor frees the list.
  FLocalAddresses->Clear();
  GetLocalAddressList(FLocalAddresses);
  return FLocalAddresses;
}

// ------------------------------------------------------------- socket lists

TIdSocketList* TIdSocketList::CreateSocketList() {
  // The class is null until it has been set at start-up, and calling through a null function
  // pointer would be undefined.
  if (!GSocketListClass) throw EIdStackError(RSStackClassUndefined);
  return GSocketListClass();
}
