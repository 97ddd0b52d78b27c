// Message texts of the protocol layer. Each text is declared once, here,
// and referred to by name.
#pragma once

// ---- Text helpers, charset names and HTTP dates

// ---- Header list and URI
inline constexpr char RSURINoProto[] = "Protocol field is empty";
inline constexpr char RSURINoHost[] = "Host field is empty";
inline constexpr char RSUTF16IndexOutOfRange[] = "Character Index %d out of Range, Length = %d";
inline constexpr char RSUTF16InvalidHighSurrogate[] =
    "Character at Index %d is not a valid UTF-16 High Surrogate";
inline constexpr char RSUTF16InvalidLowSurrogate[] =
    "Character at Index %d is not a valid UTF-16 Low Surrogate";
inline constexpr char RSUTF16MissingLowSurrogate[] = "Missing a Low Surrogate in UTF-16 sequence";

// ---- Header models, cookies and authentication
inline constexpr char RSAuthUserNameInvalid[] = "The user name contains a CR, LF or NUL character";
inline constexpr char RSAuthPasswordInvalid[] = "The password contains a CR, LF or NUL character";
inline constexpr char RSAuthRequestInvalid[] =
    "The request method or target contains a CR, LF or NUL character";

// ---- HTTP client
