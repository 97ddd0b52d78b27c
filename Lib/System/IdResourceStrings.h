// Message texts of the foundation layer. Each text is declared once, here,
// and referred to by name.
#pragma once

// ---- Byte arrays, encodings and text helpers

// ---- Socket stack

// ---- Component base
