/*
 * Tests the three forms of UserConfig: the JSON that ToJson writes, the stored text of the
 * ignore-pattern list through store::ValueCodec, and request bodies parsed by UserConfigFromJson.
 * The first test fixes key order and shows how unset optionals are written. The second encodes the
 * list and decodes it back, including the reordered keys and spacing that jsonb returns. The third
 * runs a table of bodies, each with an expected outcome and expected field values.
 */
#include "userconfig/user_config.h"

#include <gtest/gtest.h>

namespace semsearch::userconfig {
namespace {

TEST(UserConfigTest, JsonHasTheKeysInFieldOrderAndNullsForUnset) {
  UserConfig c;
  c.ID = 7;
  c.CreatedAt = 100;
  c.UpdatedAt = 200;
  c.DeletedAt = 5;  // never written
  c.UID = "alice";
  c.DisableRAG = false;
  // The expected text has no deletedAt key, writes unset optionals as null, and writes the empty
  // FilechatConfig as "" rather than null.
  EXPECT_EQ(c.ToJson().dump(),
            R"({"id":7,"createdAt":100,"updatedAt":200,"uid":"alice","disableRAG":false,)"
            R"("ignorePatterns":null,"filechatConfig":"","enableExternalMedia":null,)"
            R"("enableLocalSync":null})");

  // The inner braces build the list's items; the first pattern has no disable flag, so it is
  // written as null.
  c.IgnorePatterns = UserConfigIgnorePatternList{{{"*.tmp", std::nullopt}, {"Photos", true}}};
  c.EnableLocalSync = true;
  auto j = c.ToJson();
  EXPECT_EQ(j["ignorePatterns"].dump(),
            R"([{"pattern":"*.tmp","disable":null},{"pattern":"Photos","disable":true}])");
  EXPECT_EQ(j["enableLocalSync"], true);

  // A list that is set but empty is written as [], unlike the null written for an unset list.
  c.IgnorePatterns = UserConfigIgnorePatternList{};
  EXPECT_EQ(c.ToJson()["ignorePatterns"].dump(), "[]");
}

TEST(UserConfigTest, PatternListTravelsThroughTheDatabaseForm) {
  using Codec = store::ValueCodec<UserConfigIgnorePatternList>;
  // The quote inside the first pattern checks that Encode escapes it in the stored text.
  UserConfigIgnorePatternList list{{{"a\"b", std::nullopt}, {"c", false}}};
  auto text = Codec::Encode(list);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"([{"pattern":"a\"b","disable":null},{"pattern":"c","disable":false}])");

  UserConfigIgnorePatternList back;
  // jsonb gives the keys back in its own order and spacing.
  ASSERT_TRUE(Codec::Decode({false, R"([{"disable": null, "pattern": "a\"b"}, {"disable": false, "pattern": "c"}])"}, &back).ok());
  // The comparison is by value, so the key order and spacing of the input don't affect the decoded
  // result.
  EXPECT_EQ(back, list);

  // A JSON null (not SQL NULL) reads as a list without patterns.
  ASSERT_TRUE(Codec::Decode({false, "null"}, &back).ok());
  EXPECT_TRUE(back.items.empty());

  // A bare object where an array is expected, and text that is not JSON, both make Decode fail.
  EXPECT_FALSE(Codec::Decode({false, "{\"pattern\":1}"}, &back).ok());
  EXPECT_FALSE(Codec::Decode({false, "not json"}, &back).ok());
}

TEST(UserConfigTest, BindsRequestBodies) {
  // Members left out of a row's initializer stay as empty optionals and an empty string, which is
  // what most rows expect.
  struct Case {
    const char* body;
    bool ok;
    std::optional<bool> disable_rag;
    std::optional<std::vector<UserConfigIgnorePattern>> patterns;
    std::string filechat;
    std::optional<bool> external;
    std::optional<bool> local_sync;
  };
  using P = std::vector<UserConfigIgnorePattern>;
  // A null field reads as unset, and a null filechatConfig reads as "". A null or {} item in the
  // list becomes a pattern with empty text. Unknown keys are ignored.
  const Case cases[] = {
      {"{}", true},
      {"null", true},
      {R"({"enableLocalSync":true})", true, {}, {}, "", {}, true},
      {R"({"disableRAG":false,"enableExternalMedia":false})", true, false, {}, "", false},
      {R"({"disableRAG":null,"ignorePatterns":null,"filechatConfig":null})", true},
      {R"({"ignorePatterns":[]})", true, {}, P{}},
      {R"({"ignorePatterns":[{"pattern":"/Photos/2020"},{"pattern":"x","disable":true,"other":1}]})",
       true, {}, P{{"/Photos/2020", std::nullopt}, {"x", true}}},
      {R"({"ignorePatterns":[null,{}]})", true, {}, P{{"", std::nullopt}, {"", std::nullopt}}},
      {R"({"filechatConfig":"{\"a\":1}","unknown":[1,2]})", true, {}, {}, R"({"a":1})"},
      // Header fields and uid are not taken from the body.
      {R"({"id":99,"createdAt":1,"updatedAt":2,"uid":"mallory"})", true},
      // Failures.
      {"", false},
      {"{", false},
      {"[]", false},
      {"\"text\"", false},
      {R"({"disableRAG":"yes"})", false},
      {R"({"enableLocalSync":1})", false},
      {R"({"ignorePatterns":{"pattern":"a"}})", false},
      {R"({"ignorePatterns":["a"]})", false},
      {R"({"ignorePatterns":[{"pattern":5}]})", false},
      {R"({"ignorePatterns":[{"pattern":"a","disable":"no"}]})", false},
      {R"({"filechatConfig":3})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = UserConfigFromJson(c.body);
    // When the outcome doesn't match, the parser's error message is printed to show why a body was
    // rejected.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    // Rows expected to fail check only the ok flag.
    if (!c.ok) continue;
    // ID, CreatedAt and UID stay zero or empty in every accepted row, including the row whose body
    // sends them.
    EXPECT_EQ(r->ID, 0u);
    EXPECT_EQ(r->CreatedAt, 0);
    EXPECT_EQ(r->UID, "");
    EXPECT_EQ(r->DisableRAG, c.disable_rag);
    // Presence is checked on its own, so an unset list and a set but empty list are told apart.
    ASSERT_EQ(r->IgnorePatterns.has_value(), c.patterns.has_value());
    if (c.patterns) {
      EXPECT_EQ(r->IgnorePatterns->items, *c.patterns);
    }
    EXPECT_EQ(r->FilechatConfig, c.filechat);
    EXPECT_EQ(r->EnableExternalMedia, c.external);
    EXPECT_EQ(r->EnableLocalSync, c.local_sync);
  }
}

}  // namespace
}  // namespace semsearch::userconfig
