/*
 * Feeds sample console output to the text helpers and compares what comes back: certificate
 * records, the INN inside a subject, container names, CP866 decoding and the class of a signing
 * error. The tests are plain input and output, share no state and can run in any order. Raw tool
 * bytes go through decodeToolText first and parseCryptcpList second, so listings in either
 * encoding end up as the same records. The INN rule is checked by itself and again through the
 * parsed records. mapSignError needs two inputs, the error of the run and the text the tool
 * printed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chz/certlist.h"
#include "chz/sign_errors.h"
#include "chz/tool_text.h"

namespace vorta::chz {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of Cert. Moved into the unnamed namespace below, it would no longer be found and a failed
// comparison would print raw bytes.
void PrintTo(const Cert& c, std::ostream* os) {
  *os << "{" << c.Thumbprint << " | " << c.Subject << " | " << c.Issuer << " | " << c.NotAfter << " | inn " << c.INN
      << " | store " << c.Store << "}";
}

namespace {

using ::testing::ElementsAre;

// The record of one certificate as the tools print it, in Russian; fields that a case leaves
// out are not printed.
Cert cert(std::string thumb, std::string subject, std::string inn = "", std::string notAfter = "",
          std::string issuer = "") {
  // The braces fill Cert by position, in an order that differs from the parameters: issuer and
  // notAfter go in before inn. A field added or moved in Cert has to be followed here, because
  // strings in the wrong places would still compile.
  return Cert{std::move(thumb), std::move(subject), std::move(issuer), std::move(notAfter), std::move(inn), ""};
}

TEST(ParseCryptcpListTest, Listings) {
  struct Case {
    const char* name;
    // A line splits at its first colon and the value is trimmed, so "Subject: CN=a:b:c  \r" gives
    // "CN=a:b:c". Thumbprints lose their spaces and go to upper case: "01 02 0a" becomes "01020A".
    // Three dashes after a number start a record and two do not, which is why "2--" leaves both
    // thumbprints in one record, with 22 the last written.
    std::string text;
    // The INN has no line of its own in a listing; it comes out of the subject. In the first
    // record "ИНН ЮЛ=7701234567" supplies it and the 13 digits of the ОГРН are passed over. The
    // expiry comes from the lines on the end of validity, not from "Выдан".
    std::vector<Cert> want;
  } cases[] = {
      {"russian records with numbered separators, header and trailer ignored",
       "Certmgr 1.1 (c) \"Crypto-Pro\",  2007-2020.\n"
       "Программа для работы с сертификатами, CRL и хранилищами\n"
       "=============================================================================\n"
       "1-------\n"
       "Издатель            : CN=Тестовый УЦ, O=Тест\n"
       "Субъект             : ИНН ЮЛ=7701234567, ОГРН=1027700000000, O=ООО \"Ромашка\", CN=ООО \"Ромашка\"\n"
       "Серийный номер      : 0x01\n"
       "SHA1 отпечаток      : 0a1b2c3d4e5f60718293a4b5c6d7e8f901234567\n"
       "Выдан               : 01/02/2025  10:00:00 UTC\n"
       "Истекает            : 01/02/2026  10:00:00 UTC\n"
       "Действителен по     : 01/02/2026  10:00:00 UTC\n"
       "2-------\n"
       "Issuer              : CN=Test CA\n"
       "Subject             : INN=500100732259, CN=Иванов Иван\n"
       "SHA1 Hash           : FFEEDDCCBBAA99887766554433221100FFEEDDCC\n"
       "Not valid after     : 31/12/2026  23:59:59 UTC\n"
       "=============================================================================\n"
       "[ErrorCode: 0x00000000]\n",
       {cert("0A1B2C3D4E5F60718293A4B5C6D7E8F901234567",
             "ИНН ЮЛ=7701234567, ОГРН=1027700000000, O=ООО \"Ромашка\", CN=ООО \"Ромашка\"", "7701234567",
             "01/02/2026  10:00:00 UTC", "CN=Тестовый УЦ, O=Тест"),
        cert("FFEEDDCCBBAA99887766554433221100FFEEDDCC", "INN=500100732259, CN=Иванов Иван", "500100732259",
             "31/12/2026  23:59:59 UTC", "CN=Test CA")}},
      {"a number with two dashes is no separator: the second thumbprint overwrites the first",
       "1---\nSubject: CN=a\nSHA1 Hash: 11\n2--\nSHA1 Hash: 22\n",
       {cert("22", "CN=a")}},
      {"an empty line separates; a record without a thumbprint is dropped",
       "Subject: CN=no thumb\nIssuer: CN=x\n\nКому выдан: CN=b\nКем выдан: CN=y\nОтпечаток: aa bb cc\r\n",
       {cert("AABBCC", "CN=b", "", "", "CN=y")}},
      {"thumbprint key forms, value with colons and CRLF",
       "1-------\r\nThumbprint : 01 02 0a\r\nSubject: CN=a:b:c  \r\n5-----   \r\nSubject : CN=d\r\nsha1: ff\r\n",
       {cert("01020A", "CN=a:b:c"), cert("FF", "CN=d")}},
      {"a line starting with a colon, or without one, is ignored",
       "1-------\n: SHA1 Hash: 99\nSHA1 Hash 77\nSHA1 Hash: 12\n",
       {cert("12", "")}},
      {"garbage and truncation yield only what can be read",
       "\x01\x02\xff\xfe garbage\n1-------\nSHA1 Hash: ab\nSubject: CN=cut in the mid",
       {cert("AB", "CN=cut in the mid")}},
      {"nothing readable", "\n\n---\nfoo\n", {}},
  };
  for (const auto& c : cases) {
    // Comparing whole vectors checks the number and order of records too, so a stray record made
    // from a header or trailer fails the case.
    EXPECT_EQ(parseCryptcpList(c.text), c.want) << c.name;
  }
}

// The digits after the key count as one run, accepted here at 10 or 12 long. A run of 13 or 14
// gives an empty result instead of its first 10 or 12 digits, so a longer number is not mistaken
// for an INN.
TEST(ParseCryptcpListTest, InnRule) {
  struct Case {
    const char* subject;
    const char* inn;
  } cases[] = {
      {"ИНН ЮЛ=7701234567, ИНН=500100732259, CN=x", "7701234567"},   // the organisation's first
      {"ИНН=500100732259, ИНН ЮЛ=7701234567", "500100732259"},        // whichever comes first
      {"ИНН ФЛ = 500100732259", "500100732259"},
      {"инн юл=7701234567", "7701234567"},                            // any letter case
      {"ИНН\tЮЛ=7701234567", "7701234567"},
      {"INN=7701234567,CN=x", "7701234567"},
      {"inn=7701234567", "7701234567"},
      {"ИНН=77012345678901", ""},                                     // 14 digits
      {"ИНН=7701234567890", ""},                                      // 13 digits
      {"ИНН=770123456", ""},                                          // 9 digits
      {"XINN=7701234567", ""},                                        // not a word of its own
      {"ОГРН=1027700000000", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(innFromSubject(c.subject), c.inn) << c.subject;
}

TEST(ParseEnumContTest, NamesOnceInOrderWithoutQuotes) {
  const std::string text =
      "CSP (Type:80) v5.0.10003 KC1 Release Ver:5.0.12000 OS:Linux CPU:AMD64\n"
      "AcquireContext: OK. HCRYPTPROV: 6679203\n"
      "\\\\.\\HDIMAGE\\test1\n"
      "  \"\\\\.\\Aktiv Rutoken ECP 00 00\\te-1234\"  \r\n"
      "\\\\.\\HDIMAGE\\test1   \n"
      "name: '\\\\.\\FLASH\\o'brien'\n"
      "\\\\.\\\n"
      "\"\"\n"
      "OK.\n"
      "[ErrorCode: 0x00000000]\n";
  EXPECT_THAT(parseEnumCont(text), ElementsAre("\\\\.\\HDIMAGE\\test1", "\\\\.\\Aktiv Rutoken ECP 00 00\\te-1234",
                                               "\\\\.\\FLASH\\o'brien", "\\\\.\\"));
  EXPECT_TRUE(parseEnumCont("").empty());
  // The space between the backslashes and the dot breaks the prefix, so no name is found.
  EXPECT_TRUE(parseEnumCont("\xff\xfe\\\\ .\\x").empty());
}

TEST(ToolTextTest, CP866) {
  // "Субъект" and "ИНН ЮЛ" as a Windows console prints them; the box and sign characters of the
  // upper half; ASCII untouched.
  EXPECT_EQ(cp866ToUTF8("\x91\xe3\xa1\xea\xa5\xaa\xe2"), "Субъект");
  EXPECT_EQ(cp866ToUTF8("\x88\x8d\x8d \x9e\x8b=1"), "ИНН ЮЛ=1");
  // These bytes lie outside the main letter ranges, and one byte can become several in UTF-8: 0xFC
  // turns into the three bytes of №. 0xFF is the no-break space, not an ordinary one.
  EXPECT_EQ(cp866ToUTF8("\xf0\xf1\xfc\xc4\xb0\xff"), "Ёё№─░\u00a0");
  EXPECT_EQ(cp866ToUTF8("plain: 0x80092004"), "plain: 0x80092004");

  // A listing in CP866 and the same listing already in UTF-8 read alike.
  const std::string cp866 =
      "1-------\r\n\x91\xe3\xa1\xea\xa5\xaa\xe2 : \x88\x8d\x8d \x9e\x8b=7701234567, CN=\x90\xae\xac\xa0\xe8\xaa\xa0\r\n"
      "SHA1 \xae\xe2\xaf\xa5\xe7\xa0\xe2\xae\xaa : 0a 1b\r\n";
  const std::string utf8 = "1-------\nСубъект : ИНН ЮЛ=7701234567, CN=Ромашка\nSHA1 отпечаток : 0a 1b\n";
  // decodeToolText is given no hint of the encoding, only the bytes, and must leave text that is
  // already UTF-8 as it is.
  auto fromCP866 = parseCryptcpList(decodeToolText(cp866));
  auto fromUTF8 = parseCryptcpList(decodeToolText(utf8));
  // Stops the test here when nothing was parsed, because the lines below index the first record.
  ASSERT_EQ(fromCP866.size(), 1u);
  EXPECT_EQ(fromCP866, fromUTF8);
  // Equality alone would also hold if both listings were misread in the same way, so the values
  // themselves are pinned.
  EXPECT_EQ(fromCP866[0].INN, "7701234567");
  EXPECT_EQ(fromCP866[0].Thumbprint, "0A1B");
}

// A text can match several classes, and their order decides. "Unknown argument -x; also Wrong PIN"
// is bad_csptest_args, not pin_required, and a missing certificate wins over a missing smart card.
// Reordering the classes would change the answer for such mixed texts.
TEST(MapSignErrorTest, FirstClassWins) {
  const Error run = Error::New("exit status 1");
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"Unknown argument -x; also Wrong PIN", "bad_csptest_args: Unknown argument -x; also Wrong PIN"},
      {"Useless positional arguments", "bad_csptest_args: Useless positional arguments"},
      {"Cannot find user certificate\nErrorCode: 0x80092004", "cert_not_found: Cannot find user certificate\nErrorCode: 0x80092004"},
      {"CertFindCertificateInStore failed", "cert_not_found: CertFindCertificateInStore failed"},
      {"Сертификат не найден; смарт-карта: No smart card", "cert_not_found: Сертификат не найден; смарт-карта: No smart card"},
      {"Smart card not present", "token_not_plugged: Smart card not present"},
      {"КОНТЕЙНЕР НЕ НАЙДЕН", "token_not_plugged: КОНТЕЙНЕР НЕ НАЙДЕН"},
      {"Error: Wrong PIN", "pin_required: Error: Wrong PIN"},
      {"Неверный ПИН-код", "pin_required: Неверный ПИН-код"},
      {"Signing failed. ErrorCode: 0x8010002E", "pin_required: Signing failed. ErrorCode: 0x8010002E"},
      {"ErrorCode: 0x80090010", "pin_required: ErrorCode: 0x80090010"},
      {"Container is locked", "pin_required: Container is locked"},
      {"something else", "sign_failed: exit status 1 (stderr: something else)"},
      {"", "sign_failed: exit status 1 (stderr: )"},
      {"\xff\xfe raw bytes", "sign_failed: exit status 1 (stderr: \xff\xfe raw bytes)"},
  };
  for (const auto& c : cases) {
    Error e = mapSignError(run, c.text);
    EXPECT_EQ(e.Message(), c.want) << c.text;
    // rfind with position 0 is a prefix test. It checks isCertNotFound both ways: true for that
    // class and false for the others.
    EXPECT_EQ(isCertNotFound(e), c.want.rfind("cert_not_found", 0) == 0) << c.text;
  }
  // Only the last class keeps the run error (a cancellation stays recognisable).
  EXPECT_TRUE(Is(mapSignError(Error::Wrap("killed", ErrCanceled), "x"), ErrCanceled));
  // A recognised text replaces the run error, so the cancellation can no longer be found in the
  // chain. The lower-case "wrong pin" is recognised just as "Wrong PIN" is in the table.
  EXPECT_FALSE(Is(mapSignError(Error::Wrap("killed", ErrCanceled), "wrong pin"), ErrCanceled));
}

}  // namespace
}  // namespace vorta::chz
