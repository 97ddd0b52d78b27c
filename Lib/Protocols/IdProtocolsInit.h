// The start-up and shut-down of the HTTP library; see IdSystemInit.h for why
// registration is explicit.
#pragma once

// Registers the authentication schemes "Basic", "Digest" and "NTLM". Call
// after IdSystemInitialize() and IdCoreInitialize(). Calls nest: only the
// first one does the work.
void IdProtocolsInitialize();
// Frees the registry of schemes once the last IdProtocolsInitialize() has its
// matching call; before IdCoreFinalize().
void IdProtocolsFinalize();
