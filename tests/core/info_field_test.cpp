#include "core/info_field.h"

#include "core/error.h"
#include "core/ini_file.h"
#include "core/tcpip_serial_block.h"
#include "core/tdms.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

SInfoFieldOption Option(const std::string& name, uint16_t type) {
  return SInfoFieldOption::FromNameAndType(name, type);
}

}  // namespace

TEST(InfoField, FormatAndParseByKind) {
  struct Case {
    uint16_t type;
    std::string input;
    std::string formatted;
  };
  const std::vector<Case> cases = {
      {kInfoText, "abc", "abc"},
      {kInfoChoice | kInfoRequired, "red", "red"},
      {kInfoChoiceIndex, " 12 ", "12"},
      {kInfoChoiceIndex, " 12xyz", ""},  // no index reads: none, never 0
      {kInfoChoiceIndex, "abc", ""},
      {kInfoChoiceIndex, "", ""},
      {kInfoNumber, "3.14159265", "3.14159265"},  // digits that read back equal
      {kInfoNumber, "1234567", "1234567"},
      {kInfoNumber, "0.123456789", "0.123456789"},
      {kInfoNumber, "1e-3", "0.001"},
      {kInfoNumber, "0", "0"},
      {kInfoNumber, "x", ""},
      {kInfoNumber, "3,5", ""},
      {kInfoNumber, "1.5 mM", ""},
      {kInfoNumber, "", ""},
      {kInfoMemo, "a\nb", "a\nb"},
      {0, "raw", ""},  // loaded, not merged
      {0x200, "raw", ""},
  };
  for (const auto& c : cases) {
    SInfoField f("f", c.type);
    f.ParseValue(c.input);
    EXPECT_EQ(f.FormatValue(), c.formatted) << "type " << c.type << " input " << c.input;
  }
}

TEST(InfoFieldOption, DefinitionAndIniTexts) {
  auto number = Option("Temp", kInfoNumber | kInfoRequired);
  number.upperValue = 1.0;
  EXPECT_EQ(number.ToIniText(), "129,0,1");
  auto text = Option("Name", kInfoText);
  text.upperValue = 255.9;
  EXPECT_EQ(text.ToIniText(), "16,255");
  EXPECT_EQ(Option("Notes", kInfoMemo).ToIniText(), "256,");
  auto choice = Option("Color", kInfoChoice | kInfoRequired);
  choice.choices = {"a", "b"};
  EXPECT_EQ(choice.ToIniText(), "33,a,b");

  SInfoFieldOption read;
  read.FromIniText("32,red, green;blue");
  EXPECT_EQ(read.type, kInfoChoice);
  EXPECT_EQ(read.choices, (std::vector<std::string>{"red", "green", "blue"}));
  read.FromIniText("129 , -2.5,7");
  EXPECT_EQ(read.type, kInfoNumber | kInfoRequired);
  EXPECT_EQ(read.lowerValue, -2.5);
  EXPECT_EQ(read.upperValue, 7.0);

  // A text that does not begin with a number: the parser's error, values kept.
  EXPECT_THROW(read.FromIniText("x,1,2"), SConvertError);
  EXPECT_EQ(read.upperValue, 7.0);

  SInfoFieldOption t = Option("t", kInfoText);
  t.ParseDefinition("abc");
  EXPECT_EQ(t.upperValue, 255.0);
  t.ParseDefinition("40");
  EXPECT_EQ(t.upperValue, 40.0);
  SInfoFieldOption n = Option("n", kInfoNumber);
  n.ParseDefinition("5");
  EXPECT_EQ(n.lowerValue, 5.0);
  EXPECT_EQ(n.upperValue, 1.0);
  SInfoFieldOption c = Option("c", kInfoChoiceIndex);
  c.ParseDefinition("");
  EXPECT_TRUE(c.choices.empty());

  // A number's unit is the definition's third piece, and comes back with it.
  SInfoFieldOption k;
  k.FromIniText("128,2,400, K");
  EXPECT_EQ(k.lowerValue, 2.0);
  EXPECT_EQ(k.upperValue, 400.0);
  EXPECT_EQ(k.thirdText, "K");
  EXPECT_EQ(k.ToIniText(), "128,2,400,K");
  k.ParseDefinition("0,1");
  EXPECT_EQ(k.thirdText, "");
  EXPECT_EQ(k.ToIniText(), "128,0,1");
}

