// Message texts of the program itself. Each text is declared once, here, and
// referred to by name. None of them ever carries a setting's value.
#pragma once

// ---- Commands
inline constexpr char RSNotBuiltYet[] = "not built yet";

// ---- Tor control port
// %s: the command ("AUTHENTICATE", "SIGNAL NEWNYM"); then Tor's reply.
inline constexpr char RSTorControlRefused[] = "Tor refused %s: %s";
inline constexpr char RSTorControlNoAnswer[] = "Tor did not answer %s within %d ms.";
// Stands in for a reply that repeats the password.
inline constexpr char RSTorControlReplyWithheld[] = "(its reply repeats the password and is not shown)";
inline constexpr char RSTorControlPasswordBadCharacter[] =
    "The Tor control password contains a CR, LF or NUL character, which the Tor control protocol "
    "cannot carry.";

// ---- Settings
inline constexpr char RSSettingsFileTooOpen[] =
    "Settings file %s holds a secret but can be read by group or others, so it is refused. Run "
    "\"chmod 600 %s\" to fix it.";
inline constexpr char RSSettingsFileUnreadable[] = "Cannot read settings file %s: %s.";
inline constexpr char RSSettingsFileNotRegular[] = "Settings file %s is not a regular file.";
inline constexpr char RSSettingsFileForeignOwner[] =
    "Settings file %s belongs to another user, so it is refused. Replace it with a file of your own.";
inline constexpr char RSControlPasswordBadCharacter[] =
    "ControlPassword from %s contains a CR, LF or NUL character, which the Tor control protocol cannot "
    "carry. Set it without them.";
inline constexpr char RSSettingSourceEnvironment[] = "the environment variable %s";
inline constexpr char RSSettingSourceFile[] = "settings file %s";
