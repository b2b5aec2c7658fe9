// Headless Chromium, driven through chromedriver, uses the real remote maintenance
// pages served by the window's own server: log in, open the options, change the
// host name and save, view the log page, log out, and a replay after the logout.
// The screenshots stay in test-artifacts/webserv/ of the working folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "web/webserv_fixture.h"

namespace talvik {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class WebServInteropTest : public test::WebServFixture {};

TEST_F(WebServInteropTest, HeadlessChromiumLogsInChangesAnOptionAndLogsOut) {
  struct stat st {};
  ASSERT_EQ(::stat("/usr/bin/chromium", &st), 0) << "chromium is missing (Debian package chromium)";
  ASSERT_EQ(::stat("/usr/bin/chromedriver", &st), 0)
      << "chromedriver is missing (Debian package chromium-driver)";
  optionen_user.SetText("admin");
  optionen_pass.SetText("Fern-Geheim-7");
  HostNameEdit.SetText("ftp.alt.example");
  Memo1.Add("Verbindung zu ftp.alt.example hergestellt");
  Start();

  const std::string shots = "test-artifacts/webserv";
  ASSERT_EQ(test::RunCommand("mkdir -p " + shots + " && rm -f " + shots + "/*.png"), 0);
  const int driver_port = test::FreeTcpPort();
  test::TChildProcess driver({"/usr/bin/chromedriver", "--port=" + std::to_string(driver_port)},
                             sandbox.File("chromedriver.log"));
  ASSERT_TRUE(test::WaitForTcpPort(driver_port, 30000)) << ReadText(sandbox.File("chromedriver.log"));
  ASSERT_TRUE(driver.Running());
  const std::string result = sandbox.File("result.txt");
  {
    test::TChildProcess script(
        {"/usr/bin/python3", std::string(TALVIK_SOURCE_DIR) + "/tests/web/webserv_e2e.py",
         std::to_string(driver_port), "http://127.0.0.1:" + std::to_string(port), "admin", "Fern-Geheim-7",
         "ftp-neu.example-host.de", shots, result, sandbox.File("profile")},
        sandbox.File("script.log"));
    ASSERT_TRUE(test::WaitFor(
        loop, [&] { return !script.Running(); }, 180000))
        << ReadText(sandbox.File("script.log"));
  }
  const std::string outcome = ReadText(result);
  ASSERT_EQ(outcome.rfind("OK", 0), 0u) << outcome << ReadText(sandbox.File("script.log"));
  // The change reached the main window's state; nothing else was touched.
  EXPECT_EQ(HostNameEdit.Text(), "ftp-neu.example-host.de");
  for (const char* name : {"1-login", "2-menu", "3-options", "4-saved", "5-log", "6-logout", "7-replay"}) {
    ASSERT_EQ(::stat((shots + "/" + name + ".png").c_str(), &st), 0) << name;
    EXPECT_GT(st.st_size, 1000) << name;
  }
  // Log lines: menu access twice (login, Menue), options changed, a refused replay.
  std::vector<std::string> kinds;
  for (const std::string& l : log.lines) {
    EXPECT_EQ(l.find("Fern-Geheim-7"), std::string::npos) << l;
    kinds.push_back(l.substr(l.find(' ', 11) + 1));
  }
  EXPECT_EQ(std::count_if(kinds.begin(), kinds.end(),
                          [](const std::string& k) { return k.find("[MENUE]") != std::string::npos; }),
            3)
      << ::testing::PrintToString(kinds);
  EXPECT_EQ(std::count_if(kinds.begin(), kinds.end(),
                          [](const std::string& k) { return k.find("[Optionen]") != std::string::npos; }),
            1);
  EXPECT_EQ(
      std::count_if(kinds.begin(), kinds.end(),
                    [](const std::string& k) { return k.find("[FALSCHER LOGIN]") != std::string::npos; }),
      1);
  for (const std::string& l : form->DisplayMemo.Lines())
    EXPECT_EQ(l.find("Fern-Geheim-7"), std::string::npos) << l;
}

}  // namespace
}  // namespace talvik
