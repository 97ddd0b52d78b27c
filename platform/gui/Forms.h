// Forms, the application object and the default report of an exception
// that leaves an event handler.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include "Controls.h"
#include "FormStream.h"

typedef struct _GtkWindow GtkWindow;

// Raised when a form of a derived class has no stored layout.
class EResNotFound : public Exception {
 public:
  using Exception::Exception;
};

// When true, creating a form of a class derived from TForm that has no stored
// layout fails; forms meant to have none are made with CreateNew.
extern bool RequireDerivedFormResource;

// The fields and handler methods that a form offers to its stored layout, by
// name: components named in the layout are stored in the field of that name,
// and event properties name handler methods.
class TPublishedMembers {
 public:
  template <class T>
  TPublishedMembers& Field(const std::string& AName, T*& AField) {
    FFields[AName] = TField{&typeid(T),
                            [&AField](TComponent* AComponent) {
                              if (!AComponent) {
                                AField = nullptr;
                                return true;
                              }
                              T* LTyped = dynamic_cast<T*>(AComponent);
                              if (!LTyped) return false;
                              AField = LTyped;
                              return true;
                            },
                            [&AField](TComponent* AComponent) {
                              if (AField == AComponent) AField = nullptr;
                            }};
    return *this;
  }

  template <class F>
  TPublishedMembers& Method(const std::string& AName, F* AObject, void (F::*AMethod)(TObject*)) {
    FMethods[AName] = [AObject, AMethod](TObject* Sender) { (AObject->*AMethod)(Sender); };
    return *this;
  }

  // Stores AComponent in the field named AName. True when there is no such
  // field (the component simply has none) or the class fits.
  bool BindField(const std::string& AName, TComponent* AComponent, std::string& AFieldClass) const;
  // Clears every field that holds AComponent.
  void UnbindComponent(TComponent* AComponent) const;
  // An empty function when there is no such method.
  TNotifyEvent FindMethod(const std::string& AName) const;

 private:
  struct TField {
    const std::type_info* FClass;
    std::function<bool(TComponent*)> FBind;
    std::function<void(TComponent*)> FUnbind;
  };
  std::map<std::string, TField> FFields;
  std::map<std::string, TNotifyEvent> FMethods;
};

// Applies a stored layout to a form: converts values, scales positions and
// sizes from the design resolution to the screen's, and resolves handler
// names. Errors name the component and property.
class TFormReader {
 public:
  TFormReader(const TPublishedMembers& AMembers, int ADesignPPI, int AScreenPPI)
      : FMembers(AMembers), FDesignPPI(ADesignPPI), FScreenPPI(AScreenPPI) {}

  int ReadInteger(const std::string& APath, const std::string& AProperty, const std::string& AValue) const;
  int ReadScaled(const std::string& APath, const std::string& AProperty, const std::string& AValue) const;
  int Scale(int AValue) const;
  TNotifyEvent ReadMethod(const std::string& APath, const std::string& AProperty,
                          const std::string& AValue) const;
  [[noreturn]] void UnknownProperty(const std::string& APath, const std::string& AProperty) const;

 private:
  const TPublishedMembers& FMembers;
  int FDesignPPI;
  int FScreenPPI;
};

// A top-level window. A derived class is loaded from the stored layout
// registered under its class name, then its OnCreate runs.
class TForm : public TControl {
 public:
  // The resolution the stored layouts are designed at.
  static constexpr int DesignTimePPI = 96;

  TNotifyEvent OnCreate;

  // Makes a form without reading any stored layout.
  template <class T>
  static T* CreateNew(TComponent* AOwner = nullptr) {
    TOwnedPtr<T> LNew(new T());
    LNew->FCreatingNew = true;
    if (AOwner) AOwner->InsertComponent(LNew.get());
    LNew->InitComponent();
    return LNew.release();
  }

  int GetClientWidth() const { return FClientWidth; }
  int GetClientHeight() const { return FClientHeight; }
  void SetClientWidth(int AValue);
  void SetClientHeight(int AValue);
  bool GetScaled() const { return FScaled; }
  void SetScaled(bool AValue) { FScaled = AValue; }
  const std::string& GetLCLVersion() const { return FLCLVersion; }

  GtkWindow* GetWindow() const;

  // The name of the window's icon in the desktop's icon theme; empty: none.
  const std::string& GetIconName() const { return FIconName; }
  void SetIconName(const std::string& AValue);
  // The X window class (WM_CLASS) the window is created with: its instance
  // name and its class, which a desktop entry's StartupWMClass names so that
  // docks link the window to its launcher. Empty: GTK's default (the
  // program's name). Takes effect when the window is first shown.
  void SetWindowClass(const std::string& AName, const std::string& AClass);
  const std::string& GetWindowClassName() const { return FWindowClassName; }
  const std::string& GetWindowClass() const { return FWindowClass; }