TEST(InfoFields, MergeDefinitions) {
  SInfoFieldOptions defs;
  defs.options.push_back(Option("Color", kInfoChoice));
  defs.options.back().choices = {"a", "b", "c", "b"};
  defs.options.push_back(Option("Size", kInfoNumber));
  defs.options.push_back(Option("Missing", kInfoText));

  SInfoFields loaded;  // as read from an ini section: kind 0, value in the text
  loaded.fields = {SInfoField("Size", 0), SInfoField("Dropped", 0), SInfoField("Color", 0)};
  loaded.fields[0].text = "2.5";
  loaded.fields[2].text = "b";
  SInfoFields converted = loaded;
  converted.MergeDefinitions(defs, true);
  ASSERT_EQ(converted.fields.size(), 3u);
  EXPECT_EQ(converted.fields[0].name, "Color");
  EXPECT_EQ(converted.fields[0].text, "b");
  EXPECT_EQ(converted.fields[0].integer, 3);  // the last equal choice
  EXPECT_EQ(converted.fields[1].number, 2.5);
  EXPECT_EQ(converted.fields[2].type, kInfoText);
  EXPECT_EQ(converted.fields[2].text, "");

  // Merged again (the runner merges the settings' list, the server a
  // client's experiment): typed values stay, whatever their kind.
  SInfoFieldOptions more = defs;
  more.options.push_back(Option("Rack", kInfoChoiceIndex));
  converted.fields.emplace_back("Rack", kInfoChoiceIndex).integer = 2;
  converted.fields[1].number = 0.123456789;
  converted.MergeDefinitions(more, true);
  EXPECT_EQ(converted.fields[0].text, "b");
  EXPECT_EQ(converted.fields[0].integer, 3);
  EXPECT_EQ(converted.fields[1].number, 0.123456789);
  EXPECT_EQ(converted.fields[3].integer, 2);
  // A number whose definition became a text reads as its text.
  more.options[1] = Option("Size", kInfoText);
  converted.MergeDefinitions(more, true);
  EXPECT_EQ(converted.fields[1].text, "0.123456789");

  loaded.fields[2].text = "zzz";
  loaded.MergeDefinitions(defs, true);
  EXPECT_EQ(loaded.fields[0].integer, -1);  // no equal choice: none, not the first
  EXPECT_TRUE(loaded.fields[0].Unreadable());

  // Without conversion the old field is kept as it is, type word included.
  SInfoFields kept;
  kept.fields = {SInfoField("Size", kInfoText)};
  kept.fields[0].text = "big";
  kept.fields[0].changeWord = 2;
  kept.MergeDefinitions(defs, false);
  EXPECT_EQ(kept.fields[1].type, kInfoText);
  EXPECT_EQ(kept.fields[1].text, "big");
  EXPECT_EQ(kept.fields[1].changeWord, 2);
}

TEST(InfoFields, WriteSection) {
  SInfoFields f;
  f.fields = {SInfoField("raw", 0), SInfoField("memo", kInfoMemo | kInfoRequired),
              SInfoField("n", kInfoNumber)};
  f.fields[1].text = "x\ny";
  f.fields[2].number = 0.5;
  std::ostringstream out;
  f.WriteSection(out, "sample_info");
  EXPECT_EQ(out.str(), "\n[sample_info]\nraw = \nmemo = x\ny\nn = 0.5\n");
}

