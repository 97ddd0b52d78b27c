/*
 * Tests the reading of stored layouts without creating any form. XML text is parsed into a tree of
 * objects, properties, collections and items, malformed text must raise EReadError with a telling
 * message, integers are converted strictly, and layouts are found by class name. The layout
 * registry outlives a single test, so the test that adds an entry also takes it out again.
 */
#include "FormStream.h"

#include <gtest/gtest.h>

#include <string>

TEST(FormStream, ParsesObjectsPropertiesAndCollections) {
  TStoredObject LRoot = ParseStoredLayout(R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- a comment -->
<object class="TForm1" name="Form1">
  <property name="Caption">  two  blanks &lt;kept&gt; </property>
  <property name="Empty"/>
  <object class="TStatusBar" name="StatusBar1">
    <collection name="Panels">
      <item><property name="Width">200</property><property name="Text">Z&#xFC;rich</property></item>
      <item/>
    </collection>
  </object>
  <object class="TButton" name="Button1"><property name="Left">528</property></object>
</object>)",
                                          "TForm1");
  EXPECT_EQ("TForm1", LRoot.ClassName);
  EXPECT_EQ("Form1", LRoot.Name);
  ASSERT_EQ(2u, LRoot.Properties.size());
  EXPECT_EQ("Caption", LRoot.Properties[0].Name);
  // Blanks inside a property are data, at its ends as well as doubled, whereas the indentation
  // between elements is dropped without complaint. The entities come back as plain angle brackets.
  EXPECT_EQ("  two  blanks <kept> ", LRoot.Properties[0].Value);
  // A property element without content is still kept as an entry.
  EXPECT_EQ("Empty", LRoot.Properties[1].Name);
  EXPECT_EQ("", LRoot.Properties[1].Value);
  ASSERT_EQ(2u, LRoot.Children.size());
  const TStoredObject& LBar = LRoot.Children[0];
  EXPECT_EQ("TStatusBar", LBar.ClassName);
  ASSERT_EQ(1u, LBar.Collections.size());
  EXPECT_EQ("Panels", LBar.Collections[0].Name);
  ASSERT_EQ(2u, LBar.Collections[0].Items.size());
  ASSERT_EQ(2u, LBar.Collections[0].Items[0].Properties.size());
  // The character reference FC is decoded to its code point and stored as the UTF-8 bytes C3 BC.
  EXPECT_EQ("Z\xC3\xBCrich", LBar.Collections[0].Items[0].Properties[1].Value);
  // An item without properties keeps its place in the collection; dropping it would shift the
  // items after it.
  EXPECT_TRUE(LBar.Collections[0].Items[1].Properties.empty());
  EXPECT_EQ("Button1", LRoot.Children[1].Name);
  EXPECT_EQ("528", LRoot.Children[1].Properties[0].Value);
}

TEST(FormStream, MalformedLayoutsAreRefused) {
  struct TCase {
    const char* Layout;
    const char* Reason;  // expected in the message
  };
  const TCase LCases[] = {
      {"", "empty"},
      {"<!-- nothing -->", "no <object>"},
      {"<object class=\"A\"><property name=\"x\">1</object>", ""},
      {"<object class=\"A\"/><object class=\"B\"/>", "more than one top-level <object>"},
      {"<object name=\"A\"/>", "<object> without a class"},
      {"<object class=\"A\"><widget/></object>", "unknown element <widget>"},
      {"<property name=\"x\">1</property>", "<property> must be in an <object> or an <item>"},
      {"<object class=\"A\"><property>1</property></object>", "<property> without a name"},
      {"<object class=\"A\"><item/></object>", "<item> must be in a <collection>"},
      {"<object class=\"A\">stray text</object>", "text outside a <property>"},
      {"<object class=\"A\"><property name=\"x\"><object class=\"B\"/></property></object>",
       "<object> must be at the top or in an <object>"},
  };
  for (const TCase& LCase : LCases) {
    try {
      // The class name passed here has to turn up in the message prefix checked below.
      ParseStoredLayout(LCase.Layout, "TTest");
      // Without this line a layout that is wrongly accepted would let the test pass.
      ADD_FAILURE() << "accepted: " << LCase.Layout;
    } catch (const EReadError& E) {
      // With position 0, rfind tries only the start of the message, so a result of 0 means that it
      // begins with this prefix.
      EXPECT_EQ(0u, E.Message().rfind("Stored layout of TTest is malformed: ", 0)) << E.Message();
      EXPECT_NE(std::string::npos, E.Message().find(LCase.Reason)) << E.Message();
    }
  }
}

TEST(FormStream, StoredIntegers) {
  struct TCase {
    const char* Text;
    bool Valid;
    int Value;
  };
  // The whole text must be a decimal number with an optional sign: a blank on either side, a unit,
  // a hex prefix or a lone sign is refused, and 99999999999 does not fit into a 32-bit int.
  const TCase LCases[] = {{"0", true, 0},   {"642", true, 642}, {"-1", true, -1},
                          {"+7", true, 7},  {"", false, 0},     {"12px", false, 0},
                          {" 1", false, 0}, {"1 ", false, 0},   {"99999999999", false, 0},
                          {"+", false, 0},  {"0x10", false, 0}};
  for (const TCase& LCase : LCases) {
    // A start value that no case expects shows that the result was really written; starting from 0
    // would hide that for "0".
    int LValue = -12345;
    EXPECT_EQ(LCase.Valid, TryStoredInteger(LCase.Text, LValue)) << LCase.Text;
    if (LCase.Valid) {
      EXPECT_EQ(LCase.Value, LValue) << LCase.Text;
    }
  }
}

TEST(FormStream, ResourcesAreFoundByClassName) {
  EXPECT_EQ(nullptr, FindFormResource("TNoSuchForm"));
  RegisterFormResource("TRegisteredForm", "<object class=\"TRegisteredForm\"/>");
  // ASSERT ends the test here on null, since the next line dereferences the pointer.
  ASSERT_NE(nullptr, FindFormResource("TRegisteredForm"));
  EXPECT_EQ("<object class=\"TRegisteredForm\"/>", *FindFormResource("TRegisteredForm"));
  UnregisterFormResource("TRegisteredForm");
  EXPECT_EQ(nullptr, FindFormResource("TRegisteredForm"));
  EXPECT_NE(nullptr, FindComponentClass("TButton"));
  EXPECT_NE(nullptr, FindComponentClass("TStatusBar"));
  // TEdit stands for a class that layouts cannot use; a form layout naming it fails with "class
  // TEdit not found".
  EXPECT_EQ(nullptr, FindComponentClass("TEdit"));
}