  // The controls the form shows, in insertion order.
  const std::vector<TControl*>& GetControls() const { return FControls; }

  void Show();
  void Hide();
  bool GetVisible() const;
  // Asks the form to close, as the window's close button does.
  void Close();

  void InsertControl(TControl* AControl);
  void RemoveControl(TControl* AControl);

  void InitComponent() override;
  void BeforeDestruction() override;
  bool ReadProperty(const std::string& AName, const std::string& AValue, TFormReader& AReader) override;

 protected:
  // Offers the form's fields and handler methods to its stored layout.
  virtual void DeclarePublished(TPublishedMembers& /*AMembers*/) {}
  GtkWidget* CreateHandle() override;
  void CaptionChanged() override;
  void BoundsChanged() override;
  void Notification(TComponent* AComponent, TOperation AOperation) override;

 private:
  friend class TControl;
  void ReadStoredLayout(const std::string_view& AData);
  void ReadComponent(const TStoredObject& AObject, TFormReader& AReader);
  void ControlBoundsChanged(TControl* AControl);
  void UpdateTabOrder();
  void ApplyWindowSize();

  GtkWidget* FClientBox = nullptr;
  GtkWidget* FFixed = nullptr;
  std::vector<TControl*> FControls;
  TPublishedMembers FMembers;
  bool FMembersDeclared = false;
  bool FCreatingNew = false;
  bool FScaled = true;
  int FClientWidth = 0;
  int FClientHeight = 0;
  std::string FLCLVersion;
  std::string FIconName;
  std::string FWindowClassName;
  std::string FWindowClass;
};

// The application: initialises the widget set, owns the forms, runs the event
// loop and reports exceptions that leave event handlers.
class TApplication : public TComponent {
 public:
  // Called instead of ShowException when set.
  std::function<void(TObject* Sender, const Exception& E)> OnException;

  // Opens the display; later calls do nothing. Raises Exception when the
  // display cannot be opened.
  void Initialize();
  bool GetInitialized() const { return FInitialized; }

  // Creates a form of class T owned by the application and stores it in
  // AReference before its layout is read; the first form made becomes the
  // main form.
  template <class T>
  void CreateForm(T*& AReference) {
    TOwnedPtr<T> LNew(new T());
    AReference = LNew.get();
    InsertComponent(LNew.get());
    if (!FMainForm) FMainForm = LNew.get();
    try {
      LNew->InitComponent();
    } catch (...) {
      AReference = nullptr;
      throw;
    }
    LNew.release();
  }

  // Shows the main form and runs the event loop until the main form closes or
  // Terminate is called.
  void Run();
  void Terminate();
  bool GetTerminated() const { return FTerminated; }
  // Handles the events that are waiting, without blocking.
  void ProcessMessages();
  // Queues ACall to run once on the main loop, from any thread; see
  // ::QueueAsyncCall.
  bool QueueAsyncCall(std::function<void()> ACall);

  TForm* GetMainForm() const { return FMainForm; }
  bool GetScaled() const { return FScaled; }
  void SetScaled(bool AValue) { FScaled = AValue; }
  // The title of message and error boxes; by default the program's name.
  std::string GetTitle() const;
  void SetTitle(const std::string& AValue) { FTitle = AValue; }
  // The screen's resolution in pixels per inch.
  int ScreenPPI() const;

  // Reports the exception being handled; call it inside a catch block. An
  // abort exception is ignored; with OnException unset the error box is shown.
  void HandleException(TObject* Sender);
  // Shows the error box for E. OK returns; Abort ends the process at once with
  // exit code 0.
  void ShowException(const Exception& E);

 protected:
  void Notification(TComponent* AComponent, TOperation AOperation) override;
  void BeforeDestruction() override;

 private:
  TForm* FMainForm = nullptr;
  std::string FTitle;
  bool FInitialized = false;
  bool FScaled = false;
  bool FTerminated = false;
  bool FRunning = false;
  bool FAborting = false;
};

// The process's application object.
extern TApplication* Application;

// Queues ACall to run once on the GTK main loop, from any thread: the way a
// worker thread hands its result to the widgets, which only the main loop
// may touch. The call runs after the redraws that are due, through the
// platform's message dispatch (an exception goes to HandleException). False
// once calls are closed; ACall is then dropped without running.
bool QueueAsyncCall(std::function<void()> ACall);
// Drops the queued calls that have not run and refuses later ones; done when
// the application object goes, so that no call runs against freed windows.
void CloseAsyncCalls();

namespace detail {
// The text of the error box for an exception message: the message made valid
// UTF-8, with a full stop appended unless it is empty or ends with one, then
// the two fixed lines.
std::string ExceptionReportText(const std::string& AMessage);
}  // namespace detail
