// The message texts of the JSON reader, each declared once; the code that
// raises them refers to them by name. JSONParser.h says which situation gives
// which message and what the line, position and token text in them are.
#pragma once

// ---- Tokeniser (EJSONScanner)
inline constexpr char SErrInvalidCharacter[] = "Invalid character at line %d, pos %d: '%s'";
inline constexpr char SErrOpenString[] = "string exceeds end of line %d";
inline constexpr char SErrUnterminatedComment[] = "Unterminated comment at line %d, pos %d: '%s'";

// ---- Parser (EJSONParser): the prefix, then one of the texts after it
inline constexpr char SErrParserPrefix[] = "Error at line %d, Pos %d: ";
inline constexpr char SErrUnexpectedEOF[] = "Unexpected EOF encountered.";
inline constexpr char SErrUnexpectedToken[] = "Unexpected token (%s) encountered.";
inline constexpr char SErrExpectedColon[] = "Expected colon (:), got token \"%s\".";
inline constexpr char SErrExpectedElementName[] = "Expected element name, got token \"%s\"";
inline constexpr char SErrExpectedCommaOrBracket[] =
    "Expected comma (,) or square bracket (]), got token \"%s\".";
inline constexpr char SErrInvalidNumber[] = "Number is not an integer or real number: %s";
inline constexpr char SErrNestingTooDeep[] = "Nesting deeper than %d levels.";

// ---- Object model (EJSON, EConvertError)
inline constexpr char SErrDuplicateMember[] = "Duplicate object member: \"%s\"";
inline constexpr char SErrMissingValue[] = "A JSON array or object cannot hold a missing value";
inline constexpr char SErrNotAnInt64[] = "JSON number %s is not an integer within 64 bits";
