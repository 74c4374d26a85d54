#include "app/account/uvo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillory::account::uvo {
namespace {

TEST(UvoPlain, LowerCasedWordsJoinedBySingleSpaces) {
  EXPECT_EQ(plain("Pay now!"), "pay now");
  EXPECT_EQ(plain("E-mail address:"), "e mail address");
  EXPECT_EQ(plain("  Größe\u00a0\u00a0Ä2 "), "größe ä2");
  EXPECT_EQ(plain("Schritt \u0663"), "schritt \u0663");
  EXPECT_EQ(plain(""), "");
  EXPECT_EQ(plain("…!? -"), "");
}

TEST(UvoSearchLabel, PrefixesOfThePlainForm) {
  for (const char* label : {"Search", "Pesquisar", "Type to search…", "Filter results", "Buscar", "Select a date",
                            "Escolha", "Digite aqui", "Choose file", "Procurar", "Filtrar", "Selecione"}) {
    EXPECT_TRUE(search_label(label)) << label;
  }
  for (const char* label : {"Researcher", "Save", "", "Type", "Find"}) EXPECT_FALSE(search_label(label)) << label;
}

TEST(UvoNamed, ShortLabelsOnlyInQuotesLongerOnesAsWholeWords) {
  struct Case {
    const char* goal;
    const char* label;
    const char* context;
    bool named;
  };
  const Case cases[] = {
      {"Click \"Go\"", "Go", "", true},
      {"go to settings", "Go", "", false},
      {"press 'ok' then leave", "OK", "", true},
      {"press \u201cOK\u201d", "OK", "", true},
      {"press \u2018OK\u2019", "OK", "", true},
      {"press \u00abOK\u00bb", "OK", "", true},
      {"press \"OK\u201d", "OK", "", false},
      {"Save all changes", "Save", "", true},
      {"Save all changes", "Sav", "", false},
      {"Enter the e-mail address", "E-mail address:", "", true},
      {"fill in the shipping city", "Text", "Shipping city", true},
      {"look up the shipping city", "Search", "Shipping city", false},
      {"type to search for kittens", "Type to search…", "Toolbar", true},
      {"anything", "!!", "", false},
      {"", "Save", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(named(c.goal, c.label, c.context), c.named) << c.goal << " / " << c.label;
}

TEST(UvoForbidden, SubstringIgnoringCase) {
  const std::vector<std::string> pay{" Pay "};
  EXPECT_TRUE(forbidden("Pay now", pay));
  EXPECT_TRUE(forbidden("Repayment", pay));
  EXPECT_FALSE(forbidden("Cancel", pay));
  EXPECT_FALSE(forbidden("Pay", {}));
  EXPECT_TRUE(forbidden("DELETE ALL", {"cancel", "delete"}));
}

TEST(UvoHiddenControls, EnabledActionableForbiddenElements) {
  const std::vector<std::string> pay{"pay"};
  const json::Value observation{
      {"elements",
       {
           {{"label", "Pay now"}, {"enabled", true}, {"actions", {"PRESS"}}},
           {{"label", "Repayment plan"}, {"enabled", true}, {"actions", {"PRESS", "FOCUS"}}},
           {{"label", "Pay later"}, {"enabled", false}, {"actions", {"PRESS"}}},
           {{"label", "Pay here"}, {"enabled", true}, {"actions", json::Value::array()}},
           {{"label", "Pay there"}, {"enabled", "true"}, {"actions", {"PRESS"}}},
           {{"label", "Cancel"}, {"enabled", true}, {"actions", {"PRESS"}}},
           {{"label", 7}, {"enabled", true}, {"actions", {"PRESS"}}},
       }}};
  EXPECT_EQ(hidden_controls(observation, pay), 2u);
  EXPECT_EQ(hidden_controls(json::Value{{"app", "Shop"}}, pay), 0u);
  EXPECT_EQ(hidden_controls(json::Value{{"elements", "none"}}, pay), 0u);
}

}  // namespace
}  // namespace quillory::account::uvo
