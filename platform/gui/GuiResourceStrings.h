// Message texts of the GUI layer. Each text is declared once, here, and
// referred to by name.
#pragma once

// ---- Application object and forms
inline constexpr char rsFormResourceSNotFoundForResourcelessFormsCreateNew[] =
    "Form resource %s not found. For resourceless forms CreateNew constructor must be used. See the "
    "global variable RequireDerivedFormResource.";
// Takes three arguments: two go before the OK sentence and one between the two sentences, so the
// text itself holds no line break.
inline constexpr char rsPressOkToIgnoreAndRiskDataCorruptionPressAbortToK[] =
    "%s%sPress OK to ignore and risk data corruption.%sPress Abort to kill the program.";
inline constexpr char rsCannotOpenDisplay[] = "Cannot open display: %s";
inline constexpr char rsUnknownExceptionKind[] = "Exception of an unknown kind";

// ---- Dialog buttons
inline constexpr char rsMbOK[] = "_OK";
// In GTK's mnemonic notation the underscore marks the next letter, here A, as the keyboard
// shortcut.
inline constexpr char rsMbAbort[] = "_Abort";

// ---- Stored layouts
inline constexpr char rsLayoutMalformed[] = "Stored layout of %s is malformed: %s";
inline constexpr char rsLayoutWrongClass[] = "Stored layout of %s describes class %s";
inline constexpr char rsLayoutClassNotFound[] = "Error reading %s: class %s not found";
// All three placeholders take strings, so swapped arguments would still format, into a misleading
// message; the field's name comes before the class.
inline constexpr char rsLayoutFieldClassMismatch[] = "Error reading %s: field %s does not hold a %s";
inline constexpr char rsLayoutUnknownProperty[] = "Error reading %s.%s: Unknown property";
// The quotes make an empty or blank value visible: Button1, Left and 12x give "Error reading
// Button1.Left: '12x' is not a valid integer value".
inline constexpr char rsLayoutInvalidInteger[] = "Error reading %s.%s: '%s' is not a valid integer value";
inline constexpr char rsLayoutMethodNotFound[] = "Error reading %s.%s: method %s not found";
inline constexpr char rsLayoutUnknownCollection[] = "Error reading %s.%s: Unknown collection";
inline constexpr char rsLayoutNotAContainer[] = "Error reading %s: a %s cannot hold other components";
