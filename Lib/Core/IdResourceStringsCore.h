// Message texts of the connection layer. Each text is declared once, here,
// and referred to by name.
#pragma once

// ---- Socket handle, IP addresses and byte buffer
inline constexpr char RSConnectionClosedGracefully[] = "Connection Closed Gracefully.";
inline constexpr char RSCannotSetIPVersionWhenConnected[] = "Cannot change IPVersion when connected";
inline constexpr char RSInvalidPortRange[] = "Invalid Port Range (%d - %d)";
inline constexpr char RSCannotBindRange[] = "Can not bind in port range (%d - %d)";
inline constexpr char RSCouldNotBindSocket[] = "Could not bind socket.";
inline constexpr char RSTooMuchDataInBuffer[] = "Too much data in buffer.";
inline constexpr char RSNotEnoughDataInBuffer[] = "Not enough data in buffer. (%d/%d)";
inline constexpr char RSBufferMissingTerminator[] = "Buffer terminator must be specified.";
inline constexpr char RSBufferInvalidStartPos[] = "Buffer start position is invalid.";
inline constexpr char RSBufferCapacityTooSmall[] = "Capacity cannot be smaller than Size";
inline constexpr char RSBufferNoBytes[] = "No bytes in buffer.";
inline constexpr char RSBufferIndexOutOfBounds[] = "Index out of bounds.";

// ---- I/O handler, socket I/O handler and TCP client
inline constexpr char RSNotConnected[] = "Not Connected";
// StartSSL raises this when one wait for the server outlasts ReadTimeout. The limit bounds each
// wait, not the handshake as a whole, and a ReadTimeout of 0 waits without limit. When the
// deadline cut the wait short, RaiseDeadlinePassed is called instead.
inline constexpr char RSReadTimeout[] = "Read timed out.";
inline constexpr char RSReadLnMaxLineLengthExceeded[] = "Max line length exceeded.";
inline constexpr char RSReadLnWaitMaxAttemptsExceeded[] = "Max line read attempts exceeded.";
inline constexpr char RSMaximumNumberOfCaptureLineExceeded[] = "Maximum number of line allowed exceeded";
inline constexpr char RSObjectTypeNotSupported[] = "Object type not supported.";
inline constexpr char RSDataTooLarge[] = "Data is too large for stream";
inline constexpr char RSRequiresLargeStream[] = "Set LargeStream to True to send streams greater than 2GB";
inline constexpr char RSNoDataToRead[] = "No data to read.";
inline constexpr char RSFileNotFound[] = "File \"%s\" not found";
inline constexpr char RSIOHandlerTypeNotInstalled[] = "No IOHandler of type %s is installed.";
// SetIntercept fills in the class name of the link being changed, and raises before it touches the
// old link, so the chain stays as it was.
inline constexpr char RSInterceptCircularLink[] = "%s: Circular links are not allowed";
inline constexpr char RSConnectTimeout[] = "Connect timed out.";
inline constexpr char RSDeadlinePassed[] = "The deadline for the whole exchange has passed.";
inline constexpr char RSAlreadyConnected[] = "Already connected.";
inline constexpr char RSHostRequired[] = "A Host is required";
inline constexpr char RSPortRequired[] = "A Port is required";
inline constexpr char RSIOHandlerCannotChange[] = "Cannot change a connected IOHandler.";
inline constexpr char RSInterceptIsDifferent[] = "The IOHandler already has a different Intercept assigned";

// ---- Transparent proxy and SOCKS client
inline constexpr char RSTransparentProxyCannotBind[] = "Transparent proxy cannot bind.";
inline constexpr char RSTransparentProxyCanNotSupportUDP[] = "UDP Not supported by this proxy.";
// This text and the next two stand in the order of the SOCKS 4 reply codes 91, 92 and 93.
inline constexpr char RSSocksRequestFailed[] = "Request rejected or failed.";
inline constexpr char RSSocksRequestServerFailed[] = "Request rejected because SOCKS server cannot connect.";
inline constexpr char RSSocksRequestIdentFailed[] =
    "Request rejected because the client program and identd report different user-ids.";
