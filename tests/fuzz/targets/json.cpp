// The JSON reader.
//
// Input: a flags byte (bit 0: read the bytes as ISO 8859-1 instead of
// UTF-8), then the text.
//
// Properties:
// - only the reader's own errors (Exception subclasses) come out; the
//   nesting limit keeps any text from exhausting the stack;
// - every string and member name read is well-formed UTF-8, in both modes;
// - a value written out again as JSON (done here) reads back as the same
//   value, and writing that gives the same text;
// - reading stops after the first complete value: text appended after an
//   object, an array or a string changes nothing;
// - a member found by name is the member of that name, and Get gives its
//   text exactly when it is a string.
#include "JSON.h"

#include <string>

#include "FuzzSupport.h"
#include "JSONParser.h"

namespace {

void WriteString(const std::string& AText, std::string& VOut) {
  static const char LDigits[] = "0123456789abcdef";
  VOut += '"';
  for (unsigned char C : AText) {
    if (C == '"' || C == '\\') {
      VOut += '\\';
      VOut += static_cast<char>(C);
    } else if (C < 0x20) {
      VOut += "\\u00";
      VOut += LDigits[C >> 4];
      VOut += LDigits[C & 15];
    } else {
      VOut += static_cast<char>(C);
    }
  }
  VOut += '"';
}

void CheckText(const std::string& AText, const char* AWhat) {
  FUZZ_CHECK(fuzz::IsValidUTF8(AText), std::string(AWhat) + " is no UTF-8: " + fuzz::Shown(AText));
}

// The value as JSON text, with the checks of one walk over it.
void Write(const TJSONData* AValue, std::string& VOut) {
  switch (AValue->JSONType()) {
    case jtNull:
      VOut += "null";
      break;
    case jtBoolean:
      VOut += static_cast<const TJSONBoolean*>(AValue)->GetValue() ? "true" : "false";
      break;
    case jtNumber: {
      const auto* N = static_cast<const TJSONNumber*>(AValue);
      FUZZ_CHECK(IsJSONNumber(N->GetText()), "number text " + fuzz::Shown(N->GetText()));
      try {
        N->AsFloat();
        if (N->IsInteger()) N->AsInt64();
      } catch (const Exception&) {
      }
      VOut += N->GetText();
      break;
    }
    case jtString: {
      const std::string& S = static_cast<const TJSONString*>(AValue)->GetValue();
      CheckText(S, "string");
      WriteString(S, VOut);
      break;
    }
    case jtArray: {
      const auto* A = static_cast<const TJSONArray*>(AValue);
      VOut += '[';
      for (int i = 0; i < A->Count(); ++i) {
        if (i > 0) VOut += ',';
        Write(A->Items(i), VOut);
      }
      VOut += ']';
      break;
    }
    case jtObject: {
      const auto* O = static_cast<const TJSONObject*>(AValue);
      VOut += '{';
      for (int i = 0; i < O->Count(); ++i) {
        const std::string& LName = O->Names(i);
        CheckText(LName, "member name");
        FUZZ_CHECK(O->IndexOfName(LName) == i && O->Find(LName) == O->Items(i),
                   "member " + fuzz::Shown(LName) + " is not found by its name");
        const std::string LGot = O->Get(LName, "\x01none");
        if (O->Items(i)->JSONType() == jtString)
          FUZZ_CHECK(LGot == static_cast<const TJSONString*>(O->Items(i))->GetValue(),
                     "Get of a string member");
        else
          FUZZ_CHECK(LGot == "\x01none", "Get of a member that is no string");
        if (i > 0) VOut += ',';
        WriteString(LName, VOut);
        VOut += ':';
        Write(O->Items(i), VOut);
      }
      VOut += '}';
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartLibraries();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  fuzz::TReader R(AData, ASize);
  const bool LUTF8 = (R.Byte() & 1) == 0;
  const std::string LText = R.Rest();
  TOwnedPtr<TJSONData> LValue;
  if (!FUZZ_ONLY_LIBRARY_EXCEPTIONS([&] { LValue = GetJSON(LText, LUTF8); }) || !LValue) return 0;

  std::string LWritten;
  Write(LValue.get(), LWritten);
  TOwnedPtr<TJSONData> LAgain;
  try {
    LAgain = GetJSON(LWritten);
  } catch (const Exception& E) {
    fuzz::Fail(__FILE__, __LINE__,
               "what was read, written again, is refused: " + fuzz::Shown(LWritten) + ": " + E.Message());
  }
  FUZZ_CHECK(LAgain, "what was read, written again, reads as nothing: " + fuzz::Shown(LWritten));
  std::string LRewritten;
  Write(LAgain.get(), LRewritten);
  FUZZ_CHECK(LRewritten == LWritten, "read " + fuzz::Shown(LWritten) + " as " + fuzz::Shown(LRewritten));

  const TJSONType LType = LValue->JSONType();
  if (LType == jtObject || LType == jtArray || LType == jtString) {
    for (const char* LTail : {"}", "]x", "\"\\", "\xC3", ",1", "/*"}) {
      TOwnedPtr<TJSONData> LLonger;
      try {
        LLonger = GetJSON(LText + LTail, LUTF8);
      } catch (const Exception& E) {
        fuzz::Fail(__FILE__, __LINE__,
                   "text after the value made it fail: " + fuzz::Shown(LTail) + ": " + E.Message());
      }
      std::string LLongerText;
      if (LLonger) Write(LLonger.get(), LLongerText);
      FUZZ_CHECK(LLongerText == LWritten, "text after the value changed it: " + fuzz::Shown(LTail));
    }
  }
  return 0;
}
