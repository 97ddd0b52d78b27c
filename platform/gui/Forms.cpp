/*
 * Builds GTK windows from stored layouts and runs the event loop that serves them. A form's
 * InitComponent makes the window, then parses the layout, applies the form's own properties and
 * creates the child components one by one, and last fires OnCreate. FControls and each control's
 * FParent must agree, so only InsertControl and RemoveControl change them. Closing or losing the
 * main form sets a flag that Run tests between loop iterations. Other threads reach the widgets
 * only through a queue guarded by one lock. Both callbacks handed to GTK go through
 * detail::DispatchEvent, so exceptions end in HandleException.
 */
#include "Forms.h"

#include <cxxabi.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <set>

#include "Dialogs.h"
#include "GuiResourceStrings.h"

// Read only when a form is initialised; while false, a derived form without a layout simply starts
// with no controls from one.
bool RequireDerivedFormResource = false;

// Made while globals are initialised, when no display is needed yet: opening it waits for
// Initialize, which controls, message boxes and Run call themselves.
TApplication* Application = TComponent::Create<TApplication>();

namespace {

// Gives the bare class name for error messages: "gui::TButton" becomes "TButton". When demangling
// fails, the mangled name is used instead.
std::string TypeName(const std::type_info& AType) {
  int LStatus = 0;
  char* LDemangled = abi::__cxa_demangle(AType.name(), nullptr, nullptr, &LStatus);
  std::string LName = (LStatus == 0 && LDemangled) ? LDemangled : AType.name();
  // __cxa_demangle allocates with malloc, so the result needs free; on failure the pointer is
  // null, which free accepts.
  std::free(LDemangled);
  size_t LColons = LName.rfind("::");
  if (LColons != std::string::npos) LName.erase(0, LColons + 2);
  return LName;
}

std::string ProgramName() {
  char LPath[4096];
  // readlink writes no terminating NUL, so the string is built from the returned length.
  // "/usr/bin/demo" yields "demo"; a failed or empty read yields the fixed name.
  ssize_t LLen = readlink("/proc/self/exe", LPath, sizeof(LPath) - 1);
  if (LLen <= 0) return "exitwatch";
  std::string LName(LPath, static_cast<size_t>(LLen));
  size_t LSlash = LName.rfind('/');
  return LSlash == std::string::npos ? LName : LName.substr(LSlash + 1);
}

// The TRUE result tells GTK that the event is handled; otherwise its default handler would destroy
// the window.
gboolean WindowDeleteEvent(GtkWidget*, GdkEvent*, gpointer AData) {
  auto* LForm = static_cast<TForm*>(AData);
  detail::DispatchEvent(LForm, [LForm](TObject*) { LForm->Close(); });
  // The widget lives as long as the form object; closing only hides it.
  return TRUE;
}

// Queued calls waiting for the main loop, owned here until they run or are
// dropped. The lock also orders a worker's g_idle_add against the main
// loop's run or drop of the same call.
struct TQueuedCall {
  std::function<void()> Call;
  // The GLib source id, kept so that CloseAsyncCalls can remove a call that has not run.
  guint Source = 0;
};
std::mutex GQueuedLock;
std::set<TQueuedCall*> GQueued;
// Set once by CloseAsyncCalls and never cleared, so closing the queue is final.
bool GQueueClosed = false;

gboolean RunQueuedCall(gpointer AData) {
  auto* LRaw = static_cast<TQueuedCall*>(AData);
  {
    // The lock covers only the look-up. It must be free again before the call runs, because the
    // call may itself use QueueAsyncCall, which takes the same non-recursive mutex.
    std::lock_guard<std::mutex> LLock(GQueuedLock);
    // Membership in the set decides who owns the call. If the pointer is gone, CloseAsyncCalls has
    // taken it and frees it, so LRaw must not be dereferenced here.
    if (!GQueued.erase(LRaw)) return G_SOURCE_REMOVE;
  }
  std::unique_ptr<TQueuedCall> LCall(LRaw);
  detail::DispatchEvent(nullptr, [&LCall](TObject*) { LCall->Call(); });
  return G_SOURCE_REMOVE;
}

}  // namespace

