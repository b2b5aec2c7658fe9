// A TDialogs whose answers are scripted by the test and which records every call.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialogs.h"

namespace talvik::test {

class TScriptedDialogs : public TDialogs {
 public:
  struct TMessage {
    std::string text;
    TMsgKind kind;
  };
  struct TInput {
    std::string caption;
    std::string prompt;
    std::string default_value;
  };

  // Answers for the next input boxes, in order; nullopt is a cancel. An input box
  // without a scripted answer fails the test and is answered with a cancel.
  void AnswerInput(std::optional<std::string> answer) { input_answers.push_back(std::move(answer)); }
  void AnswerKey(std::optional<std::string> answer) { key_answers.push_back(std::move(answer)); }
  // Answers for the next questions, in order. A question without a scripted
  // answer fails the test and is answered with No.
  void AnswerQuestion(bool yes) { question_answers.push_back(yes); }

  // Answers for the next certificate windows, in order. A window without a
  // scripted answer fails the test and is answered with caCancel.
  void AnswerCertificate(TCertificateAnswer answer) { certificate_answers.push_back(answer); }

  void MessageBox(const std::string& text, TMsgKind kind) override;
  TCertificateAnswer CertificateWindow(const TCertificatePrompt& prompt) override;
  bool Question(const std::string& text) override;
  std::optional<std::string> InputBox(const std::string& caption, const std::string& prompt,
                                      const std::string& default_value) override;
  std::optional<std::string> KeyEntry(const std::string& prompt) override;
  void SetHourglass(bool on) override { hourglass = on; }
  void ProcessMessages() override { ++processed; }
  // Records the file; false (no program for it) while viewer_missing is set.
  bool OpenInViewer(const std::string& path) override {
    opened_files.push_back(path);
    return !viewer_missing;
  }
  void OpenUrl(const std::string& url) override { opened_urls.push_back(url); }

  std::deque<std::optional<std::string>> input_answers;
  std::deque<std::optional<std::string>> key_answers;
  std::deque<bool> question_answers;
  std::deque<TCertificateAnswer> certificate_answers;
  std::vector<TCertificatePrompt> certificate_prompts;
  // Runs while a certificate window is "open" (the loop runs in a real one).
  std::function<void()> while_certificate_open;
  std::vector<std::string> questions;
  std::vector<TMessage> messages;
  std::vector<TInput> inputs;
  std::vector<std::string> key_prompts;
  std::vector<std::string> opened_files;
  std::vector<std::string> opened_urls;
  bool viewer_missing = false;
  bool hourglass = false;
  int processed = 0;
};

}  // namespace talvik::test
