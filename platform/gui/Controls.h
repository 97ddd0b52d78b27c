// The control base of the GUI layer: a component with a GTK widget, bounds in
// pixels, a caption, a tab order and an alignment within its form.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Classes.h"

typedef struct _GtkWidget GtkWidget;

class TForm;
class TFormReader;
struct TStoredItem;

// A plain event that carries its sender.
using TNotifyEvent = std::function<void(TObject* Sender)>;

enum TAlign { alNone, alBottom };

class TControl : public TComponent {
 public:
  TControl() = default;
  ~TControl() override;

  // The widget; it exists from InitComponent on.
  GtkWidget* GetHandle() const { return FHandle; }

  int GetLeft() const { return FLeft; }
  int GetTop() const { return FTop; }
  int GetWidth() const { return FWidth; }
  int GetHeight() const { return FHeight; }
  void SetLeft(int AValue) { SetBounds(AValue, FTop, FWidth, FHeight); }
  void SetTop(int AValue) { SetBounds(FLeft, AValue, FWidth, FHeight); }
  void SetWidth(int AValue) { SetBounds(FLeft, FTop, AValue, FHeight); }
  void SetHeight(int AValue) { SetBounds(FLeft, FTop, FWidth, AValue); }
  void SetBounds(int ALeft, int ATop, int AWidth, int AHeight);

  const std::string& GetCaption() const { return FCaption; }
  void SetCaption(const std::string& AValue);

  int GetTabOrder() const { return FTabOrder; }
  void SetTabOrder(int AValue);

  TAlign GetAlign() const { return FAlign; }
  void SetAlign(TAlign AValue);

  // A disabled control is shown greyed out and takes no input (GTK's
  // sensitivity).
  bool GetEnabled() const { return FEnabled; }
  void SetEnabled(bool AValue);

  // The form that shows this control; null until it is inserted in one.
  TForm* GetParent() const { return FParent; }

  void InitComponent() override;

  // Applies one stored property; false when this class has no such property.
  // Positions and sizes are scaled by the reader.
  virtual bool ReadProperty(const std::string& AName, const std::string& AValue, TFormReader& AReader);
  // Applies one stored collection; false when this class has no such
  // collection.
  virtual bool ReadCollection(const std::string& AName, const std::vector<TStoredItem>& AItems,
                              TFormReader& AReader);

 protected:
  // Makes the widget; called once, from InitComponent.
  virtual GtkWidget* CreateHandle() = 0;
  virtual void CaptionChanged() {}
  virtual void BoundsChanged();

 private:
  friend class TForm;
  GtkWidget* FHandle = nullptr;
  TForm* FParent = nullptr;
  int FLeft = 0;
  int FTop = 0;
  int FWidth = 0;
  int FHeight = 0;
  std::string FCaption;
  int FTabOrder = -1;
  TAlign FAlign = alNone;
  bool FEnabled = true;
};

namespace detail {
// GTK shows only valid UTF-8. Valid sequences are kept; each byte that does
// not start one is taken as a Latin-1 character, so no byte is lost. A NUL,
// at which GTK's C strings would end, becomes U+2400 SYMBOL FOR NULL.
std::string MakeValidUTF8(const std::string& AText);

// Runs an event handler as the platform's message dispatch does: an exception
// that leaves it goes to the application's HandleException, never back into
// GTK's C frames.
void DispatchEvent(TObject* ASender, const TNotifyEvent& AEvent);
}  // namespace detail