TEST(InfoFields, SerialItemsRoundTrip) {
  SInfoFieldOptions defs;
  defs.options.push_back(Option("Color", kInfoChoice | kInfoRequired));
  defs.options[0].choices = {"red", "green"};
  defs.options[0].secondText = "s";
  defs.options[0].secondNumber = 2.5;
  defs.options[0].secondInteger = -3;
  defs.options[0].lowerValue = 1;
  defs.options[0].upperValue = 9;
  defs.options[0].thirdText = "t";
  defs.options.push_back(Option("Size", kInfoNumber));
  SSerialBlock block(7);
  defs.Serialize(block, false);
  SInfoFieldOptions back;
  back.options.resize(5);
  EXPECT_EQ(back.Deserialize(block), 1);
  ASSERT_EQ(back.options.size(), 2u);
  const auto& o = back.options[0];
  EXPECT_EQ(o.name, "Color");
  EXPECT_EQ(o.type, kInfoChoice | kInfoRequired);
  EXPECT_EQ(o.choices, defs.options[0].choices);
  EXPECT_EQ(o.secondText, "s");
  EXPECT_EQ(o.secondNumber, 2.5);
  EXPECT_EQ(o.secondInteger, -3);
  EXPECT_EQ(o.lowerValue, 1.0);
  EXPECT_EQ(o.upperValue, 9.0);
  EXPECT_EQ(o.thirdText, "t");
  EXPECT_EQ(o.itemMarkers.Get(8), 1);
  back.ClearChanges();
  EXPECT_EQ(back.changeWord, 0);
  EXPECT_EQ(back.options[0].itemMarkers.Get(8), 0);

  SInfoFields values;
  values.fields = {SInfoField("a", 0x8010), SInfoField("b", kInfoNumber)};
  values.fields[0].text = "hello";
  values.fields[1].number = -1.25;
  values.fields[1].integer = 42;
  SSerialBlock vb(1);
  values.Serialize(vb, false);
  SInfoFields vback;
  EXPECT_EQ(vback.Deserialize(vb), 1);
  ASSERT_EQ(vback.fields.size(), 2u);
  EXPECT_EQ(vback.fields[0].type, 0x8010);  // sign-extended on the wire, 16 bits back
  EXPECT_EQ(vback.fields[0].text, "hello");
  EXPECT_EQ(vback.fields[1].number, -1.25);
  EXPECT_EQ(vback.fields[1].integer, 42);
}

TEST(InfoFields, ListApplicationRules) {
  // Changed-only: index item, then the record.
  SInfoFields target;
  target.fields = {SInfoField("a", kInfoText), SInfoField("b", kInfoText)};
  SInfoField changed("b", kInfoText);
  changed.text = "new";
  SSerialBlock record(2);
  changed.Serialize(record, false);

  struct Case {
    std::string what;
    SItemList items;
    int32_t answer;
    std::string textOfB;
    size_t size;
  };
  SSerialBlock shortIndex(1, "ab");
  const std::vector<Case> cases = {
      {"index then record", {UIntItem(1, 1), record}, 1, "new", 2},
      {"record without index is skipped", {record}, 0, "", 2},
      {"index past the end is skipped", {UIntItem(1, 5), record}, 0, "", 2},
      {"index after a count is ignored", {UIntItem(0, 1), UIntItem(1, 1), record}, 1, "", 1},
      {"count larger than the records present fails", {UIntItem(0, 1000000)}, 2, "", 2},
      {"short index fails", {shortIndex, record}, 2, "", 2},
  };
  for (const auto& c : cases) {
    SInfoFields t = target;
    SSerialBlock block(0);
    STCPIPSerialBlock::PackItems(block, c.items);
    EXPECT_EQ(t.Deserialize(block), c.answer) << c.what;
    ASSERT_EQ(t.fields.size(), c.size) << c.what;
    if (c.size > 1) {
      EXPECT_EQ(t.fields[1].text, c.textOfB) << c.what;
    }
  }

  // A record item too short: marker 2, bit 2, and the application stops.
  SInfoField f;
  SSerialBlock bad(0);
  STCPIPSerialBlock::PackItems(bad, {TextItem(0, "x"), SSerialBlock(3, "abc"), TextItem(2, "late")});
  EXPECT_EQ(f.Deserialize(bad), 2);
  EXPECT_EQ(f.name, "x");
  EXPECT_EQ(f.itemMarkers.Get(0), 1);
  EXPECT_EQ(f.itemMarkers.Get(3), 2);
  EXPECT_EQ(f.text, "");
  // ...and the failure is visible in the list's answer.
  SInfoFields list;
  list.fields.resize(1);
  SSerialBlock lb(0);
  bad.Id = 2;
  STCPIPSerialBlock::PackItems(lb, {UIntItem(1, 0), bad});
  EXPECT_EQ(list.Deserialize(lb), 3);

  // Changed-only serialisation writes only records with a change word.
  SInfoFields src;
  src.fields = {SInfoField("a", kInfoText), SInfoField("b", kInfoText)};
  src.itemMarkers.Set(0, 0);
  src.fields[1].changeWord = 2;
  src.fields[1].itemMarkers.Set(2, 1);
  src.fields[1].text = "t";
  SSerialBlock out(0);
  src.Serialize(out, true);
  SItemList items;
  STCPIPSerialBlock::UnpackItems(out, items);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Id, 1);
  EXPECT_EQ(items[1].Id, 2);
  SItemList inner;
  STCPIPSerialBlock::UnpackItems(items[1], inner);
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].Id, 2);
}