bool QueueAsyncCall(std::function<void()> ACall) {
  // Held across both g_idle_add and the insert. Without it the main loop could start the callback
  // before the pointer is in GQueued, take it for a dropped call and lose it.
  std::lock_guard<std::mutex> LLock(GQueuedLock);
  if (GQueueClosed) return false;
  auto LCall = std::make_unique<TQueuedCall>();
  LCall->Call = std::move(ACall);
  // g_idle_add attaches to the default main context under that context's own
  // lock and wakes it, which GLib allows from any thread. GDK's lock plays no
  // part: the program never calls gdk_threads_init, and only the main loop
  // touches widgets. The default idle priority runs the call after GTK's
  // resizes and redraws that are due.
  LCall->Source = g_idle_add(RunQueuedCall, LCall.get());
  GQueued.insert(LCall.release());
  return true;
}

void CloseAsyncCalls() {
  std::set<TQueuedCall*> LDropped;
  {
    std::lock_guard<std::mutex> LLock(GQueuedLock);
    GQueueClosed = true;
    // Taking the whole set under the lock makes this function the sole owner. The deletes then run
    // unlocked, since destroying a call also destroys what it captured, and that code might queue
    // again.
    LDropped.swap(GQueued);
  }
  for (TQueuedCall* LCall : LDropped) {
    g_source_remove(LCall->Source);
    delete LCall;
  }
}

// ---------------------------------------------------------- TPublishedMembers

bool TPublishedMembers::BindField(const std::string& AName, TComponent* AComponent,
                                  std::string& AFieldClass) const {
  auto it = FFields.find(AName);
  // A component without a matching field is not an error; only a field of the wrong class makes
  // the result false.
  if (it == FFields.end()) return true;
  // Filled in before the bind is tried, so that the caller can name the expected class if it
  // fails.
  AFieldClass = TypeName(*it->second.FClass);
  return it->second.FBind(AComponent);
}

void TPublishedMembers::UnbindComponent(TComponent* AComponent) const {
  for (const auto& [LName, LField] : FFields) LField.FUnbind(AComponent);
}

TNotifyEvent TPublishedMembers::FindMethod(const std::string& AName) const {
  auto it = FMethods.find(AName);
  return it == FMethods.end() ? TNotifyEvent() : it->second;
}

// ---------------------------------------------------------------- TFormReader

int TFormReader::ReadInteger(const std::string& APath, const std::string& AProperty,
                             const std::string& AValue) const {
  int LValue = 0;
  if (!TryStoredInteger(AValue, LValue))
    throw EReadError(FormatArgs(rsLayoutInvalidInteger, APath, AProperty, AValue));
  return LValue;
}

int TFormReader::ReadScaled(const std::string& APath, const std::string& AProperty,
                            const std::string& AValue) const {
  return Scale(ReadInteger(APath, AProperty, AValue));
}

int TFormReader::Scale(int AValue) const {
  // Equal resolutions need no conversion, and a design value of zero or less would make the
  // division meaningless.
  if (FDesignPPI == FScreenPPI || FDesignPPI <= 0) return AValue;
  // The product is formed in double, so it cannot overflow int. From 96 to 120, a stored 50 gives
  // 62.5 and rounds to 63; lround takes halves away from zero, so -50 gives -63.
  return static_cast<int>(std::lround(static_cast<double>(AValue) * FScreenPPI / FDesignPPI));
}

TNotifyEvent TFormReader::ReadMethod(const std::string& APath, const std::string& AProperty,
                                     const std::string& AValue) const {
  // An empty stored name means no handler, while a name that was not published is an error.
  if (AValue.empty()) return TNotifyEvent();
  TNotifyEvent LMethod = FMembers.FindMethod(AValue);
  if (!LMethod) throw EReadError(FormatArgs(rsLayoutMethodNotFound, APath, AProperty, AValue));
  return LMethod;
}

void TFormReader::UnknownProperty(const std::string& APath, const std::string& AProperty) const {
  throw EReadError(FormatArgs(rsLayoutUnknownProperty, APath, AProperty));
}

// ---------------------------------------------------------------------- TForm

GtkWidget* TForm::CreateHandle() {
  GtkWidget* LWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Aligned controls are packed around the fixed area that holds the
  // positioned ones.
  FClientBox = gtk_vbox_new(FALSE, 0);
  FFixed = gtk_fixed_new();
  gtk_box_pack_start(GTK_BOX(FClientBox), FFixed, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(LWindow), FClientBox);
  gtk_widget_show(FFixed);
  gtk_widget_show(FClientBox);
  // The form is passed as the data pointer, which is also what ~TControl matches on to disconnect
  // the handler.
  g_signal_connect(LWindow, "delete-event", G_CALLBACK(WindowDeleteEvent), this);
  return LWindow;
}

