/*
 * Records every dialog call in its public log before taking an answer, then takes that answer from
 * the front of the queue for that kind of call, so answers come in the order the test scripted
 * them. When the queue is empty, a non-fatal gtest failure names the call and the cancel or No
 * answer is returned, so the code under test goes on and the test shows every call that was not
 * scripted.
 */
#include "support/scripted_dialogs.h"

#include <gtest/gtest.h>

namespace talvik::test {

void TScriptedDialogs::MessageBox(const std::string& text, TMsgKind kind) {
  messages.push_back({text, kind});
}

TCertificateAnswer TScriptedDialogs::CertificateWindow(const TCertificatePrompt& prompt) {
  certificate_prompts.push_back(prompt);
  // The hook runs after the prompt is recorded and before an answer is taken, so it can inspect
  // certificate_prompts and still push the answer this window will get.
  if (while_certificate_open) while_certificate_open();
  if (certificate_answers.empty()) {
    ADD_FAILURE() << "unexpected certificate window: " << prompt.Intro;
    return TCertificateAnswer::caCancel;
  }
  // The answer is copied before pop_front, which destroys the front element.
  const TCertificateAnswer a = certificate_answers.front();
  certificate_answers.pop_front();
  return a;
}

bool TScriptedDialogs::Question(const std::string& text) {
  questions.push_back(text);
  if (question_answers.empty()) {
    ADD_FAILURE() << "unexpected question: " << text;
    return false;
  }
  const bool yes = question_answers.front();
  question_answers.pop_front();
  return yes;
}

std::optional<std::string> TScriptedDialogs::InputBox(const std::string& caption, const std::string& prompt,
                                                      const std::string& default_value) {
  inputs.push_back({caption, prompt, default_value});
  if (input_answers.empty()) {
    ADD_FAILURE() << "unexpected input box: " << caption << " / " << prompt;
    return std::nullopt;
  }
  auto a = input_answers.front();
  input_answers.pop_front();
  return a;
}

std::optional<std::string> TScriptedDialogs::KeyEntry(const std::string& prompt) {
  key_prompts.push_back(prompt);
  if (key_answers.empty()) {
    ADD_FAILURE() << "unexpected key entry: " << prompt;
    return std::nullopt;
  }
  auto a = key_answers.front();
  key_answers.pop_front();
  return a;
}

}  // namespace talvik::test
