// Message texts of the connection layer. Each text is declared once, here,
// and referred to by name.
#pragma once

// ---- Socket handle, IP addresses and byte buffer

// ---- I/O handler, socket I/O handler and TCP client

// ---- Transparent proxy and SOCKS client
