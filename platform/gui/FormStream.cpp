/*
 * Turns the XML text of a window layout into a tree of stored objects, and keeps two process-wide
 * tables: class name to layout text, and class name to component factory. ParseStoredLayout feeds
 * the text to GLib's markup parser, whose callbacks share one TParseState: StartElement checks the
 * nesting and adds nodes, Text collects property values, and EndElement stores them and steps back
 * out. A callback reports an error through GError, and ParseStoredLayout throws it as EReadError
 * once GLib has returned. No component is created here; the form code does that from the tree and
 * the tables.
 */
#include "FormStream.h"

#include <glib.h>

#include <charconv>
#include <map>
#include <memory>

#include "ComCtrls.h"
#include "GuiResourceStrings.h"
#include "StdCtrls.h"

namespace {

// What the parser is inside of; properties collect their text.
enum TNodeKind { nkObject, nkProperty, nkCollection, nkItem };

// The raw pointers point into vectors of the tree that FRoot owns. Growing a Children vector can
// move earlier siblings, but those are already closed and off FObjects; the open ancestors stay
// where they are. Keep this in mind before adding to any other vector while one of its elements is
// open.
struct TParseState {
  std::unique_ptr<TStoredObject> FRoot;
  std::vector<TStoredObject*> FObjects;
  std::vector<TNodeKind> FKinds;
  std::vector<TStoredProperty>* FPropertyOwner = nullptr;
  TStoredCollection* FCollection = nullptr;
  TStoredItem* FItem = nullptr;
  std::string FText;
};

// The two arrays run in parallel and ANames ends with a null. An absent attribute gives null and
// an empty one gives "", so callers that need a value test for both.
const gchar* Attribute(const gchar** ANames, const gchar** AValues, const char* AName) {
  for (int i = 0; ANames[i]; ++i)
    if (g_strcmp0(ANames[i], AName) == 0) return AValues[i];
  return nullptr;
}

// Setting the error makes GLib stop parsing and return FALSE, so callers return straight after it.
void SetError(GError** AError, const std::string& AText) {
  g_set_error_literal(AError, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT, AText.c_str());
}

void StartElement(GMarkupParseContext*, const gchar* AElement, const gchar** ANames, const gchar** AValues,
                  gpointer AData, GError** AError) {
  auto* S = static_cast<TParseState*>(AData);
  const std::string LElement = AElement;
  // At the top nkItem is only a filler; each branch that accepts an element tests LTop as well, so
  // it is not mistaken for a real <item>.
  TNodeKind LParent = S->FKinds.empty() ? nkItem : S->FKinds.back();
  const bool LTop = S->FKinds.empty();
  if (LElement == "object") {
    if (!LTop && LParent != nkObject)
      return SetError(AError, "<object> must be at the top or in an <object>");
    if (LTop && S->FRoot) return SetError(AError, "more than one top-level <object>");
    const gchar* LClass = Attribute(ANames, AValues, "class");
    if (!LClass || !*LClass) return SetError(AError, "<object> without a class");
    const gchar* LName = Attribute(ANames, AValues, "name");
    TStoredObject* LObject;
    if (LTop) {
      S->FRoot = std::make_unique<TStoredObject>();
      LObject = S->FRoot.get();
    } else {
      S->FObjects.back()->Children.emplace_back();
      LObject = &S->FObjects.back()->Children.back();
    }
    LObject->ClassName = LClass;
    LObject->Name = LName ? LName : "";
    S->FObjects.push_back(LObject);
    S->FKinds.push_back(nkObject);
  } else if (LElement == "property") {
    if (LTop || (LParent != nkObject && LParent != nkItem))
      return SetError(AError, "<property> must be in an <object> or an <item>");
    const gchar* LName = Attribute(ANames, AValues, "name");
    if (!LName || !*LName) return SetError(AError, "<property> without a name");
    S->FPropertyOwner = LParent == nkObject ? &S->FObjects.back()->Properties : &S->FItem->Properties;
    // The entry is added with an empty value that EndElement fills in. Repeated names stay
    // separate entries, in document order.
    S->FPropertyOwner->push_back(TStoredProperty{LName, std::string()});
    S->FText.clear();
    S->FKinds.push_back(nkProperty);
  } else if (LElement == "collection") {
    if (LTop || LParent != nkObject) return SetError(AError, "<collection> must be in an <object>");
    const gchar* LName = Attribute(ANames, AValues, "name");
    if (!LName || !*LName) return SetError(AError, "<collection> without a name");
    S->FObjects.back()->Collections.push_back(TStoredCollection{LName, {}});
    S->FCollection = &S->FObjects.back()->Collections.back();
    S->FKinds.push_back(nkCollection);
  } else if (LElement == "item") {
    if (LTop || LParent != nkCollection) return SetError(AError, "<item> must be in a <collection>");
    S->FCollection->Items.emplace_back();
    S->FItem = &S->FCollection->Items.back();
    S->FKinds.push_back(nkItem);
  } else {
    SetError(AError, "unknown element <" + LElement + ">");
  }
}

void EndElement(GMarkupParseContext*, const gchar*, gpointer AData, GError**) {
  auto* S = static_cast<TParseState*>(AData);
  if (S->FKinds.empty()) return;
  TNodeKind LKind = S->FKinds.back();
  S->FKinds.pop_back();
  if (LKind == nkObject) {
    S->FObjects.pop_back();
  } else if (LKind == nkProperty) {
    // Nothing may nest in a <property>, so the last entry of the owner is still the one that this
    // element opened.
    S->FPropertyOwner->back().Value = S->FText;
    S->FText.clear();
  }
}

void Text(GMarkupParseContext*, const gchar* AText, gsize ALength, gpointer AData, GError** AError) {
  auto* S = static_cast<TParseState*>(AData);
  if (!S->FKinds.empty() && S->FKinds.back() == nkProperty) {
    // Appends, because one value can arrive in several calls, for instance when a comment splits
    // it.
    S->FText.append(AText, ALength);
    return;
  }
  for (gsize i = 0; i < ALength; ++i)
    if (!g_ascii_isspace(AText[i])) return SetError(AError, "text outside a <property>");
}

// A function-local static is built on first use, so layouts can be registered from static
// initialisers in whatever order these run.
std::map<std::string, std::string_view>& Resources() {
  static std::map<std::string, std::string_view> LResources;
  return LResources;
}

template <class T>
TComponentClass ControlClass() {
  return TComponentClass{[](TComponent* AOwner) -> TComponent* { return TComponent::Create<T>(AOwner); },
                         TComponentPropertyReader()};
}

std::map<std::string, TComponentClass>& ComponentClasses() {
  static std::map<std::string, TComponentClass> LClasses{
      {"TButton", ControlClass<TButton>()},
      {"TStatusBar", ControlClass<TStatusBar>()},
  };
  return LClasses;
}

}  // namespace

