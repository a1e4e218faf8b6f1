/*
 * Checks the enumerated option-value types through a table of cases. Each case gives a value
 * object, the type name it reports, the words it must accept, one word it must refuse and the
 * exact refusal message. The table test drives every case the same way: it sets each accepted word
 * in turn and reads it back, then tries the rejected word and checks that the last accepted word
 * is still stored. Separate tests cover case folding, which only the two linter types perform, and
 * the comma-separated resource type list, whose update is all or nothing.
 */
#include "cli/flag_types.h"

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vyn::cli {
namespace {

// One table row, with the value held through the FlagValue interface so that one loop can drive
// every concrete type.
struct Case {
  std::shared_ptr<FlagValue> value;
  std::string type;
  std::vector<std::string> accepted;
  std::string rejected;
  std::string error;
};

// Each rejected word differs from an accepted one only by case or spelling, e.g. "Model" against
// "model". The two linter types quote the lowercased word in their message ("XML" is reported as
// "xml"), and only the linter output format message ends with a period.
std::vector<Case> cases() {
  return {
      {std::make_shared<ResourceType>(),
       "ResourceType",
       {"metric", "semantic_model", "saved_query", "source", "analysis", "default", "exposure",
        "test", "seed", "snapshot", "model", "all"},
       "Model",
       "unknown resource type: Model. Valid values are one of \"metric\", \"semantic_model\", "
       "\"saved_query\", \"source\", \"analysis\", \"default\", \"exposure\", \"test\", \"seed\", "
       "\"snapshot\", \"model\", \"all\""},
      {std::make_shared<IndirectSelectionType>(),
       "IndirectSelectionType",
       {"eager", "cautious", "buildable", "empty"},
       "lazy",
       "unknown indirect selection type: lazy. Valid values are one of \"eager\", \"cautious\", "
       "\"buildable\", \"empty\""},
      {std::make_shared<ShowOutputType>(),
       "ShowOutputType",
       {"json", "text"},
       "yaml",
       "unknown output type: yaml. Valid values are one of \"json\", \"text\""},
      {std::make_shared<OutputType>(),
       "OutputType",
       {"json", "name", "path", "selector"},
       "text",
       "unknown output type: text. Valid values are one of \"json\", \"name\", \"path\", "
       "\"selector\""},
      {std::make_shared<SqlfluffOutputFormat>("human"),
       "SqlfluffOutputFormat",
       {"human", "json", "yaml", "github-annotation", "github-annotation-native", "none"},
       "XML",
       "unknown format: xml. Valid values are one of \"human\", \"json\", \"yaml\", "
       "\"github-annotation\", \"github-annotation-native\", \"none\"."},
      {std::make_shared<SqlfluffTemplater>(),
       "SqlfluffTemplater",
       {"raw", "jinja", "python", "placeholder", "vyn"},
       "Jinja2",
       "unknown templater: jinja2. Valid values are one of \"raw\", \"jinja\", \"python\", "
       "\"placeholder\", \"vyn\""},
  };
}

TEST(FlagTypes, AcceptTheirWordsAndRejectOthersUnchanged) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(c.value->Type(), c.type);
    for (const auto& word : c.accepted) {
      // ASSERT ends the whole test, not just this case, when an accepted word is refused.
      ASSERT_TRUE(c.value->Set(word)) << word;
      EXPECT_EQ(c.value->String(), word);
    }
    auto rejected = c.value->Set(c.rejected);
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().message(), c.error);
    // A refused word leaves the stored value untouched, so it still reads as the last accepted
    // word, e.g. "all" for ResourceType.
    EXPECT_EQ(c.value->String(), c.accepted.back());
  }
}

// "VYN" is stored as "vyn" and "JSON" as "json", while ResourceType and ShowOutputType refuse
// upper-case spellings outright.
TEST(FlagTypes, CaseFoldingOnlyForTheLinterTypes) {
  SqlfluffTemplater templater;
  ASSERT_TRUE(templater.Set("VYN"));
  EXPECT_EQ(templater.String(), "vyn");
  SqlfluffOutputFormat format("human");
  // The constructor argument is the value String reports before any Set.
  EXPECT_EQ(format.String(), "human");
  ASSERT_TRUE(format.Set("JSON"));
  EXPECT_EQ(format.String(), "json");

  ResourceType type;
  EXPECT_FALSE(type.Set("MODEL"));
  ShowOutputType output;
  EXPECT_FALSE(output.Set("JSON"));
}

// Set splits on commas and trims spaces, so "model, test" gives two items, and String rejoins them
// with bare commas.
TEST(FlagTypes, ResourceTypeListSplitsTrimsAndReplacesWhole) {
  ResourceTypeList list;
  EXPECT_EQ(list.Type(), "ResourceTypeList");
  // A fresh list is empty and prints as the empty string.
  EXPECT_EQ(list.String(), "");
  ASSERT_TRUE(list.Set("model, test"));
  EXPECT_THAT(list.Items(), testing::ElementsAre("model", "test"));
  EXPECT_EQ(list.String(), "model,test");

  // All or nothing: an empty piece is a rejected word and the list stays as it was.
  auto bad = list.Set("seed,,test");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), testing::StartsWith("unknown resource type: . Valid"));
  EXPECT_EQ(list.String(), "model,test");
  // A misspelt word fails the same way and also leaves the list unchanged.
  EXPECT_FALSE(list.Set("seed,nope"));
  EXPECT_EQ(list.String(), "model,test");

  // A successful Set replaces the whole list rather than appending, so only "snapshot" remains.
  ASSERT_TRUE(list.Set("snapshot"));
  EXPECT_EQ(list.String(), "snapshot");
}

}  // namespace
}  // namespace vyn::cli
