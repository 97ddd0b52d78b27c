// Stored window layouts: the text form compiled into the program, its parsed
// tree, and the registries that map class names to layouts and to component
// classes.
//
// A layout is XML:
//   <object class="TForm1" name="Form1">
//     <property name="Caption">Form1</property>
//     <object class="TButton" name="Button1"> ... </object>
//     <collection name="Panels"><item><property name="Width">50</property></item></collection>
//   </object>
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"
#include "Streams.h"

// A stored layout that cannot be read or applied raises EReadError (from
// Streams.h): one class of that name in the program, not two that the linker
// would merge.

struct TStoredProperty {
  std::string Name;
  std::string Value;
};

struct TStoredItem {
  std::vector<TStoredProperty> Properties;
};

struct TStoredCollection {
  std::string Name;
  std::vector<TStoredItem> Items;
};

struct TStoredObject {
  std::string ClassName;
  std::string Name;
  std::vector<TStoredProperty> Properties;
  std::vector<TStoredCollection> Collections;
  std::vector<TStoredObject> Children;
};

// Parses a layout; ADescription names it in the error message.
TStoredObject ParseStoredLayout(std::string_view AData, const std::string& ADescription);

// Layouts are found by the class name of the form they describe. The data must
// outlive the program's use of it (it is normally a constant compiled in).
void RegisterFormResource(const std::string& AClassName, std::string_view AData);
void UnregisterFormResource(const std::string& AClassName);
// Null when no layout is registered for the class.
const std::string_view* FindFormResource(const std::string& AClassName);

// Creates a component of one class with the given owner, through its
// Create factory.
using TComponentFactory = std::function<TComponent*(TComponent* AOwner)>;

// Applies one stored property to a component that is not a control (a
// non-visual component placed on a form); false for an unknown property.
using TComponentPropertyReader =
    std::function<bool(TComponent* AComponent, const std::string& AName, const std::string& AValue)>;

struct TComponentClass {
  TComponentFactory Factory;
  TComponentPropertyReader ReadProperty;
};

// The platform's own control classes are always known; others register here.
// Controls read their properties themselves and need no property reader.
void RegisterComponentClass(const std::string& AClassName, TComponentFactory AFactory,
                            TComponentPropertyReader AReadProperty = TComponentPropertyReader());
// Null when the class is unknown.
const TComponentClass* FindComponentClass(const std::string& AClassName);

// Parses a whole decimal integer, as stored in a layout; false when AText is
// not one.
bool TryStoredInteger(const std::string& AText, int& AValue);