TEST(InfoFields, IniSections) {
  SIniFileEx ini("");
  ini.LoadFromText(
      "[sample_info]\n"
      "notes = **T**\n"
      "notes_0 = first line\n"
      "notes_1 = second line\n"
      "notes_2 = *****\n"
      "footnotes = small\n"
      "other_1 = stays\n");
  SInfoFields f;
  f.fields.resize(4);  // replaced
  f.LoadFromIni(ini, "sample_info");
  ASSERT_EQ(f.fields.size(), 3u);
  EXPECT_EQ(f.fields[0].name, "notes");
  EXPECT_EQ(f.fields[0].type, kInfoMemo);
  EXPECT_EQ(f.fields[0].text, "first line\nsecond line");
  EXPECT_EQ(f.fields[1].name, "footnotes");
  EXPECT_EQ(f.fields[1].type, 0);
  EXPECT_EQ(f.fields[1].text, "small");
  EXPECT_EQ(f.fields[2].name, "other_1");

  // Saving: the section is replaced; memos (required ones too) as text lines,
  // an unmerged field as an empty value.
  SInfoFields out;
  out.fields = {SInfoField("memo", kInfoMemo | kInfoRequired), SInfoField("raw", 0),
                SInfoField("n", kInfoNumber)};
  out.fields[0].text = "a\nb";
  out.fields[1].text = "ignored";
  out.fields[2].number = 2.5;
  out.SaveToIni(ini, "sample_info");
  EXPECT_FALSE(ini.ValueExists("sample_info", "footnotes"));
  EXPECT_EQ(ini.ReadString("sample_info", "memo", "?"), "**T**");
  EXPECT_EQ(ini.ReadString("sample_info", "memo_1", "?"), "b");
  EXPECT_EQ(ini.ReadString("sample_info", "raw", "?"), "");
  EXPECT_EQ(ini.ReadString("sample_info", "n", "?"), "2.5");
  SInfoFields back;
  back.LoadFromIni(ini, "sample_info");
  ASSERT_EQ(back.fields.size(), 3u);
  EXPECT_EQ(back.fields[0].text, "a\nb");
}

TEST(InfoFields, TdmsProperties) {
  SInfoFields f;
  f.fields = {SInfoField("m", kInfoMemo), SInfoField("n", kInfoNumber)};
  f.fields[0].text = "a\nb";
  f.fields[1].number = 0.25;
  EXPECT_EQ(f.WriteTdmsProperties(),
            MakeTdmsStringProperty("m", "a\nb") + MakeTdmsStringProperty("n", "0.25"));
}

// A run's end lays the runner's sample information over the experiment's.
TEST(InfoField, OverlayKeepsHeldValuesWhereTheOtherHasNone) {
  auto fields = [](std::initializer_list<std::pair<const char*, const char*>> list) {
    SInfoFields f;
    for (const auto& [name, text] : list) f.fields.emplace_back(name, kInfoText).text = text;
    return f;
  };
  SInfoFields held = fields({{"sample", "abc"}, {"solvent", "water"}});
  SInfoField& mass = held.fields.emplace_back("mass", kInfoNumber);
  mass.number = 5;
  SInfoFields over = fields({{"sample", ""}, {"solvent", "toluene"}, {"operator", ""}});
  over.fields.emplace_back("mass", kInfoNumber);  // 0 and no text: no value
  held.Overlay(over);
  std::vector<std::string> seen;
  for (const SInfoField& f : held.fields) seen.push_back(f.name + "=" + f.FormatValue());
  EXPECT_EQ(seen,
            (std::vector<std::string>{"sample=abc", "solvent=toluene", "mass=5", "operator="}));
}