void TForm::SetIconName(const std::string& AValue) {
  FIconName = AValue;
  if (GetHandle()) gtk_window_set_icon_name(GetWindow(), AValue.empty() ? nullptr : AValue.c_str());
}

void TForm::SetWindowClass(const std::string& AName, const std::string& AClass) {
  FWindowClassName = AName;
  FWindowClass = AClass;
  // GTK reads the class when it creates the X window, at the first show.
  if (GetHandle() && !AName.empty() && !AClass.empty())
    gtk_window_set_wmclass(GetWindow(), AName.c_str(), AClass.c_str());
}

GtkWindow* TForm::GetWindow() const {
  return GetHandle() ? GTK_WINDOW(GetHandle()) : nullptr;
}

void TForm::InitComponent() {
  // The base class comes first because it creates the window and FFixed, into which the layout's
  // controls are put.
  TControl::InitComponent();
  if (!FCreatingNew) {
    if (const std::string_view* LData = FindFormResource(ClassName()))
      ReadStoredLayout(*LData);
    else if (RequireDerivedFormResource && typeid(*this) != typeid(TForm))
      throw EResNotFound(FormatArgs(rsFormResourceSNotFoundForResourcelessFormsCreateNew, ClassName()));
  }
  // Runs last, so the handler finds every field bound. It is called directly, not through
  // DispatchEvent, so an exception reaches whoever creates the form; CreateForm then clears its
  // reference and rethrows.
  if (OnCreate) OnCreate(this);
}

void TForm::BeforeDestruction() {
  TControl::BeforeDestruction();
  // Controls owned elsewhere must not keep pointing at this form.
  while (!FControls.empty()) RemoveControl(FControls.back());
}

void TForm::ReadStoredLayout(const std::string_view& AData) {
  // Declared here and not in the constructor, where a virtual call would not reach the derived
  // class's override. The flag keeps it to one time per form.
  if (!FMembersDeclared) {
    DeclarePublished(FMembers);
    FMembersDeclared = true;
  }
  TStoredObject LRoot = ParseStoredLayout(AData, ClassName());
  if (LRoot.ClassName != ClassName())
    throw EReadError(FormatArgs(rsLayoutWrongClass, ClassName(), LRoot.ClassName));
  // Scaling needs both the application's and the form's flag. Otherwise the two resolutions are
  // equal and Scale returns each value unchanged.
  int LScreenPPI = (Application->GetScaled() && FScaled) ? Application->ScreenPPI() : DesignTimePPI;
  TFormReader LReader(FMembers, DesignTimePPI, LScreenPPI);
  // Set before the properties, because their error messages use GetName() as the path.
  if (!LRoot.Name.empty()) SetName(LRoot.Name);
  for (const TStoredProperty& LProperty : LRoot.Properties)
    if (!ReadProperty(LProperty.Name, LProperty.Value, LReader))
      LReader.UnknownProperty(GetName(), LProperty.Name);
  for (const TStoredCollection& LCollection : LRoot.Collections)
    if (!ReadCollection(LCollection.Name, LCollection.Items, LReader))
      throw EReadError(FormatArgs(rsLayoutUnknownCollection, GetName(), LCollection.Name));
  // Children come in stored order, which becomes the insertion order that settles bottom packing
  // and ties in the tab order.
  for (const TStoredObject& LChild : LRoot.Children) ReadComponent(LChild, LReader);
}