TStoredObject ParseStoredLayout(std::string_view AData, const std::string& ADescription) {
  GMarkupParser LParser{StartElement, EndElement, Text, nullptr, nullptr};
  TParseState LState;
  GMarkupParseContext* LContext =
      g_markup_parse_context_new(&LParser, GMarkupParseFlags(0), &LState, nullptr);
  TScopeGuard LFree([LContext] { g_markup_parse_context_free(LContext); });
  GError* LError = nullptr;
  // end_parse reports elements left open. It is skipped after a failed parse, so LError is set at
  // most once.
  bool LOk =
      g_markup_parse_context_parse(LContext, AData.data(), static_cast<gssize>(AData.size()), &LError) &&
      g_markup_parse_context_end_parse(LContext, &LError);
  if (!LOk) {
    std::string LText = LError ? LError->message : "unknown error";
    if (LError) g_error_free(LError);
    throw EReadError(FormatArgs(rsLayoutMalformed, ADescription, LText));
  }
  if (!LState.FRoot) throw EReadError(FormatArgs(rsLayoutMalformed, ADescription, "no <object>"));
  return std::move(*LState.FRoot);
}

// Stores only the view, not a copy of the text; registering a class again replaces its layout.
void RegisterFormResource(const std::string& AClassName, std::string_view AData) {
  Resources()[AClassName] = AData;
}

void UnregisterFormResource(const std::string& AClassName) {
  Resources().erase(AClassName);
}

const std::string_view* FindFormResource(const std::string& AClassName) {
  auto it = Resources().find(AClassName);
  return it == Resources().end() ? nullptr : &it->second;
}

void RegisterComponentClass(const std::string& AClassName, TComponentFactory AFactory,
                            TComponentPropertyReader AReadProperty) {
  ComponentClasses()[AClassName] = TComponentClass{std::move(AFactory), std::move(AReadProperty)};
}

// The pointer leads into a map node, so it stays valid when other classes are registered later.
const TComponentClass* FindComponentClass(const std::string& AClassName) {
  auto it = ComponentClasses().find(AClassName);
  return it == ComponentClasses().end() ? nullptr : &it->second;
}

// from_chars takes no plus sign, hence the skip: "+7" gives 7. It must also consume the whole
// text, so "12px", " 5" and an empty string fail, as does a number too large for int. Use AValue
// only when the result is true, since "12px" has already put 12 in it.
bool TryStoredInteger(const std::string& AText, int& AValue) {
  const char* LBegin = AText.data();
  const char* LEnd = LBegin + AText.size();
  if (LBegin != LEnd && *LBegin == '+') ++LBegin;
  auto [LPtr, LErr] = std::from_chars(LBegin, LEnd, AValue);
  return LErr == std::errc() && LPtr == LEnd && LBegin != LEnd;
}
