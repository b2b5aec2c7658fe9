// A main window on a sandbox: its own config, data, temp and home folders, a
// clock with fixed date formats and scripted answers for the person.
#pragma once

#include <memory>
#include <string>

#include "app/main_window.h"
#include "app/minor_windows.h"
#include "platform/clock.h"
#include "platform/event_loop.h"
#include "platform/folders.h"
#include "platform/ini_file.h"
#include "support/scripted_dialogs.h"
#include "support/test_util.h"

namespace talvik::test {

class TFakeClock : public TClock {
 public:
  std::time_t now = 1'765'000'000;
  std::string short_date = "05.12.2026";
  std::string long_time = "14:03:07";
  std::time_t Now() const override { return now; }
  std::string ShortDate(std::time_t) const override { return short_date; }
  std::string LongTime(std::time_t) const override { return long_time; }
  int ZoneBiasMinutes(std::time_t) const override { return -60; }
  int64_t TickMs() const override { return 0; }
};

class TAppFixture : public ::testing::Test {
 protected:
  TFolders Folders() const {
    return TFolders(sandbox.File("config"), sandbox.File("data"), sandbox.File("tmp"), sandbox.File("home"));
  }
  std::string ConfigDir() const { return sandbox.File("config"); }
  std::string IniPath() const { return ConfigDir() + "/talvclient.ini"; }
  TIniFile Ini() const { return TIniFile(IniPath()); }
  // Writes the settings file before the start.
  void WriteIni(const std::string& text) const {
    TFolders::MakeFolders(ConfigDir());
    sandbox.Write("config/talvclient.ini", text);
  }
  std::string ReadIni() const { return sandbox.Read("config/talvclient.ini"); }

  // Creates the window and runs its creation step.
  TForm1& Start() {
    form = std::make_unique<TForm1>(loop, dialogs, clock, Folders(), "/usr/bin/talvclient", optionen, logo,
                                    info);
    form->FormCreate();
    return *form;
  }
  // Ends the run: the destruction step writes the settings back.
  void Stop() {
    if (form) form->FormDestroy();
    form.reset();
  }
  TForm1& Restart() {
    Stop();
    return Start();
  }

  TEventLoop loop;
  TSandbox sandbox;
  TScriptedDialogs dialogs;
  TFakeClock clock;
  Toptionen optionen;
  Tlogo logo;
  TInfo info{dialogs, sandbox.File("assets")};
  std::unique_ptr<TForm1> form;
};

}  // namespace talvik::test