void TForm::ReadComponent(const TStoredObject& AObject, TFormReader& AReader) {
  const TComponentClass* LClass = FindComponentClass(AObject.ClassName);
  if (!LClass) throw EReadError(FormatArgs(rsLayoutClassNotFound, GetName(), AObject.ClassName));
  // The form is the owner from here on, so the throws below do not free the component.
  TComponent* LComponent = LClass->Factory(this);
  LComponent->SetName(AObject.Name);
  std::string LFieldClass;
  if (!FMembers.BindField(AObject.Name, LComponent, LFieldClass))
    throw EReadError(FormatArgs(rsLayoutFieldClassMismatch, GetName(), AObject.Name, LFieldClass));
  auto* LControl = dynamic_cast<TControl*>(LComponent);
  // Inserted before its properties are read, so that each position, size and tab order set below
  // reaches this form through FParent.
  if (LControl) InsertControl(LControl);
  for (const TStoredProperty& LProperty : AObject.Properties) {
    // A control reads its own properties. For other components the registered reader does it, and
    // with none registered each property counts as unknown.
    bool LKnown =
        LControl ? LControl->ReadProperty(LProperty.Name, LProperty.Value, AReader)
                 : LClass->ReadProperty && LClass->ReadProperty(LComponent, LProperty.Name, LProperty.Value);
    if (!LKnown) AReader.UnknownProperty(AObject.Name, LProperty.Name);
  }
  for (const TStoredCollection& LCollection : AObject.Collections)
    if (!LControl || !LControl->ReadCollection(LCollection.Name, LCollection.Items, AReader))
      throw EReadError(FormatArgs(rsLayoutUnknownCollection, AObject.Name, LCollection.Name));
  if (!AObject.Children.empty())
    throw EReadError(FormatArgs(rsLayoutNotAContainer, AObject.Name, AObject.ClassName));
}

bool TForm::ReadProperty(const std::string& AName, const std::string& AValue, TFormReader& AReader) {
  const std::string& LPath = GetName();
  if (AName == "ClientWidth") {
    SetClientWidth(AReader.ReadScaled(LPath, AName, AValue));
  } else if (AName == "ClientHeight") {
    SetClientHeight(AReader.ReadScaled(LPath, AName, AValue));
  } else if (AName == "OnCreate") {
    OnCreate = AReader.ReadMethod(LPath, AName, AValue);
  } else if (AName == "LCLVersion") {
    FLCLVersion = AValue;
  } else {
    // Names that are not special to forms, such as Left or Caption, fall through to the base
    // class, whose false result marks the property as unknown.
    return TControl::ReadProperty(AName, AValue, AReader);
  }
  return true;
}

void TForm::SetClientWidth(int AValue) {
  FClientWidth = AValue;
  ApplyWindowSize();
}

void TForm::SetClientHeight(int AValue) {
  FClientHeight = AValue;
  ApplyWindowSize();
}

void TForm::CaptionChanged() {
  if (GetHandle()) gtk_window_set_title(GetWindow(), detail::MakeValidUTF8(GetCaption()).c_str());
}

void TForm::BoundsChanged() {
  // The base version is not called: its size request would act as a minimum size and keep the user
  // from shrinking the window.
  if (!GetHandle()) return;
  gtk_window_move(GetWindow(), GetLeft(), GetTop());
  ApplyWindowSize();
}

// GTK sizes a window by its client area, so the client size wins when known.
void TForm::ApplyWindowSize() {
  if (!GetHandle()) return;
  // Each dimension is chosen on its own: with ClientWidth 320, Width 400, ClientHeight 0 and
  // Height 240 the window becomes 320 by 240.
  int LWidth = FClientWidth > 0 ? FClientWidth : GetWidth();
  int LHeight = FClientHeight > 0 ? FClientHeight : GetHeight();
  // A layout sets its sizes one at a time, so nothing is applied until both dimensions are known.
  if (LWidth <= 0 || LHeight <= 0) return;
  gtk_window_set_default_size(GetWindow(), LWidth, LHeight);
  // The default size only counts before the window is first shown; a realized window has to be
  // resized explicitly.
  if (gtk_widget_get_realized(GetHandle())) gtk_window_resize(GetWindow(), LWidth, LHeight);
}

void TForm::InsertControl(TControl* AControl) {
  // A control without a widget cannot be packed, and one that is already here must not be listed
  // twice.
  if (!AControl || AControl->FParent == this || !AControl->GetHandle()) return;
  // A GTK widget can have only one parent, so it has to leave the old form's container first.
  if (AControl->FParent) AControl->FParent->RemoveControl(AControl);
  AControl->FParent = this;
  FControls.push_back(AControl);
  // The alignment picks the container, which is why SetAlign removes and reinserts the control.
  // Packing from the end puts the first bottom control lowest and later ones above it.
  if (AControl->GetAlign() == alBottom)
    gtk_box_pack_end(GTK_BOX(FClientBox), AControl->GetHandle(), FALSE, FALSE, 0);
  else
    gtk_fixed_put(GTK_FIXED(FFixed), AControl->GetHandle(), AControl->GetLeft(), AControl->GetTop());
  ControlBoundsChanged(AControl);
  UpdateTabOrder();
}