// A sample field as the lab wrote it in the settings: what every copy of a
// run carries (header, TDMS, the stream's header and the clients' items all
// take FormatValue), what is named, and what the settings file keeps.
TEST(InfoFields, TextsThatDoNotReadAreNamedAndLeftEmptyInCopies) {
  struct Case {
    uint16_t kind;
    std::string written;  // in the settings file
    std::string copied;   // FormatValue: every copy of a run
    bool named;           // in UnreadableValues
  };
  const std::vector<Case> cases = {
      {kInfoNumber, "3,5", "", true},
      {kInfoNumber, "abc", "", true},
      {kInfoNumber, "", "", false},
      {kInfoNumber, "0.123456789", "0.123456789", false},
      {kInfoNumber, "1e-3", "0.001", false},
      {kInfoNumber, " 7 ", "7", false},
      {kInfoChoice, "green", "green", false},
      {kInfoChoice, "purple", "purple", true},  // the lab's own words, named
      {kInfoChoice, "", "", false},
      {kInfoChoiceIndex, "1", "1", false},
      {kInfoChoiceIndex, "x", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    SInfoFieldOptions defs;
    defs.options.push_back(Option("f", c.kind));
    defs.options.back().choices = {"red", "green"};
    SIniFileEx ini("");
    ini.LoadFromText("[sample_info]\nf = " + c.written + "\n");
    SInfoFields fields;
    fields.LoadFromIni(ini, "sample_info");
    fields.MergeDefinitions(defs, true);
    fields.MergeDefinitions(defs, true);  // as the runner and the server both do
    ASSERT_EQ(fields.fields.size(), 1u);
    EXPECT_EQ(fields.fields[0].FormatValue(), c.copied);
    EXPECT_EQ(fields.WriteTdmsProperties(), MakeTdmsStringProperty("f", c.copied));
    std::ostringstream header;
    fields.WriteSection(header, "sample_info");
    EXPECT_EQ(header.str(), "\n[sample_info]\nf = " + c.copied + "\n");
    const auto named = fields.UnreadableValues();
    EXPECT_EQ(named.size(), c.named ? 1u : 0u);
    if (c.named) {
      EXPECT_NE(named[0].find("\"f\" = \"" + c.written + "\""), std::string::npos) << named[0];
    }
    // The settings keep what the lab wrote; an empty field stays empty.
    SIniFileEx settings("");
    fields.SaveToIni(settings, "sample_info");
    const std::string kept = settings.ReadString("sample_info", "f", "?");
    EXPECT_EQ(kept, c.named ? c.written : c.copied);
    // Through the clients' items and back, nothing turns into a value.
    SSerialBlock block(0);
    fields.Serialize(block, false);
    SInfoFields peer;
    peer.Deserialize(block);
    ASSERT_EQ(peer.fields.size(), 1u);
    EXPECT_EQ(peer.fields[0].FormatValue(), c.copied);
    EXPECT_EQ(peer.fields[0].HasValue(), !c.written.empty());
  }
}

// A number field's definition may name its unit ("0,1000,mM"): the value is
// then read bare or with that unit, and with no other.
TEST(InfoFields, ANumberReadsInItsDefinitionsUnit) {
  SInfoFieldOptions defs;
  defs.options.push_back(Option("concentration", kInfoNumber));
  defs.options.back().ParseDefinition("0,1000,mM");
  ASSERT_EQ(defs.options.back().thirdText, "mM");
  for (const auto& [written, copied] : std::vector<std::pair<std::string, std::string>>{
           {"0.7", "0.7"}, {"0.7 mM", "0.7"}, {"0.7 K", ""}, {"0.7mM", "0.7"}}) {
    SCOPED_TRACE(written);
    SInfoFields fields;
    fields.fields.emplace_back("concentration", 0).text = written;
    fields.MergeDefinitions(defs, true);
    EXPECT_EQ(fields.fields.at(0).FormatValue(), copied);
    EXPECT_EQ(fields.UnreadableValues().size(), copied.empty() ? 1u : 0u);
  }
}
