// A mail window on a sandbox: its own configuration folder, a log that records its
// lines and a status memo that records its lines.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mail/smtp_test_form.h"
#include "platform/event_loop.h"
#include "platform/folders.h"
#include "platform/ini_file.h"
#include "platform/log_sink.h"
#include "support/test_util.h"

namespace talvik::test {

// A log sink that keeps each line written to it, in order, for tests to inspect.
class TRecordingLog : public TLogSink {
 public:
  void WriteLog(const std::string& msg) override { lines.push_back(msg); }
  std::vector<std::string> lines;
};

class TFormFixture : public ::testing::Test {
 protected:
  // Each folder role points to its own subfolder of the sandbox, so a form never touches real
  // configuration.
  TFolders Folders() const {
    return TFolders(sandbox.File("config"), sandbox.File("data"), sandbox.File("tmp"), sandbox.File("home"));
  }
  std::string IniPath() const { return sandbox.File("config") + "/talvclient.ini"; }
  TIniFile Ini() const { return TIniFile(IniPath()); }
  // Creates the config folder first, then writes the file at the path IniPath names.
  void WriteIni(const std::string& text) const {
    TFolders::MakeFolders(sandbox.File("config"));
    sandbox.Write("config/talvclient.ini", text);
  }
  // Each call replaces any earlier form. The memo callback goes through the virtual OnMemo so
  // derived fixtures can intercept it.
  TSmtpTestForm& Start() {
    form = std::make_unique<TSmtpTestForm>(loop, Folders(), "/usr/bin/talvclient", log,
                                           [this](const std::string& l) { OnMemo(l); });
    form->FormCreate();
    form->SetScreenSize(1920, 1080);
    return *form;
  }
  virtual void OnMemo(const std::string& l) { memo.push_back(l); }

  // Declared before form, so form is destroyed first, ahead of the loop, sandbox and log it was
  // built with.
  TEventLoop loop;
  TSandbox sandbox;
  TRecordingLog log;
  std::vector<std::string> memo;
  std::unique_ptr<TSmtpTestForm> form;
};

}  // namespace talvik::test
