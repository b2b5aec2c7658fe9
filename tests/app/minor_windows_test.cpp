// The small windows: about window with info.txt and link labels, splash, tray.
#include "app/minor_windows.h"
#include "app_fixture.h"

namespace talvik::test {
namespace {

using TMinorWindowsTest = TAppFixture;

// Show reads assets/info.txt again on each call, so writing the file between two showings changes
// the list. Before the file exists, the list is simply left empty.
TEST_F(TMinorWindowsTest, AboutWindowLoadsInfoTxtAtEachShowing) {
  info.Show();
  EXPECT_TRUE(info.infobox.Items().empty());  // missing file: empty
  EXPECT_TRUE(info.Window.Showing());
  info.EscapePressed();
  EXPECT_FALSE(info.Window.Showing());
  sandbox.Write("assets/info.txt", "Talvik FTP Client\r\nVersion 0.9\n\nEnde");
  info.Show();
  // Both "\r\n" and "\n" end a line. The empty line between them is kept as its own item, so the
  // text written above gives four items.
  EXPECT_EQ(info.infobox.Items(), (std::vector<std::string>{"Talvik FTP Client", "Version 0.9", "", "Ende"}));
  EXPECT_FALSE(info.infobox.Visible());
  info.CloseButClick();
  EXPECT_FALSE(info.Window.Showing());
  EXPECT_EQ(info.Window.Caption(), "Über den Talvik FTP Client");
}

TEST_F(TMinorWindowsTest, LinkLabelColoursFollowVisitedAndAutoColors) {
  TLinkLabel link(dialogs);
  EXPECT_EQ(link.HREF(), "http://");
  struct TCase {
    bool auto_colors;
    bool visited;
    TColor expected;
  } cases[] = {
      {true, false, clBlue}, {true, true, clPurple}, {false, false, 0x00FF00}, {false, true, 0xFF0000}};
  link.SetColorUnvisited(0x00FF00);
  link.SetColorVisited(0xFF0000);
  for (const auto& c : cases) {
    link.SetAutoColors(c.auto_colors);
    link.SetVisited(c.visited);
    EXPECT_EQ(link.Color(), c.expected) << c.auto_colors << c.visited;
  }
  int changes = 0;
  link.Listen([&] { ++changes; });
  // The last case left auto colours off and Visited true. The new visited colour therefore fires
  // one change notification and is shown at once.
  link.SetColorVisited(0x123456);  // AutoColors off: shown at once
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(link.Color(), 0x123456u);
}

TEST_F(TMinorWindowsTest, LinkLabelClickOpensItsLinkWithoutMarkingItVisited) {
  int clicks = 0;
  info.WebLink.OnClick = [&] { ++clicks; };
  info.WebLink.Click();
  info.EmailLink.Click();
  // Only WebLink has a handler, so the count is one. Both clicks still open their link, in click
  // order.
  EXPECT_EQ(clicks, 1);
  ASSERT_EQ(dialogs.opened_urls.size(), 2u);
  EXPECT_EQ(dialogs.opened_urls[0].rfind("http://", 0), 0u);
  EXPECT_EQ(dialogs.opened_urls[1].rfind("mailto:", 0), 0u);
  EXPECT_FALSE(info.WebLink.Visited());
}

// Start builds the main window. The info window shown by InfoButClick is the fixture's shared one,
// while the options window exists but stays hidden.
TEST_F(TMinorWindowsTest, TrayMenuAndInfoAreReachableFromTheMainWindow) {
  TForm1& f = Start();
  EXPECT_EQ(f.ASTrayIcon1.MenuShow.Caption(), "Programm Zeigen");
  EXPECT_EQ(f.ASTrayIcon1.MenuExit.Caption(), "Beenden");
  f.InfoButClick();
  EXPECT_TRUE(info.Window.Showing());
  EXPECT_EQ(optionen.Window.Caption(), "optionen");
  EXPECT_FALSE(optionen.Window.Showing());
}

}  // namespace
}  // namespace talvik::test
