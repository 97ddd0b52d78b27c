// Text helpers shared by the protocol code: parameters inside structured
// header values, media types, relative paths, header line wrapping and the
// meta tags of HTML documents; charset names to text encodings; and the
// date texts of HTTP headers and cookies.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"
#include "DateTime.h"
#include "IdException.h"
#include "IdGlobal.h"
#include "Streams.h"

// ---- Header values

// Which characters force a header parameter value into double quotes.
enum TIdHeaderQuotingType { QuotePlain = 0, QuoteRFC822 = 1, QuoteMIME = 2, QuoteHTTP = 3 };

inline constexpr std::string_view QuoteSpecials[4] = {
    // QuotePlain
    "",
    // QuoteRFC822
    "()<>@,;:\\\"./",
    // QuoteMIME
    "()<>@,;:\\\"/[]?=",
    // QuoteHTTP
    "()<>@,;:\\\"/[]?={} \t",
};

// Whether AText holds a CR, LF or NUL: any of them would end a protocol
// line early and let the rest run as a line (a header, a command) of its own.
bool HasLineBreakOrNul(std::string_view AText);

// Raises E with AMessage, or with AFormat filled with AWhat, when AValue
// holds a CR, LF or NUL; the message names what was refused, never the
// value, which may be a secret.
template <class E = EIdException>
void RefuseLineBreak(const std::string& AMessage, std::string_view AValue) {
  if (HasLineBreakOrNul(AValue)) throw E(AMessage);
}
template <class E = EIdException>
void RefuseLineBreak(const char* AFormat, const std::string& AWhat, std::string_view AValue) {
  if (HasLineBreakOrNul(AValue)) throw E(FormatArgs(AFormat, AWhat));
}

// The main item of a header value: the text before the first ";", trimmed.
std::string ExtractHeaderItem(const std::string& AHeaderLine);

// Fills AItems with one name=value entry per parameter of the header value
// (the main item is dropped). Each entry's associated number is 1 when its
// value was written in double quotes, else 0.
void SplitHeaderSubItems(std::string AHeaderLine, TStrings* AItems, TIdHeaderQuotingType AQuoteType);

// The value of parameter ASubItem (found without regard to case); empty when
// the value has no such parameter.
std::string ExtractHeaderSubItem(const std::string& AHeaderLine, const std::string& ASubItem,
                                 TIdHeaderQuotingType AQuoteType);

// The header value with parameter ASubItem set to AValue (trimmed), or
// removed when AValue is empty. VOld receives the parameter's former value.
std::string ReplaceHeaderSubItem(const std::string& AHeaderLine, const std::string& ASubItem,
                                 const std::string& AValue, TIdHeaderQuotingType AQuoteType);
std::string ReplaceHeaderSubItem(const std::string& AHeaderLine, const std::string& ASubItem,
                                 const std::string& AValue, std::string& VOld,
                                 TIdHeaderQuotingType AQuoteType);

// The header value without any parameter named ASubItem (without regard to
// case), however often it is given; VFirst receives the first one's value.
// Unchanged when there is none.
std::string RemoveHeaderSubItems(const std::string& AHeaderLine, const std::string& ASubItem,
                                 std::string& VFirst, TIdHeaderQuotingType AQuoteType);

// A media type without "/" matches any of its subtypes ("text" matches
// "text/html"); with "/" the whole type must be the same.
bool MediaTypeMatches(const std::string& AValue, const std::string& AMediaType);
bool IsHeaderMediaType(const std::string& AHeaderLine, const std::string& AMediaType);
bool IsHeaderMediaTypes(const std::string& AHeaderLine, const std::vector<std::string>& AMediaTypes);
// The parts of the main item before and after its first "/"; both are empty
// when it has no "/".
std::string ExtractHeaderMediaType(const std::string& AHeaderLine);
std::string ExtractHeaderMediaSubType(const std::string& AHeaderLine);

// ---- Paths, wrapping, HTML

// Resolves APath against ABasePath: "." and ".." segments are applied and
// runs of delimiters collapse. An absolute APath is returned as it is.
std::string ProcessPath(const std::string& ABasePath, const std::string& APath,
                        const std::string& APathDelim = "/");

// Inserts ABreakStr into ALine so that no piece is longer than AMaxCol where
// a character of ABreakChars allows a break; quoted text is never broken and
// breaks already in the line are kept. Blanks, tabs, CR and LF after a break
// are dropped; every other character is kept.
std::string IdWrapText(const std::string& ALine, const std::string& ABreakStr, const std::string& ABreakChars,
                       int AMaxCol);

