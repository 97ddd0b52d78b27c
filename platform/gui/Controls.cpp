#include "Controls.h"

#include <gtk/gtk.h>

#include "Forms.h"
#include "SysUtils.h"

TControl::~TControl() {
  if (!FHandle) return;
  // GTK must not call back into an object that is going away.
  g_signal_handlers_disconnect_matched(FHandle, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
  if (FParent) FParent->RemoveControl(this);
  gtk_widget_destroy(FHandle);
  g_object_unref(FHandle);
  FHandle = nullptr;
}

void TControl::InitComponent() {
  TComponent::InitComponent();
  Application->Initialize();
  FHandle = CreateHandle();
  // Our own reference keeps the widget valid until this object goes, whatever
  // its container does first.
  g_object_ref_sink(FHandle);
  gtk_widget_set_sensitive(FHandle, FEnabled);
}

void TControl::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
  FLeft = ALeft;
  FTop = ATop;
  FWidth = AWidth;
  FHeight = AHeight;
  BoundsChanged();
}

void TControl::BoundsChanged() {
  if (!FHandle) return;
  gtk_widget_set_size_request(FHandle, FWidth > 0 ? FWidth : -1, FHeight > 0 ? FHeight : -1);
  if (FParent) FParent->ControlBoundsChanged(this);
}

void TControl::SetCaption(const std::string& AValue) {
  FCaption = AValue;
  CaptionChanged();
}

void TControl::SetTabOrder(int AValue) {
  FTabOrder = AValue;
  if (FParent) FParent->UpdateTabOrder();
}

void TControl::SetEnabled(bool AValue) {
  FEnabled = AValue;
  if (FHandle) gtk_widget_set_sensitive(FHandle, AValue);
}

void TControl::SetAlign(TAlign AValue) {
  if (FAlign == AValue) return;
  TForm* LParent = FParent;
  if (LParent) LParent->RemoveControl(this);
  FAlign = AValue;
  if (LParent) LParent->InsertControl(this);
}

bool TControl::ReadProperty(const std::string& AName, const std::string& AValue, TFormReader& AReader) {
  const std::string& LPath = GetName();
  if (AName == "Left") {
    SetLeft(AReader.ReadScaled(LPath, AName, AValue));
  } else if (AName == "Top") {
    SetTop(AReader.ReadScaled(LPath, AName, AValue));
  } else if (AName == "Width") {
    SetWidth(AReader.ReadScaled(LPath, AName, AValue));
  } else if (AName == "Height") {
    SetHeight(AReader.ReadScaled(LPath, AName, AValue));
  } else if (AName == "Caption") {
    SetCaption(AValue);
  } else if (AName == "TabOrder") {
    SetTabOrder(AReader.ReadInteger(LPath, AName, AValue));
  } else {
    return false;
  }
  return true;
}

bool TControl::ReadCollection(const std::string&, const std::vector<TStoredItem>&, TFormReader&) {
  return false;
}

namespace {

// Length of the well-formed UTF-8 sequence at AText[i], or 0 when none starts
// there (overlong forms, surrogates and values above U+10FFFF included).
size_t SequenceLength(const std::string& AText, size_t i) {
  const auto* LBytes = reinterpret_cast<const std::uint8_t*>(AText.data()) + i;
  if (LBytes[0] < 0x80) return 1;
  char32_t LCode;
  return static_cast<size_t>(WellFormedUTF8(LBytes, AText.size() - i, LCode));
}

}  // namespace

std::string detail::MakeValidUTF8(const std::string& AText) {
  std::string LResult;
  LResult.reserve(AText.size());
  size_t i = 0;
  while (i < AText.size()) {
    size_t LLen = SequenceLength(AText, i);
    if (AText[i] == '\0') {
      // GTK takes C strings: a NUL would end the text there. U+2400 SYMBOL
      // FOR NULL shows that one was there.
      LResult += "\xE2\x90\x80";
      ++i;
    } else if (LLen > 0) {
      LResult.append(AText, i, LLen);
      i += LLen;
    } else {
      unsigned char c = static_cast<unsigned char>(AText[i++]);
      LResult += static_cast<char>(0xC0 | (c >> 6));
      LResult += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return LResult;
}

void detail::DispatchEvent(TObject* ASender, const TNotifyEvent& AEvent) {
  if (!AEvent) return;
  try {
    AEvent(ASender);
  } catch (...) {
    // Nothing may unwind into GTK's C frames, not even a failing report.
    try {
      Application->HandleException(ASender);
    } catch (...) {
    }
  }
}