void TForm::RemoveControl(TControl* AControl) {
  auto it = std::find(FControls.begin(), FControls.end(), AControl);
  // Unknown controls are ignored, so a control that has already been removed can be passed again.
  if (it == FControls.end()) return;
  FControls.erase(it);
  AControl->FParent = nullptr;
  // Removal drops the container's reference to the widget; the one that TControl took in
  // InitComponent keeps it valid, so it can be inserted elsewhere.
  GtkWidget* LWidget = AControl->GetHandle();
  if (GtkWidget* LContainer = gtk_widget_get_parent(LWidget))
    gtk_container_remove(GTK_CONTAINER(LContainer), LWidget);
  UpdateTabOrder();
}

void TForm::ControlBoundsChanged(TControl* AControl) {
  GtkWidget* LWidget = AControl->GetHandle();
  if (AControl->GetAlign() == alBottom) {
    // An aligned control spans the form; only its height is its own.
    gtk_widget_set_size_request(LWidget, -1, AControl->GetHeight() > 0 ? AControl->GetHeight() : -1);
  } else if (gtk_widget_get_parent(LWidget) == FFixed) {
    gtk_fixed_move(GTK_FIXED(FFixed), LWidget, AControl->GetLeft(), AControl->GetTop());
  }
}

// Tab moves through the positioned controls in TabOrder; those without one
// come last, in insertion order.
void TForm::UpdateTabOrder() {
  // Null until CreateHandle has run.
  if (!FFixed) return;
  std::vector<TControl*> LOrder;
  for (TControl* LControl : FControls)
    if (gtk_widget_get_parent(LControl->GetHandle()) == FFixed) LOrder.push_back(LControl);
  std::stable_sort(LOrder.begin(), LOrder.end(), [](const TControl* A, const TControl* B) {
    // Negative means unset and sorts as the largest value. Orders 2, -1, 0 become 0, 2, -1, and
    // the stable sort keeps equal ones in insertion order.
    int a = A->GetTabOrder() < 0 ? INT32_MAX : A->GetTabOrder();
    int b = B->GetTabOrder() < 0 ? INT32_MAX : B->GetTabOrder();
    return a < b;
  });
  GList* LChain = nullptr;
  // Prepending while walking backwards gives a list in forward order without searching for its end
  // each time.
  for (auto it = LOrder.rbegin(); it != LOrder.rend(); ++it)
    LChain = g_list_prepend(LChain, (*it)->GetHandle());
  gtk_container_set_focus_chain(GTK_CONTAINER(FFixed), LChain);
  // GTK keeps its own copy of the chain, so the list is freed here; the widgets in it are not.
  g_list_free(LChain);
}

void TForm::Notification(TComponent* AComponent, TOperation AOperation) {
  // Clears the published fields that point at the departing component, so that none is left
  // dangling.
  if (AOperation == opRemove) FMembers.UnbindComponent(AComponent);
  TControl::Notification(AComponent, AOperation);
}

void TForm::Show() {
  if (GetHandle()) gtk_widget_show(GetHandle());
}

void TForm::Hide() {
  if (GetHandle()) gtk_widget_hide(GetHandle());
}

bool TForm::GetVisible() const {
  return GetHandle() && gtk_widget_get_visible(GetHandle());
}

void TForm::Close() {
  Hide();
  // Only the main form ends the loop; any other form is just hidden and can be shown again.
  if (Application->GetMainForm() == this) Application->Terminate();
}

// --------------------------------------------------------------- TApplication

void TApplication::Initialize() {
  if (FInitialized) return;
  // Text is UTF-8 everywhere, but numbers keep the C locale's form, so GTK
  // must not switch every locale category to the user's.
  gtk_disable_setlocale();
  // Only the character type category is set, so the decimal point stays a full stop. If C.UTF-8 is
  // not installed, the user's environment decides.
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "");
  g_set_prgname(ProgramName().c_str());
  // Unlike gtk_init, the check variant returns on failure instead of ending the program, so the
  // error can be raised as an exception.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* LDisplay = std::getenv("DISPLAY");
    throw Exception(
        FormatArgs(rsCannotOpenDisplay, LDisplay && *LDisplay ? LDisplay : "(DISPLAY is not set)"));
  }
  // Set only after success, so a call that failed can be repeated.
  FInitialized = true;
}

