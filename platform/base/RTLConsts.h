// The message texts of the runtime layer, each declared once; the code that
// raises them refers to them by name.
#pragma once

inline constexpr char SListIndexError[] = "List index (%d) out of bounds";
inline constexpr char SAssignError[] = "Cannot assign a %s to a %s";
inline constexpr char SInvalidDate[] = "Invalid date : %d-%d-%d";
inline constexpr char SInvalidTime[] = "Invalid time : %d:%d:%d.%d";
inline constexpr char SOwnerLoop[] = "A component cannot own itself or one of its owners";
inline constexpr char SReadError[] = "Stream read error";
inline constexpr char SWriteError[] = "Stream write error";
// Each followed by the file name in double quotes, ": " and the system's text.
inline constexpr char SFCreateError[] = "Unable to create file ";
inline constexpr char SFOpenError[] = "Unable to open file ";
inline constexpr char SSetSizeError[] = "Unable to set the size of ";
// Between "Format '" + the format and this.
inline constexpr char SInvalidFormatTail[] = "' invalid or incompatible with argument";
