/*
 * Checks how one certificate is chosen from those in the Windows stores by thumbprint or INN, and
 * how the list is printed for a person who has to choose. The choice never guesses: when more than
 * one certificate is left, the result is an error asking for a thumbprint.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/chz_certs.h"

namespace vorta::cmd {
namespace {

// The subject is built from the INN, so an empty INN gives the bare "CN=" seen in the printed
// list. Store "u" prints as CurrentUser and "m" as LocalMachine.
chz::Cert cert(std::string thumb, std::string inn, std::string store = "u", std::string notAfter = "") {
  return chz::Cert{std::move(thumb), "CN=" + inn, "CN=CA", std::move(notAfter), std::move(inn), std::move(store)};
}

// A thumbprint is tried first, ignoring case, and overrides the INN. Next comes the INN, and only
// without either is a sole certificate taken. A given INN is not relaxed: a lone certificate
// lacking one is still refused.
TEST(PickCertTest, Choices) {
  const std::vector<chz::Cert> two = {cert("AA11", "7701234567"), cert("BB22", "500100732259")};
  const std::vector<chz::Cert> oneInBothStores = {cert("AA11", "7701234567", "u"), cert("AA11", "7701234567", "m")};
  const std::vector<chz::Cert> oneWithoutINN = {cert("CC33", "")};
  struct Case {
    const char* name;
    std::vector<chz::Cert> certs;
    std::string thumb, inn;
    std::string wantThumb, wantStore, wantErr;
  } cases[] = {
      {"a thumbprint in lower case", two, "bb22", "", "BB22", "u", ""},
      {"a thumbprint wins over a mismatching INN", two, "AA11", "500100732259", "AA11", "u", ""},
      {"an unknown thumbprint", two, "DD44", "", "", "", "сертификат с thumbprint DD44 не найден в хранилище"},
      {"the INN picks one of two", two, "", "500100732259", "BB22", "u", ""},
      {"an INN that matches none", two, "", "1234567890", "", "", "в хранилище нет сертификата для ИНН 1234567890"},
      {"two without options", two, "", "", "", "", "найдено несколько сертификатов — укажите --thumbprint"},
      {"one certificate in both stores counts twice", oneInBothStores, "", "", "", "",
       "найдено несколько сертификатов — укажите --thumbprint"},
      {"the first of a thumbprint listed twice", oneInBothStores, "AA11", "", "AA11", "u", ""},
      {"a certificate without INN never matches an INN", oneWithoutINN, "", "7701234567", "", "",
       "в хранилище нет сертификата для ИНН 7701234567"},
      {"a single certificate", oneWithoutINN, "", "", "CC33", "u", ""},
      {"an empty list", {}, "", "", "", "", "в хранилище нет подходящих сертификатов"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pickCert(c.certs, c.thumb, c.inn);
    // An empty wantErr marks a case that should succeed.
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Thumbprint, c.wantThumb);
    EXPECT_EQ(r->Store, c.wantStore);
  }
}

TEST(PrintCertListTest, Format) {
  std::ostringstream out;
  // An empty list prints nothing, not even the heading.
  printCertList(out, {});
  EXPECT_EQ(out.str(), "");
  // The INN and the end date are each left out when empty: the second entry lacks the first, the
  // third lacks the other.
  printCertList(out, {cert("AA11", "7701234567", "u", "01/02/2026"), cert("BB22", "", "m", "01/02/2027"),
                      cert("CC33", "500100732259", "m")});
  EXPECT_EQ(out.str(),
            "Доступные сертификаты:\n"
            "  [1] CN=7701234567 ИНН=7701234567 (до 01/02/2026)\n"
            "      store=CurrentUser\\MY  thumbprint=AA11\n"
            "  [2] CN= (до 01/02/2027)\n"
            "      store=LocalMachine\\MY  thumbprint=BB22\n"
            "  [3] CN=500100732259 ИНН=500100732259\n"
            "      store=LocalMachine\\MY  thumbprint=CC33\n");
}

}  // namespace
}  // namespace vorta::cmd
