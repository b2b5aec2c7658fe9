// Polling accounts: the name list with its gap rule, the defaults, the scrambled
// texts and the 51-record table.
#include "polling/polling_accounts.h"

#include "crypto/scramble.h"
#include "support/test_util.h"

namespace talvik {
namespace {

// One row of the table: a label for the trace, the settings text and the names ReadNames must
// return, in order.
struct TLoadCase {
  const char* name;
  std::string ini;
  std::vector<std::string> want_names;
};

class PollingAccountsTest : public ::testing::Test {
 protected:
  // Keeps the raw name list in the fixture, so tests can compare it with the loaded records.
  TPollingAccounts Load(const std::string& text) {
    box.Write("talvclient.ini", text);
    TIniFile ini(box.File("talvclient.ini"));
    names = TPollingAccounts::ReadNames(ini);
    TPollingAccounts acc;
    acc.Load(ini, names);
    return acc;
  }
  test::TSandbox box;
  std::vector<std::string> names;
};

TEST_F(PollingAccountsTest, NameListAndDefaults) {
  // Name0 must exist and the names must follow without a gap; a missing or empty entry ends the
  // list.
  const std::vector<TLoadCase> cases = {
      {"only interval", "[POLLINGACCOUNTS]\nName0=Filiale\n[Filiale]\nIntervall=15\n", {"Filiale"}},
      {"gap hides the rest",
       "[POLLINGACCOUNTS]\nName0=A\nName2=C\n[A]\nIntervall=15\n[C]\nIntervall=15\n",
       {"A"}},
      {"empty value ends the list",
       "[POLLINGACCOUNTS]\nName0=A\nName1=\nName2=C\n[A]\nIntervall=15\n",
       {"A"}},
      {"no section", "[Other]\nName0=A\n", {}},
      {"no file section for the name",
       "[POLLINGACCOUNTS]\nName0=Nirgends\n[X]\nIntervall=15\n",
       {"Nirgends"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TPollingAccounts acc = Load(c.ini);
    EXPECT_EQ(names, c.want_names);
    // LastIndex is the count minus one, so -1 when there are no accounts.
    ASSERT_EQ(acc.LastIndex(), static_cast<int>(c.want_names.size()) - 1);
    for (int i = 0; i <= acc.LastIndex(); ++i) {
      const TPolling& p = acc[i];
      EXPECT_EQ(p.Section, c.want_names[static_cast<size_t>(i)]);
      // A name without its own section reads -1 as its interval; the other rows give 15, the only
      // value they set. Every text stays empty and AutoMail and Mode stay 0.
      EXPECT_EQ(p.IntervalMinutes, std::string(c.name) == "no file section for the name" ? -1 : 15);
      EXPECT_EQ(p.Folder, "");
      EXPECT_EQ(p.Server, "");
      EXPECT_EQ(p.User, "");
      EXPECT_EQ(p.Password, "");
      EXPECT_EQ(p.Port, "");
      EXPECT_EQ(p.MailTo, "");
      EXPECT_EQ(p.AutoMail, 0);
      EXPECT_EQ(p.Mode, 0);
    }
  }
}

TEST_F(PollingAccountsTest, ScrambledTextsReadInClear) {
  auto s = TPollingAccounts::ScrambledForm;
  // 0xE4 and 0xFF must survive the scramble and the read back byte for byte.
  std::string pass = "p\xE4ss\xFF w=rd";  // non-ASCII bytes pass unchanged
  TPollingAccounts acc =
      Load("[POLLINGACCOUNTS]\nName0=Filiale\n[Filiale]\nOrdner=" + s("/srv/out/") +
           "\nIntervall=-15\nServer=" + s("ftp.example.org") + "\nUser=" + s("polly") + "\nPass=" + s(pass) +
           "\nPort=" + s("2121") + "\nAutomail=1\nEmailto=" + s("chef@example.org") + "\nMode=1\n");
  ASSERT_EQ(acc.LastIndex(), 0);
  const TPolling& p = acc[0];
  EXPECT_EQ(p.Folder, "/srv/out/");
  // A negative interval is kept as written.
  EXPECT_EQ(p.IntervalMinutes, -15);
  EXPECT_EQ(p.Server, "ftp.example.org");
  EXPECT_EQ(p.User, "polly");
  EXPECT_EQ(p.Password, pass);
  EXPECT_EQ(p.Port, "2121");
  EXPECT_EQ(p.AutoMail, 1);
  EXPECT_EQ(p.MailTo, "chef@example.org");
  EXPECT_EQ(p.Mode, 1);

  // A plain value is not recognised as such: it is decoded and descrambled like any other.
  TPollingAccounts plain = Load("[POLLINGACCOUNTS]\nName0=F\n[F]\nServer=ftp.example.org\n");
  EXPECT_NE(plain[0].Server, "ftp.example.org");
  // Builds the expected value with the same two steps, Base64 decoding and then StrDecrypt,
  // applied to the clear text.
  EXPECT_EQ(plain[0].Server, StrDecrypt(Base64Decode("ftp.example.org")));
}

TEST_F(PollingAccountsTest, NamesAfterThe51stAreIgnored) {
  std::string text = "[POLLINGACCOUNTS]\n";
  // 52 names K0 to K51; each section's interval is its index plus one, so a record's interval
  // shows which section it came from.
  for (int i = 0; i < 52; ++i) text += "Name" + std::to_string(i) + "=K" + std::to_string(i) + "\n";
  for (int i = 0; i < 52; ++i)
    text += "[K" + std::to_string(i) + "]\nIntervall=" + std::to_string(i + 1) + "\n";
  TPollingAccounts acc = Load(text);
  EXPECT_EQ(names.size(), 52u);  // the hidden list holds every name
  // Only 51 records, indices 0 to 50, although the name list holds all 52.
  ASSERT_EQ(acc.LastIndex(), 50);
  EXPECT_EQ(acc[50].Section, "K50");
  EXPECT_EQ(acc[50].IntervalMinutes, 51);
  // Indexing past the last record throws instead of reading.
  EXPECT_THROW(acc[51], std::out_of_range);

  // A second load with fewer names leaves no old record behind.
  TPollingAccounts again = Load("[POLLINGACCOUNTS]\nName0=K0\n[K0]\nIntervall=3\n");
  EXPECT_EQ(again.LastIndex(), 0);
}

}  // namespace
}  // namespace talvik