inline constexpr char RSSocksUnknownError[] = "Unknown socks error.";
inline constexpr char RSSocksServerRespondError[] = "Socks server did not respond.";
inline constexpr char RSSocksAuthMethodError[] = "Invalid socks authentication method.";
inline constexpr char RSSocksAuthError[] = "Authentication error to socks server.";
// From here to the address type text the order is that of the SOCKS 5 reply codes 1 to 8; code 5,
// for example, is the refused connection.
inline constexpr char RSSocksServerGeneralError[] = "General SOCKS server failure.";
inline constexpr char RSSocksServerPermissionError[] = "Connection not allowed by ruleset.";
inline constexpr char RSSocksServerNetUnreachableError[] = "Network unreachable.";
inline constexpr char RSSocksServerHostUnreachableError[] = "Host unreachable.";
inline constexpr char RSSocksServerConnectionRefusedError[] = "Connection refused.";
inline constexpr char RSSocksServerTTLExpiredError[] = "TTL expired.";
inline constexpr char RSSocksServerCommandError[] = "Command not supported.";
inline constexpr char RSSocksServerAddressError[] = "Address type not supported.";
inline constexpr char RSSocksUDPNotSupported[] = "UDP is not support in this SOCKS version.";
// SOCKS 5 sends the length of a host name in a single byte, hence the limit of 255.
inline constexpr char RSSocksHostNameTooLong[] =
    "Host name too long for a SOCKS 5 request: %d bytes, at most 255";

// ---- Port numbers
inline constexpr char RSPortOutOfRange[] = "Port %s is out of range (0 - 65535).";

// ---- TLS-capable handler base
inline constexpr char RSIOHandlerPropInvalid[] = "IOHandler value is not valid";

// ---- TLS handler over OpenSSL
inline constexpr char RSSSLHandshakeFailed[] = "TLS handshake with %s failed: %s";
// Takes the checked host, then OpenSSL's text for the verify result, in that order.
inline constexpr char RSSSLCertificateRefused[] = "Certificate verification failed for %s: %s";
// Raised after SSL_connect has succeeded but before any data passes; StartSSL then closes the
// connection.
inline constexpr char RSSSLNoPeerCertificate[] =
    "TLS handshake with %s failed: the server sent no certificate";
// RaiseSSLFailure passes only the reason when it gets no host, so this text and the write one must
// keep a single placeholder. Failures of the socket itself are raised through RaiseSocketError and
// do not use either text.
inline constexpr char RSSSLReadFailed[] = "TLS read failed: %s";
inline constexpr char RSSSLWriteFailed[] = "TLS write failed: %s";
// Used as it stands, without arguments, and only after the handshake; an early end during the
// handshake is reported as a failed handshake.
inline constexpr char RSSSLUnexpectedEOF[] =
    "The peer closed the TLS connection without close_notify: the data received may be incomplete";
// Takes the path, then the reason. The file is read only when no CA data is set, since the data
// takes precedence.
inline constexpr char RSSSLCAFileFailed[] = "Cannot load the CA file \"%s\": %s";
// Also covers a text that parses but holds neither a certificate nor a CRL.
inline constexpr char RSSSLCADataFailed[] = "Cannot load the CA certificates given: %s";
inline constexpr char RSSSLSetupFailed[] = "Cannot set up TLS: %s";
inline constexpr char RSSSLLibraryNotLoaded[] = "Cannot load the TLS library %s: %s";
// Raised when neither URIToCheck nor Host yields a name, before a session is made.
inline constexpr char RSSSLNoHostToCheck[] = "No host name to check the server's certificate against";
// Stands in for the reason when OpenSSL's error queue gives none, as in "TLS read failed: unknown
// error"; hence the lower case and no full stop.
inline constexpr char RSSSLUnknownError[] = "unknown error";
