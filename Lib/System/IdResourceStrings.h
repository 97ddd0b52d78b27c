// Message texts of the foundation layer. Each text is declared once, here,
// and referred to by name.
#pragma once

// ---- Byte arrays, encodings and text helpers
inline constexpr char RSInvalidSourceArray[] = "Invalid source array";
inline constexpr char RSInvalidDestinationArray[] = "Invalid destination array";
// Placeholders fix the arguments a caller has to pass: %d takes an integer and %s a text, filled
// from left to right. Changing their kind, number or order here means changing every place that
// formats the text.
inline constexpr char RSInvalidCharCount[] = "Invalid count (%d)";
inline constexpr char RSInvalidDestinationIndex[] = "Invalid destination index (%d)";
inline constexpr char RSCharIndexOutOfBounds[] = "Character index out of bounds (%d)";
inline constexpr char RSByteIndexOutOfBounds[] = "Byte index out of bounds (%d)";
inline constexpr char RSUnsupportedCodePage[] = "Unsupported codepage (%d)";
inline constexpr char RSInvalidCharSetConv[] = "Invalid character set conversion (%s <-> %s)";
// Has a third %s after the pair of names, so it needs one argument more than the text without
// flags and cannot stand in for it.
inline constexpr char RSInvalidCharSetConvWithFlags[] = "Invalid character set conversion (%s <-> %s, %s)";
inline constexpr char RSInvalidCharPos[] = "Invalid ACharPos";
// The quotation marks are part of the message, so an empty or blank value stays visible between
// them.
inline constexpr char RSInvalidInteger[] = "\"%s\" is an invalid integer";

// ---- Socket stack
inline constexpr char RSStackError[] = "Socket Error # %d\r\n%s";
// From here to RSStackEINPROGRESS the texts are picked by error number through GErrorTexts in
// IdStack.cpp and put into the %s of RSStackError. A new text has no effect on translated errors
// until it gets a row there.
inline constexpr char RSStackEINTR[] = "Interrupted system call.";
inline constexpr char RSStackEBADF[] = "Bad file number.";
// Listed under number 11, which Linux uses for both EAGAIN and EWOULDBLOCK, so either one is
// reported with this text.
inline constexpr char RSStackEWOULDBLOCK[] = "Operation would block.";
inline constexpr char RSStackEACCES[] = "Access denied.";
inline constexpr char RSStackEFAULT[] = "Buffer fault.";
inline constexpr char RSStackEINVAL[] = "Invalid argument.";
inline constexpr char RSStackEMFILE[] = "Too many open files.";
inline constexpr char RSStackENAMETOOLONG[] = "File name too long.";
inline constexpr char RSStackENOTEMPTY[] = "Directory not empty";
inline constexpr char RSStackELOOP[] = "Too many levels of symbolic links.";
inline constexpr char RSStackENOTSOCK[] = "Socket operation on non-socket.";
inline constexpr char RSStackEDESTADDRREQ[] = "Destination address required.";
inline constexpr char RSStackEMSGSIZE[] = "Message too long.";
inline constexpr char RSStackEPROTOTYPE[] = "Protocol wrong type for socket.";
inline constexpr char RSStackENOPROTOOPT[] = "Bad protocol option.";
inline constexpr char RSStackEPROTONOSUPPORT[] = "Protocol not supported.";
inline constexpr char RSStackESOCKTNOSUPPORT[] = "Socket type not supported.";
inline constexpr char RSStackEOPNOTSUPP[] = "Operation not supported on socket.";
inline constexpr char RSStackEPFNOSUPPORT[] = "Protocol family not supported.";
inline constexpr char RSStackEAFNOSUPPORT[] = "Address family not supported by protocol family.";
inline constexpr char RSStackEADDRINUSE[] = "Address already in use.";
inline constexpr char RSStackEADDRNOTAVAIL[] = "Cannot assign requested address.";
inline constexpr char RSStackENETDOWN[] = "Network is down.";
inline constexpr char RSStackENETUNREACH[] = "Network is unreachable.";
inline constexpr char RSStackENETRESET[] = "Net dropped connection or reset.";
inline constexpr char RSStackECONNABORTED[] = "Software caused connection abort.";
inline constexpr char RSStackECONNRESET[] = "Connection reset by peer.";
inline constexpr char RSStackENOBUFS[] = "No buffer space available.";
inline constexpr char RSStackEISCONN[] = "Socket is already connected.";
inline constexpr char RSStackENOTCONN[] = "Socket is not connected.";
inline constexpr char RSStackESHUTDOWN[] = "Cannot send or receive after socket is closed.";
inline constexpr char RSStackETOOMANYREFS[] = "Too many references, cannot splice.";
inline constexpr char RSStackETIMEDOUT[] = "Connection timed out.";
inline constexpr char RSStackECONNREFUSED[] = "Connection refused.";
inline constexpr char RSStackEHOSTDOWN[] = "Host is down.";
inline constexpr char RSStackEHOSTUNREACH[] = "No route to host.";
inline constexpr char RSStackEALREADY[] = "Operation already in progress.";
inline constexpr char RSStackEINPROGRESS[] = "Operation now in progress.";
// Raised by IncUsage when the user count is 0 and yet GStack is already set.
inline constexpr char RSStackAlreadyCreated[] = "Stack already created.";
// Serves two checks: IncUsage raises it when GStackClass is null, CreateSocketList when
// GSocketListClass is null.
inline constexpr char RSStackClassUndefined[] = "Stack Class is undefined.";
// Raised before the user count is touched, so a failed registration needs no matching DecUsage.
inline constexpr char RSStackCriticalSectionNilIncUsage[] =
    "GStackCriticalSection is nil in TIdStack.IncUsage";
inline constexpr char RSStackCriticalSectionNilDecUsage[] =
    "GStackCriticalSection is nil in TIdStack.DecUsage";
// ResolveHost ends with this for a version value that is neither Id_IPv4 nor Id_IPv6.
inline constexpr char RSIPVersionUnsupported[] = "The requested IPVersion / Address family is not supported.";
inline constexpr char RSSetSizeExceeded[] = "Set Size Exceeded.";
// Takes two texts and then an integer; the number comes last, unlike in RSStackError, where it
// comes first.
inline constexpr char RSResolveError[] = "Error resolving host %s: %s (%d)";
inline constexpr char RSResolveErrorWord[] = "Error";

// ---- Component base
inline constexpr char RSStatusResolving[] = "Resolving hostname %s.";
inline constexpr char RSStatusConnecting[] = "Connecting to %s.";
inline constexpr char RSStatusConnected[] = "Connected.";
inline constexpr char RSStatusDisconnecting[] = "Disconnecting.";
inline constexpr char RSStatusDisconnected[] = "Disconnected.";
// Passes a finished text through as an argument, so percent signs inside that text are not read as
// placeholders.
inline constexpr char RSStatusText[] = "%s";
inline constexpr char RSWorkTargetLoop[] = "A work target cannot pass the work back to its source.";