// Scans the HTML document in AStream for meta tags in its head: each
// HTTP-EQUIV tag adds the header line "Name: content" to AStrings (which may
// be null), a charset tag sets VCharSet. The stream is read from its start
// and left at its end.
void ParseMetaHTTPEquiv(TStream* AStream, TStrings* AStrings, std::string& VCharSet);

// ---- Charset names

// May supply the encoding for a charset name, or return null to leave the
// choice to CharsetToEncoding. Empty unless the program sets it.
using TIdEncodingNeededEvent = std::function<IIdTextEncodingPtr(const std::string& ACharset)>;
extern TIdEncodingNeededEvent GIdEncodingNeeded;

// Never null: an empty or unusable name gives the shared 8-bit encoding.
IIdTextEncodingPtr CharsetToEncoding(const std::string& ACharset);
// The encoding named by the charset parameter of a Content-Type value.
IIdTextEncodingPtr ContentTypeToEncoding(const std::string& AContentType, TIdHeaderQuotingType AQuoteType);

// Read everything from the stream's position to its end, decode it with the
// charset's encoding and re-encode it with ADestEncoding (null: the default
// encoding). The list forms replace the list's contents with its lines.
std::string ReadStringAsCharset(TStream* AStream, const std::string& ACharset,
                                const IIdTextEncodingPtr& ADestEncoding = nullptr);
void ReadStringsAsCharset(TStream* AStream, TStrings* AStrings, const std::string& ACharset,
                          const IIdTextEncodingPtr& ADestEncoding = nullptr);
std::string ReadStringAsContentType(TStream* AStream, const std::string& AContentType,
                                    TIdHeaderQuotingType AQuoteType,
                                    const IIdTextEncodingPtr& ADestEncoding = nullptr);
void ReadStringsAsContentType(TStream* AStream, TStrings* AStrings, const std::string& AContentType,
                              TIdHeaderQuotingType AQuoteType,
                              const IIdTextEncodingPtr& ADestEncoding = nullptr);

// Write the text, taken as ASrcEncoding (null: the OS default), in the
// charset's encoding. An empty text writes nothing.
void WriteStringAsCharset(TStream* AStream, const std::string& AStr, const std::string& ACharset,
                          const IIdTextEncodingPtr& ASrcEncoding = nullptr);
void WriteStringsAsCharset(TStream* AStream, const TStrings* AStrings, const std::string& ACharset,
                           const IIdTextEncodingPtr& ASrcEncoding = nullptr);
void WriteStringAsContentType(TStream* AStream, const std::string& AStr, const std::string& AContentType,
                              TIdHeaderQuotingType AQuoteType,
                              const IIdTextEncodingPtr& ASrcEncoding = nullptr);
void WriteStringsAsContentType(TStream* AStream, const TStrings* AStrings, const std::string& AContentType,
                               TIdHeaderQuotingType AQuoteType,
                               const IIdTextEncodingPtr& ASrcEncoding = nullptr);

// ---- HTTP dates
// Date-times are local unless named UTC or GMT; 0.0 is "no date".

// The local date-time of an Internet date (RFC 1123, RFC 850, asctime or
// ISO 8601) with its zone applied; 0.0 when the text is not a date.
TDateTime GMTToLocalDateTime(const std::string& S);

// Parses the date and time as written, without applying a zone. On success
// Value keeps what follows the time (the zone); on failure VDateTime is 0.0.
bool RawStrInternetToDateTime(std::string& Value, TDateTime& VDateTime);

// A zone as a signed fraction of a day: "+0200", "+02:00", "-05" or a zone
// name; 0.0 when it is unknown.
TDateTime GmtOffsetStrToDateTime(const std::string& S);
// "+hhmm" or "-hhmm" for a zone name; "-0000" for an unknown one.
std::string TimeZoneToGmtOffsetStr(const std::string& ATimeZone);

// 1 (Sunday) to 7 for a weekday name, 1 to 12 for a month name in any of
// the languages of the month table; 0 when unknown.
int StrToDay(const std::string& ADay);
int StrToMonth(const std::string& AMonth);

// The local date-time of a cookie's expiry date read by the cookie date
// rules of RFC 6265; 0.0 when it is not valid.
TDateTime CookieStrToLocalDateTime(const std::string& S);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string DateTimeGMTToHttpStr(TDateTime GMTValue);
// "Sun, 06-Nov-1994 08:49:37 GMT", or with spaces instead of the dashes
// when AUseNetscapeFmt is false.
std::string DateTimeGMTToCookieStr(TDateTime GMTValue, bool AUseNetscapeFmt = true);

TDateTime LocalTimeToUTCTime(TDateTime Value);
TDateTime UTCTimeToLocalTime(TDateTime Value);
