// The one Qt application object of a view test program. It is made before the
// first test and destroyed after the last one, while Qt's own objects (input
// devices, platform plugin) still exist; a function-local static would be
// destroyed among the exit handlers, after parts of Qt are gone.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

namespace talvik::test {

class TQtAppEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "talvik-view-test";
    static char* argv[] = {name, nullptr};
    if (!app_) app_ = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override { app_.reset(); }
  static QApplication& App() { return *app_; }

 private:
  static inline std::unique_ptr<QApplication> app_;
};

inline ::testing::Environment* const kQtAppEnvironment =
    ::testing::AddGlobalTestEnvironment(new TQtAppEnvironment);

inline QApplication& App() {
  return TQtAppEnvironment::App();
}

}  // namespace talvik::test
