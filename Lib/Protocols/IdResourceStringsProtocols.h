// Message texts of the protocol layer. Each text is declared once, here,
// and referred to by name.
#pragma once

// ---- Text helpers, charset names and HTTP dates

// ---- Header list and URI

// ---- Header models, cookies and authentication

// ---- HTTP client
