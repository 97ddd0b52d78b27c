// Message texts of the protocol layer. Each text is declared once, here,
// and referred to by name.
#pragma once

// ---- Text helpers, charset names and HTTP dates

// ---- Header list and URI
inline constexpr char RSURINoProto[] = "Protocol field is empty";
// Raised only after the protocol check has passed, so a URI lacking both reports the empty
// protocol.
inline constexpr char RSURINoHost[] = "Host field is empty";
// Takes the zero-based index, then the length: index 3 in a text of three code units gives
// "Character Index 3 out of Range, Length = 3".
inline constexpr char RSUTF16IndexOutOfRange[] = "Character Index %d out of Range, Length = %d";
inline constexpr char RSUTF16InvalidHighSurrogate[] =
    "Character at Index %d is not a valid UTF-16 High Surrogate";
// The index is that of the unit after the high surrogate: for a pair starting at 4 the message
// names 5.
inline constexpr char RSUTF16InvalidLowSurrogate[] =
    "Character at Index %d is not a valid UTF-16 Low Surrogate";
// Has no placeholder, because it is thrown when a high surrogate is the last unit and there is no
// following character to point at.
inline constexpr char RSUTF16MissingLowSurrogate[] = "Missing a Low Surrogate in UTF-16 sequence";

// ---- Header models, cookies and authentication
inline constexpr char RSAuthUserNameInvalid[] = "The user name contains a CR, LF or NUL character";
inline constexpr char RSAuthPasswordInvalid[] = "The password contains a CR, LF or NUL character";
inline constexpr char RSAuthRequestInvalid[] =
    "The request method or target contains a CR, LF or NUL character";

// ---- HTTP client
inline constexpr char RSHTTPChunkStarted[] = "Chunk Started";
inline constexpr char RSHTTPNotAcceptable[] = "Not Acceptable";
inline constexpr char RSHTTPUnknownProtocol[] = "Unknown Protocol";
inline constexpr char RSHTTPMethodRequiresVersion[] = "Request method requires HTTP version 1.1";
inline constexpr char RSHTTPInvalidPort[] = "Invalid port number in URL: %s";
inline constexpr char RSHTTPIllegalCharInRequest[] = "The request's %s contains a CR, LF or NUL character";
inline constexpr char RSHTTPIllegalCharInHeader[] =
    "The request header %s contains a CR, LF or NUL character";
inline constexpr char RSHTTPRedirectProtocolRefused[] = "Redirect to an unsupported protocol refused: %s";
inline constexpr char RSHTTPHostNotASCII[] =
    "The URL's host is not ASCII; an internationalised host name goes in its xn-- form";
inline constexpr char RSHTTPHostControlChar[] = "The URL's host contains a control character";
inline constexpr char RSHTTPInvalidContentLength[] = "Invalid Content-Length in reply: %s";
inline constexpr char RSHTTPConflictingContentLength[] = "Conflicting Content-Length values in reply: %s";
inline constexpr char RSHTTPInvalidChunkSize[] = "Invalid chunk size in reply: %s";
inline constexpr char RSHTTPChunkSizeLineTooLong[] = "Chunk size line in reply too long";
inline constexpr char RSHTTPChunkNotTerminated[] = "Chunk data in reply not followed by a line end";
inline constexpr char RSHTTPTooManyHeaderLines[] = "Too many header lines in reply (more than %d)";
inline constexpr char RSHTTPTooManyInterimReplies[] =
    "Too many interim (1xx) replies before the final reply (more than %d)";
inline constexpr char RSHTTPIncompleteHeaders[] = "Connection closed before the end of the reply headers";
inline constexpr char RSHTTPIncompleteBody[] =
    "Connection closed before the end of the reply body (%d of %d bytes)";
inline constexpr char RSHTTPIncompleteChunkedBody[] =
    "Connection closed before the end of the chunked reply body";
inline constexpr char RSHTTPBodyTooLarge[] = "Reply body larger than the limit of %d bytes";
inline constexpr char RSPublicSuffixLibraryNotLoaded[] = "Cannot load the public suffix library %s: %s";

// ---- Compressor
inline constexpr char RSZLibError[] = "Compressed body could not be inflated: %s";
inline constexpr char RSZLibTruncated[] = "Compressed body ended before its end mark";
inline constexpr char RSZLibSeekNotSupported[] = "An inflating stream cannot seek";

// ---- Multipart form data
inline constexpr char RSMFDIllegalCharInHeader[] = "The form part's %s contains a CR, LF or NUL character";
// The rejected name is cut to its first 40 characters before it is inserted.
inline constexpr char RSMFDInvalidCharset[] = "Invalid charset name for a form field: %s";
// Receives at most the first 80 characters of the boundary, ten more than the longest valid one.
inline constexpr char RSMFDInvalidBoundary[] = "Invalid multipart boundary: %s";
// A boundary set by the caller fails on its first match; random ones fail only after eight in a
// row have matched.
inline constexpr char RSMFDBoundaryInPart[] = "The multipart boundary occurs in a part of the form";
inline constexpr char RSMFDLayoutFixed[] =
    "Parts cannot be added or the boundary changed once the form is in use";
inline constexpr char RSMFDNoStream[] = "A form part needs a stream";
// The first number is the count of bytes obtained, the second the size taken when the layout was
// fixed. Both the boundary scan and the reading of the body can raise it.
inline constexpr char RSMFDPartEnded[] = "A part of the form ended before its size (%d of %d bytes)";
// Raised when Seek returns a position other than the one asked for, at the rewind before the
// boundary scan or when a read has to reposition the stream.
inline constexpr char RSMFDPartSeek[] = "A part's stream cannot seek to where the form needs it";
// Thrown by both Write and SetSize, whatever their arguments.
inline constexpr char RSMFDReadOnly[] = "A multipart form stream can only be read";
