// The list of trusted server certificates (file format, mode, atomic save,
// malformed files) and the trust decision for every kind of certificate, with
// the person's answers scripted.
#include "net/tls_trust.h"

#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/test_util.h"

namespace talvik {
namespace {

// Builds 32 groups of the letter written twice, joined by colons: 95 characters, such as
// "AA:AA:…:AA" for 'A'. Different letters give different fingerprints of the valid length.
std::string Fp(char c) {
  std::string s;
  for (int i = 0; i < 32; ++i) {
    if (i) s += ':';
    s += c;
    s += c;
  }
  return s;
}

// Only the verify code and fingerprint vary between certificates. VerifyText is left empty when
// the code is 0 (X509_V_OK), so a reason text only goes with a failed check.
TTlsCertInfo Cert(long code, const std::string& sha, const std::string& text = "x") {
  TTlsCertInfo c;
  c.Subject = "CN=localhost";
  c.Issuer = "CN=Test CA";
  c.NotBefore = "2026-01-01 00:00:00";
  c.NotAfter = "2027-01-01 00:00:00";
  c.Sha256 = sha;
  c.Host = "localhost";
  c.VerifyCode = code;
  c.VerifyText = code ? text : "";
  return c;
}

// Returns the permission bits, such as 0600, or -1 when stat fails.
int Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST(TlsTrustStore, SavesAndLoadsWithMode0600) {
  test::TSandbox box;
  const std::string path = box.File(TTlsTrustStore::kFileName);
  TTlsTrustStore store(path);
  ASSERT_TRUE(store.Load()) << store.Error();  // missing: empty
  EXPECT_TRUE(store.Entries().empty());
  // Trust writes the file at once; no Save call is needed before the mode check below.
  ASSERT_TRUE(store.Trust("ftp.example.org:21", Fp('A'))) << store.Error();
  ASSERT_TRUE(store.Trust("[::1]:990", Fp('B')));
  // A second fingerprint for the same key replaces the first, which is why two entries, not three,
  // are read back.
  ASSERT_TRUE(store.Trust("ftp.example.org:21", Fp('C')));  // replaces
  EXPECT_EQ(Mode(path), 0600);

  // A second store reads the file anew, so the entries checked come from disk and not from memory.
  TTlsTrustStore again(path);
  ASSERT_TRUE(again.Load()) << again.Error();
  EXPECT_EQ(again.Entries().size(), 2u);
  EXPECT_EQ(again.Find("ftp.example.org:21").value_or(""), Fp('C'));
  EXPECT_EQ(again.Find("[::1]:990").value_or(""), Fp('B'));
  // The key holds the port, so the same host on another port is not found.
  EXPECT_FALSE(again.Find("ftp.example.org:990"));
  // No temporary file is left beside it.
  int files = 0;
  // Only the list itself may be in the sandbox; anything written beside it while saving must be
  // gone.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(box.Path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST(TlsTrustStore, MalformedFileIsReportedAndNeverOverwritten) {
  const std::string good = "# comment\n\nhost:21 " + Fp('A') + "\n";
  const struct {
    const char* name;
    std::string text;
    int line;
  } cases[] = {
      {"no fingerprint", good + "other:21\n", 4},
      {"short fingerprint", good + "other:21 AA:BB\n", 4},
      {"lower-case fingerprint", "other:21 " + std::string(95, 'a') + "\n", 1},
      {"no port", "other " + Fp('B') + "\n", 1},
      {"empty port", "other: " + Fp('B') + "\n", 1},
      {"binary", std::string("\x01\x02\x03 ") + Fp('B') + "\n", 1},
  };
  // Each case gets its own sandbox, so one case's file cannot affect another.
  for (const auto& c : cases) {
    test::TSandbox box;
    box.Write(TTlsTrustStore::kFileName, c.text);
    TTlsTrustStore store(box.File(TTlsTrustStore::kFileName));
    EXPECT_FALSE(store.Load()) << c.name;
    // The error must name the bad line, as in "beschädigt (Zeile 4)".
    EXPECT_NE(store.Error().find("beschädigt (Zeile " + std::to_string(c.line) + ")"), std::string::npos)
        << c.name << ": " << store.Error();
    EXPECT_TRUE(store.Entries().empty()) << c.name;
    // After a failed Load, Trust and Save are refused as well. The file on disk then stays byte
    // for byte as it was, which the next line checks.
    EXPECT_FALSE(store.Trust("new:21", Fp('D'))) << c.name;
    EXPECT_FALSE(store.Save()) << c.name;
    EXPECT_EQ(box.Read(TTlsTrustStore::kFileName), c.text) << c.name << ": the file was changed";
  }
}

TEST(TlsTrustStore, UnwritableFolderFailsWithText) {
  test::TSandbox box;
  // The parent folders do not exist. Load still succeeds because a missing file counts as an empty
  // list, but the first write fails with its own text.
  TTlsTrustStore store(box.File("missing/folder/list"));
  ASSERT_TRUE(store.Load());
  EXPECT_FALSE(store.Trust("h:21", Fp('A')));
  EXPECT_NE(store.Error().find("kann nicht geschrieben werden"), std::string::npos) << store.Error();
}

// An entry the file cannot hold (it would not read back, and would spoil every
// other entry with it) is refused; the list on disk stays as it was.
TEST(TlsTrustStore, EntryThatTheFileCannotHoldIsRefused) {
  const struct {
    const char* name;
    std::string key, fp;
  } cases[] = {
      {"blank in the host", "ftp.example.org :21", Fp('B')},
      {"line break in the host", "a\nb:21", Fp('B')},
      {"tab", "a\tb:21", Fp('B')},
      {"comment mark first", "#h:21", Fp('B')},
      {"no port", "h", Fp('B')},
      {"empty port", "h:", Fp('B')},
      {"empty host", ":21", Fp('B')},
      {"empty fingerprint", "h:21", ""},
      {"fingerprint with a line break", "h:21", Fp('B').substr(0, 94) + "\n"},
      {"lower-case fingerprint", "h:21", std::string(95, 'a')},
  };
  for (const auto& c : cases) {
    test::TSandbox box;
    const std::string path = box.File(TTlsTrustStore::kFileName);
    TTlsTrustStore store(path);
    ASSERT_TRUE(store.Load());
    // One good entry is stored first, so the file exists and holds something a bad entry could
    // spoil.
    ASSERT_TRUE(store.Trust("ftp.example.org:21", Fp('A')));
    const std::string before = box.Read(TTlsTrustStore::kFileName);
    EXPECT_FALSE(store.Trust(c.key, c.fp)) << c.name;
    EXPECT_NE(store.Error().find("kann nicht in die Liste"), std::string::npos)
        << c.name << ": " << store.Error();
    // The refused pair must not be findable in memory either.
    EXPECT_FALSE(store.Find(c.key) && *store.Find(c.key) == c.fp) << c.name;
    EXPECT_EQ(box.Read(TTlsTrustStore::kFileName), before) << c.name;
    TTlsTrustStore again(path);
    // Reading the file anew proves it still loads with only the one good entry.
    EXPECT_TRUE(again.Load()) << c.name << ": " << again.Error();
    EXPECT_EQ(again.Entries().size(), 1u) << c.name;
    // The person still gets the connection, with the reason it was not saved.
    const TTlsTrustResult r =
        DecideTlsTrust(store, c.key, Cert(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, c.fp),
                       [](const TCertificatePrompt&) { return TCertificateAnswer::caTrustAlways; });
    // The prompt answer asks to trust always. The connection is still accepted, with StoreError
    // giving the reason it was not stored, and the file is left as it was.
    EXPECT_TRUE(r.Accept) << c.name;
    EXPECT_FALSE(r.StoreError.empty()) << c.name;
    EXPECT_EQ(box.Read(TTlsTrustStore::kFileName), before) << c.name;
  }
}

TEST(TlsTrustStore, KeyLeavesOutTheBlanksAroundHostAndPort) {
  // Blanks and tabs around host and port are dropped, and the two are joined with a colon. No
  // brackets are added, so "::1" and "990" give "::1:990".
  EXPECT_EQ(TTlsTrustStore::Key(" ftp.example.org\t", "21 "), "ftp.example.org:21");
  EXPECT_EQ(TTlsTrustStore::Key("::1", "990"), "::1:990");
  EXPECT_TRUE(TTlsTrustStore::ValidKey(TTlsTrustStore::Key("ftp.example.org ", " 21")));
  EXPECT_TRUE(TTlsTrustStore::ValidKey("[::1]:990"));
}

// The decision table: certificate, what the store holds, the person's answer.
TEST(TlsTrustDecision, Table) {
  // This value lies outside the listed answers and marks rows where no prompt may happen. If the
  // callback is called anyway, it answers caCancel and the prompt count fails the row.
  constexpr auto kNoAsk = static_cast<TCertificateAnswer>(-1);
  // Each row holds the certificate, the fingerprint stored for "h:21" before the call, the
  // scripted answer, and the expected outcome. It also holds the fingerprint the file should hold
  // afterwards, or "" for none.
  const struct {
    const char* name;
    TTlsCertInfo cert;
    std::string trusted;  // fingerprint stored for the key before
    TCertificateAnswer answer;
    bool accept;
    bool asked;
    bool changed;
    std::string stored_after;
  } cases[] = {
      {"verified", Cert(X509_V_OK, Fp('A')), "", kNoAsk, true, false, false, ""},
      {"verified although another is trusted", Cert(X509_V_OK, Fp('A')), Fp('B'), kNoAsk, true, false, false,
       Fp('B')},
      {"trusted self-signed", Cert(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, Fp('A')), Fp('A'), kNoAsk, true,
       false, false, Fp('A')},
      {"unknown, trust once", Cert(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, Fp('A')), "",
       TCertificateAnswer::caTrustOnce, true, true, false, ""},
      {"unknown, trust always", Cert(X509_V_ERR_CERT_HAS_EXPIRED, Fp('A')), "",
       TCertificateAnswer::caTrustAlways, true, true, false, Fp('A')},
      {"unknown, refused", Cert(X509_V_ERR_HOSTNAME_MISMATCH, Fp('A')), "", TCertificateAnswer::caCancel,
       false, true, false, ""},
      {"changed, refused", Cert(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, Fp('C')), Fp('A'),
       TCertificateAnswer::caCancel, false, true, true, Fp('A')},
      {"changed, new one accepted", Cert(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, Fp('C')), Fp('A'),
       TCertificateAnswer::caTrustAlways, true, true, true, Fp('C')},
  };
  for (const auto& c : cases) {
    test::TSandbox box;
    // The store is not loaded; the first Trust call creates the file.
    TTlsTrustStore store(box.File("list"));
    if (!c.trusted.empty()) {
      ASSERT_TRUE(store.Trust("h:21", c.trusted));
    }
    std::vector<TCertificatePrompt> prompts;
    const TTlsTrustResult r = DecideTlsTrust(store, "h:21", c.cert, [&](const TCertificatePrompt& p) {
      prompts.push_back(p);
      return c.answer == kNoAsk ? TCertificateAnswer::caCancel : c.answer;
    });
    EXPECT_EQ(r.Accept, c.accept) << c.name;
    // This is an ASSERT, so the prompt below is only read when exactly one was made.
    ASSERT_EQ(prompts.size(), c.asked ? 1u : 0u) << c.name;
    if (c.asked) {
      const TCertificatePrompt& p = prompts[0];
      EXPECT_EQ(p.Changed, c.changed) << c.name;
      EXPECT_EQ(p.Intro, c.changed ? tls_trust_texts::kChangedIntro : tls_trust_texts::kUnknownIntro);
      std::vector<std::string> buttons;
      // Only the button texts, the second of each pair, are compared, and in their order.
      for (const auto& b : p.Buttons) buttons.push_back(b.second);
      const std::vector<std::string> want_buttons =
          c.changed ? std::vector<std::string>{"Neues Zertifikat annehmen", "Abbrechen"}
                    : std::vector<std::string>{"Einmal vertrauen", "Immer vertrauen", "Abbrechen"};
      EXPECT_EQ(buttons, want_buttons) << c.name;
      // Rows are joined as "label=value\n". Each wanted row is searched with its line break, so
      // "Server=h:21" cannot match a longer value. Dates must carry " UTC" after them.
      std::string all;
      for (const auto& [label, value] : p.Rows) all += label + "=" + value + "\n";
      for (const std::string& want :
           {std::string("Server=h:21"), std::string("Ausgestellt für=CN=localhost"),
            std::string("Aussteller=CN=Test CA"), std::string("Gültig ab=2026-01-01 00:00:00 UTC"),
            std::string("Gültig bis=2027-01-01 00:00:00 UTC"), "SHA-256-Fingerabdruck=" + c.cert.Sha256,
            "Grund=" + CertificateReasonText(c.cert)})
        EXPECT_NE(all.find(want + "\n"), std::string::npos) << c.name << ": " << want << " in\n" << all;
      // A changed certificate's prompt also shows the fingerprint trusted so far.
      if (c.changed) {
        EXPECT_NE(all.find("Bisher vertraut=" + c.trusted), std::string::npos) << c.name;
      }
    }
    // What the file holds afterwards, read anew.
    TTlsTrustStore after(box.File("list"));
    ASSERT_TRUE(after.Load());
    EXPECT_EQ(after.Find("h:21").value_or(""), c.stored_after) << c.name;

    // Headless: the same certificate without anyone to ask.
    TTlsTrustStore before(box.File("headless"));
    if (!c.trusted.empty()) {
      ASSERT_TRUE(before.Trust("h:21", c.trusted));
    }
    // With no prompt callback, only a verified certificate or one whose fingerprint is already
    // stored is accepted. For example, "unknown, trust always" with nothing stored is refused, and
    // its Why must say "abgelehnt".
    const TTlsTrustResult h = DecideTlsTrust(before, "h:21", c.cert, nullptr);
    EXPECT_EQ(h.Accept, c.cert.VerifyCode == X509_V_OK || c.trusted == c.cert.Sha256) << c.name;
    if (!h.Accept) {
      EXPECT_NE(h.Why.find("abgelehnt"), std::string::npos) << c.name << ": " << h.Why;
    }
  }
}

TEST(TlsTrustDecision, ReasonsInGerman) {
  const struct {
    long code;
    const char* want;
  } cases[] = {
      {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "Das Zertifikat ist selbst signiert (x)"},
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
       "Der Aussteller des Zertifikats ist nicht vertrauenswürdig (x)"},
      {X509_V_ERR_CERT_HAS_EXPIRED, "Das Zertifikat ist abgelaufen (x)"},
      {X509_V_ERR_HOSTNAME_MISMATCH, "Das Zertifikat gilt nicht für den Server localhost (x)"},
      {X509_V_ERR_UNSPECIFIED, "Das Zertifikat konnte nicht geprüft werden (x)"},
  };
  // Each reason ends with VerifyText in parentheses, here "x". The host-name case names the
  // certificate's Host, "localhost".
  for (const auto& c : cases) EXPECT_EQ(CertificateReasonText(Cert(c.code, Fp('A'))), c.want) << c.code;
}

TEST(TlsTrustDecision, TrustAlwaysThatCannotBeSavedStillConnectsOnceAndSaysWhy) {
  test::TSandbox box;
  box.Write("list", "broken\n");
  TTlsTrustStore store(box.File("list"));
  ASSERT_FALSE(store.Load());
  const TTlsTrustResult r =
      DecideTlsTrust(store, "h:21", Cert(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, Fp('A')),
                     [](const TCertificatePrompt&) { return TCertificateAnswer::caTrustAlways; });
  // The connection is allowed this once, StoreError says why nothing was stored, and the broken
  // file stays unchanged.
  EXPECT_TRUE(r.Accept);
  EXPECT_FALSE(r.StoreError.empty());
  EXPECT_EQ(box.Read("list"), "broken\n");
}

}  // namespace
}  // namespace talvik