std::string TApplication::GetTitle() const {
  return FTitle.empty() ? ProgramName() : FTitle;
}

// The font resolution that the desktop sets; 96 when it sets none.
int TApplication::ScreenPPI() const {
  // Without a display there is no screen to ask, and the design value means no scaling.
  if (!FInitialized) return TForm::DesignTimePPI;
  // The settings object sets the screen's resolution when it is made.
  gtk_settings_get_default();
  gdouble LResolution = gdk_screen_get_resolution(gdk_screen_get_default());
  return LResolution > 0 ? static_cast<int>(std::lround(LResolution)) : TForm::DesignTimePPI;
}

void TApplication::Run() {
  Initialize();
  if (!FMainForm) return;
  FMainForm->Show();
  FRunning = true;
  // Clears the flag on every way out of Run, since Notification relies on it to tell whether a
  // loop needs stopping.
  TScopeGuard LStopped([this] { FRunning = false; });
  while (!FTerminated) gtk_main_iteration_do(TRUE);
}

void TApplication::Terminate() {
  // Nothing resets this flag, so a Terminate before Run, for example in OnCreate, makes Run return
  // without handling an event.
  FTerminated = true;
  // Wake a loop iteration that is waiting for events, so that it sees the flag.
  if (FInitialized) g_main_context_wakeup(nullptr);
}

void TApplication::ProcessMessages() {
  if (!FInitialized) return;
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

bool TApplication::QueueAsyncCall(std::function<void()> ACall) {
  // The leading :: selects the free function; without it the method would call itself.
  return ::QueueAsyncCall(std::move(ACall));
}

void TApplication::BeforeDestruction() {
  CloseAsyncCalls();
  TComponent::BeforeDestruction();
}

void TApplication::Notification(TComponent* AComponent, TOperation AOperation) {
  if (AOperation == opRemove && AComponent == FMainForm) {
    // Cleared so that Close and the message boxes do not compare with or use a form that is gone.
    // If it goes while the loop runs, the loop has to end too.
    FMainForm = nullptr;
    if (FRunning) Terminate();
  }
  TComponent::Notification(AComponent, AOperation);
}

void TApplication::HandleException(TObject* Sender) {
  std::exception_ptr LCurrent = std::current_exception();
  // Null when no exception is being handled, so a call from outside a catch block does nothing.
  if (!LCurrent) return;
  // An exception thrown by OnException itself is not caught here; DispatchEvent swallows it before
  // it can reach GTK.
  auto Report = [&](const Exception& E) {
    if (OnException)
      OnException(Sender, E);
    else
      ShowException(E);
  };
  try {
    // Rethrowing lets the catch clauses sort the exception by type, so the more specific ones have
    // to stay first. What is not an Exception is wrapped in one, so that OnException gets a single
    // type.
    std::rethrow_exception(LCurrent);
  } catch (const EAbort&) {
    // The silent exception: nothing to report.
  } catch (const Exception& E) {
    Report(E);
  } catch (const std::exception& E) {
    Report(Exception(E.what()));
  } catch (...) {
    Report(Exception(rsUnknownExceptionKind));
  }
}

void TApplication::ShowException(const Exception& E) {
  if (FAborting) return;
  if (!detail::RunErrorBox(GetTitle(), detail::ExceptionReportText(E.Message()))) return;
  FAborting = true;
  // Abort ends the process at once: no window, component or module clean-up
  // runs, only what was written is flushed.
  std::fflush(nullptr);
  _exit(0);
}

std::string detail::ExceptionReportText(const std::string& AMessage) {
  std::string LMessage = MakeValidUTF8(AMessage);
  // The empty test has to come first, because back() needs at least one character. "Disk full"
  // becomes "Disk full.", and an empty message stays empty.
  if (!LMessage.empty() && LMessage.back() != '.') LMessage += '.';
  return FormatArgs(rsPressOkToIgnoreAndRiskDataCorruptionPressAbortToK, LMessage, "\n\n", "\n");
}
