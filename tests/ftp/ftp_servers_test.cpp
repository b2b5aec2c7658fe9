// The real-server fixture itself: what it leaves on the machine and which
// listener it accepts as its own.
#include "support/ftp_servers.h"

#include <pwd.h>
#include <shadow.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace talvik::test {
namespace {

// Looks the name up in the passwd database; a null result means no account of that name exists.
bool AccountExists(const std::string& name) {
  return ::getpwnam(name.c_str()) != nullptr;
}

// Two fixtures run side by side must get different user names and passwords, and each Stop removes
// only its own account while the other one stays.
TEST(FtpServerFixture, VsftpdAccountHasNoShellAndIsGoneAfterStop) {
  TFtpServer server(TFtpServerKind::Vsftpd);
  server.Start();
  const std::string user = server.User();
  passwd* pw = ::getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr);
  EXPECT_STREQ(pw->pw_shell, "/usr/sbin/nologin");
  // rfind with position 0 returns 0 only when the home directory begins with the server's root, so
  // the account's home lies under that root.
  EXPECT_EQ(std::string(pw->pw_dir).rfind(server.Root(), 0), 0u) << pw->pw_dir;
  EXPECT_GE(server.Password().size(), 24u);
  TFtpServer second(TFtpServerKind::Vsftpd);
  second.Start();
  EXPECT_NE(second.User(), user);
  EXPECT_NE(second.Password(), server.Password());
  server.Stop();
  EXPECT_FALSE(AccountExists(user));
  EXPECT_TRUE(AccountExists(second.User()));
  second.Stop();
  EXPECT_FALSE(AccountExists(second.User()));
}

// The child is forked and reaped, so its pid names no running process; an account "tvk<pid>_1"
// then looks left behind by a run that died, and merely building a TFtpTestAccount must remove it.
TEST(FtpServerFixture, AccountsOfAKilledTestRunAreRemovedByTheNextOne) {
  // A process that is gone: its pid names the stale account.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  int status;
  ::waitpid(dead, &status, 0);
  const std::string stale = "tvk" + std::to_string(dead) + "_1";
  std::string out;
  ASSERT_EQ(RunCommand("useradd -M -s /usr/sbin/nologin " + stale + " 2>&1", &out), 0) << out;
  ASSERT_TRUE(AccountExists(stale));
  {
    TSandbox box;
    TFtpTestAccount account(box.Path());
    EXPECT_FALSE(AccountExists(stale));
  }
  // Removes the account if the fixture left it, so a failed expectation does not leave it on the
  // machine.
  if (AccountExists(stale)) RunCommand("userdel -f " + stale + " 2>&1", &out);
}

TEST(FtpServerFixture, PyftpdlibPortIsTheOneItsOwnChildReported) {
  TFtpServer server(TFtpServerKind::Pyftpdlib);
  server.Start();
  EXPECT_GT(server.Port(), 0);
  EXPECT_NE(server.LogText().find("127.0.0.1:" + std::to_string(server.Port())), std::string::npos);
  EXPECT_GE(server.Password().size(), 24u);
}

}  // namespace
}  // namespace talvik::test
